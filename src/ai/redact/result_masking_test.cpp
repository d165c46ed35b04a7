/*
 * Runs redact_result over small hand-written result sets and compares the edited rows and the
 * returned summary. The cases vary the policy's hidden-column patterns, its second list and its
 * data mode. Together they show two kinds of masking: whole columns matched by a pattern, and
 * single text cells that don't read as finite numbers.
 */
#include "ai/redact/result_masking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/redact/error_masking.hpp"
#include "ai/redact/redaction_policy.hpp"

namespace pelmar {
namespace result_masking_test {
namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<json>>;

const std::string kMask(kRedacted);

TEST(RedactResult, HiddenColumnsMentionsAndNamesAndNumbers) {
  struct Case {
    RedactionPolicy policy;
    std::string_view statement;
    Rows expected;
    std::vector<std::string> masked_columns;
    bool mentions;
    bool names_and_numbers;
  };
  // The header spells SSN in upper case while the patterns are lower case, so the second case also
  // proves that matching ignores case. Null and true stay as they are in the expected rows.
  const std::vector<std::string> columns = {"id", "SSN", "name", "note"};
  const Rows rows = {{1, "123-45-6789", "ann", "12.5"}, {2, nullptr, true, "x"}};
  const Case cases[] = {
      {{{}, {}, DataMode::full}, "SELECT id, ssn FROM users", rows, {}, false, false},
      {{{"ssn"}, {}, DataMode::full},
       "SELECT id, s, name, note FROM t",
       {{1, kMask, "ann", "12.5"}, {2, nullptr, true, "x"}},
       {"SSN"},
       false,
       false},
      {{{"*ssn*"}, {}, DataMode::full},
       "SELECT id, x, name, note FROM t WHERE ssn_hash = 1",
       {{1, kMask, kMask, "12.5"}, {2, nullptr, true, kMask}},
       {"SSN"},
       true,
       false},
      {{{}, {"name"}, DataMode::schema_and_numbers},
       "SELECT id, ssn, name, note FROM users",
       {{1, kMask, "ann", "12.5"}, {2, nullptr, true, kMask}},
       {},
       false,
       true},
  };
  for (const Case& test : cases) {
    // redact_result edits the rows in place, so each case starts from a fresh copy.
    Rows masked = rows;
    const MaskingSummary summary = redact_result(test.policy, test.statement, columns, masked);
    EXPECT_EQ(masked, test.expected) << test.statement;
    EXPECT_EQ(summary.masked_columns, test.masked_columns) << test.statement;
    EXPECT_EQ(summary.mentions_redacted, test.mentions) << test.statement;
    EXPECT_EQ(summary.names_and_numbers, test.names_and_numbers) << test.statement;
  }
}

TEST(RedactResult, TextsThatAreNotFiniteNumbersAreMasked) {
  const RedactionPolicy policy{{}, {}, DataMode::schema_and_numbers};
  // "1e3" and "-0.5" survive; infinity, NaN, trailing letters, empty text and a leading blank
  // don't count as numbers.
  Rows rows = {{"1e3", "-0.5", "inf", "nan", "12abc", "", " 1"}};
  redact_result(policy, std::nullopt, {"a", "b", "c", "d", "e", "f", "g"}, rows);
  EXPECT_EQ(rows, (Rows{{"1e3", "-0.5", kMask, kMask, kMask, kMask, kMask}}));
}

}  // namespace
}  // namespace result_masking_test
}  // namespace pelmar
