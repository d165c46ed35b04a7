/*
 * Pins which values the masking replaces, which it leaves and what the summary reports. The tests
 * are tables of policies and inputs: whole results first, then texts at the edge of being a
 * number, then single values and row objects, and last the search for redacted names in a
 * statement. The masking writes in place, so inputs that are needed again are copied before the
 * call.
 */
#include "gate/redact/result_masking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"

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
  const std::vector<std::string> columns = {"id", "SSN", "name", "note"};
  // "12.5" is a text that reads as a number and true counts as one, so both stay in these cases;
  // the null under SSN stays even where that column is hidden.
  const Rows rows = {{1, "123-45-6789", "ann", "12.5"}, {2, nullptr, true, "x"}};
  // In the third case "*ssn*" matches the column SSN and also ssn_hash in the WHERE, so "ann" and
  // "x" go as well. In the last there is no redact pattern: the SSN text goes because it is no
  // number, and masked_columns stays empty.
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
  // The kept cells keep their white space and sign, since trimming serves only the reading: " 1\n"
  // comes back unchanged. "inf" and "nan" parse but aren't finite.
  Rows rows = {{"1e3", "-0.5", "inf", "nan", "12abc", "", " 1\n", "+2", "--1", " "}};
  redact_result(policy, std::nullopt, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, rows);
  EXPECT_EQ(rows, (Rows{{"1e3", "-0.5", kMask, kMask, kMask, kMask, " 1\n", "+2", kMask, kMask}}));
}

// One value, and the members of one row object.
TEST(RedactValues, CellsAndRowObjects) {
  const RedactionPolicy numbers{{"*password*"}, {"note"}, DataMode::schema_and_numbers};
  const RedactionPolicy full{{"ssn"}, {}, DataMode::full};
  const RedactionPolicy inactive{{}, {}, DataMode::full};
  struct Case {
    const RedactionPolicy* policy;
    std::string column;
    nlohmann::json value;
    bool masked;
  };
  // An array or object is masked whole even when it holds only numbers. A redact pattern beats the
  // number rule: 5 under Password_Hash goes, and so does "1" under t.SSN.
  const Case cases[] = {
      {&numbers, "n", 42, false},
      {&numbers, "n", -1, false},
      {&numbers, "n", true, false},
      {&numbers, "n", " 3.5 ", false},
      {&numbers, "n", " -1e3 ", false},
      {&numbers, "n", "abc", true},
      {&numbers, "n", "", true},
      {&numbers, "n", "NaN", true},
      {&numbers, "n", nlohmann::json::array({1}), true},
      {&numbers, "n", nlohmann::json::object(), true},
      {&numbers, "n", nullptr, false},
      {&numbers, "note", "free text", false},
      {&numbers, "db.users.Password_Hash", 5, true},
      {&full, "t.SSN", "1", true},
      {&full, "name", "Ann", false},
      {&inactive, "password", "hunter2", false},
  };
  for (const Case& c : cases) {
    // The call changes the copy, so `c.value` still holds the input for the comparison and the
    // failure text.
    nlohmann::json value = c.value;
    EXPECT_EQ(redact_cell(*c.policy, c.column, value), c.masked) << c.column << " " << c.value;
    EXPECT_EQ(value, c.masked ? nlohmann::json(kMask) : c.value) << c.column << " " << c.value;
  }

  nlohmann::json row = {{"id", "42a"}, {"user", "ann"},     {"password", 7},
                        {"note", "x"}, {"query", "select"}, {"state", nullptr}};
  // "42a" and "ann" stay only because `keep` names their members, "x" through the allow list; the
  // 7 goes because password is redacted.
  EXPECT_TRUE(redact_row_values(numbers, row, {"id", "user"}));
  EXPECT_EQ(
      row,
      (nlohmann::json{
          {"id", "42a"}, {"user", "ann"}, {"password", kMask}, {"note", "x"}, {"query", kMask}, {"state", nullptr}}));
  nlohmann::json untouched = {{"password", "x"}};
  EXPECT_FALSE(redact_row_values(inactive, untouched, {}));
  nlohmann::json not_object = "password";
  EXPECT_FALSE(redact_row_values(full, not_object, {}));
  EXPECT_EQ(not_object, "password");
}

TEST(RedactValues, StatementMentions) {
  const RedactionPolicy ssn{{"ssn"}, {}, DataMode::full};
  EXPECT_TRUE(sql_mentions_redacted(ssn, "select 1 from t where note like '%ssn%'"));
  EXPECT_FALSE(sql_mentions_redacted(ssn, "select ssn_hash from t"));
  EXPECT_TRUE(sql_mentions_redacted(ssn, "select \"t\".\"SSN\" from t"));
  EXPECT_FALSE(sql_mentions_redacted(ssn, ""));
  EXPECT_FALSE(sql_mentions_redacted(RedactionPolicy{{}, {}, DataMode::schema_and_numbers}, "select ssn"));
  // The last part of a dotted name decides: people.ssn matches, ssn.other doesn't.
  EXPECT_TRUE(is_redacted_name(ssn, "public.people.ssn"));
  EXPECT_FALSE(is_redacted_name(ssn, "ssn.other"));
}

}  // namespace
}  // namespace result_masking_test
}  // namespace pelmar
