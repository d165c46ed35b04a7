/*
 * Checks the exact wording of the masking note and of the replacement error message, and which
 * parts of a database error survive masking. The texts are compared literally, so a change of
 * wording in the implementation has to be made here as well. Error texts run through a table of
 * policies and inputs, while whole errors are checked for their message, kind and dropped fields.
 */
#include "gate/redact/error_masking.hpp"

#include <gtest/gtest.h>

#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {
namespace {

const std::string kMask(kRedacted);

TEST(MaskingNote, PartsInOrder) {
  EXPECT_EQ(masking_note(MaskingSummary{}), std::nullopt);
  // The summary is filled by position: masked columns, then mentions_redacted, then
  // names_and_numbers. Reordering those fields would silently swap the two flags.
  EXPECT_EQ(masking_note(MaskingSummary{{}, true, false}),
            kMask +
                ": the statement mentions a redacted column, so every text value of this result is masked. Don't try "
                "to recover masked values.");
  // Covers both separators: a comma between column names and a semicolon between reasons.
  EXPECT_EQ(masking_note(MaskingSummary{{"ssn", "email"}, false, true}),
            kMask +
                ": the values of ssn, email are masked by the user's redaction policy; this connection shares only "
                "names and numbers, so other values are masked. Don't try to recover masked values.");
}

TEST(HideDbMessage, KeepsOnlyCodesAndPositions) {
  AppError error = AppError::query("duplicate key value 123-45-6789");
  error.detail = "Key (ssn)=(123-45-6789)";
  // No db details are set yet, so the sentence has no parenthesis after "The query failed".
  EXPECT_EQ(hide_db_message(error).message,
            "The query failed. The database's message isn't shown because the query reads a table with columns "
            "hidden from the assistant, and the message could quote their values. Check names and types with "
            "describe_table and try again.");
  error.db = DbErrorDetail{};
  error.db->code = "23505";
  // Number and line stay unset, which shows that absent fields leave no gap or stray comma in the
  // list.
  error.db->position = 12;
  const AppError hidden = hide_db_message(error);
  EXPECT_TRUE(hidden.message.starts_with("The query failed (SQLSTATE / code 23505, at character 12). "));
  // The detail set above quotes the value itself, so masking the message alone would not be
  // enough.
  EXPECT_FALSE(hidden.detail || hidden.db);
  const AppError timeout = AppError::timeout("too slow");
  EXPECT_EQ(hide_db_message(timeout).message, "too slow");
  EXPECT_EQ(hide_db_message(timeout).kind, ErrorKind::timeout);
}

TEST(RedactErrorText, KeyValuesAndFailingRows) {
  const RedactionPolicy ssn{{"ssn"}, {}, DataMode::full};
  struct Case {
    RedactionPolicy policy;
    std::string_view text;
    std::string expected;
  };
  // The cases cover a matching and a non-matching key, a quoted name in a two-column key, nested
  // parentheses in both patterns, the mode that masks without patterns, and the default policy
  // that changes nothing.
  const Case cases[] = {
      {ssn, "Key (ssn)=(123-45-6789) already exists.", "Key (ssn)=(" + kMask + ") already exists."},
      {ssn, "Key (id)=(5) already exists.", "Key (id)=(5) already exists."},
      {ssn, "Key (id, \"SSN\")=(5, 1-2) dup", "Key (id, \"SSN\")=(" + kMask + ") dup"},
      {ssn, "Key (ssn)=(f(1)) x", "Key (ssn)=(" + kMask + ") x"},
      {ssn, "Failing row contains (1, (a,b), x).", "Failing row contains (" + kMask + ")."},
      {RedactionPolicy{{}, {}, DataMode::schema_and_numbers}, "Key (id)=(5)", "Key (id)=(" + kMask + ")"},
      {RedactionPolicy{}, "Key (ssn)=(1) Failing row contains (1)", "Key (ssn)=(1) Failing row contains (1)"},
  };
  for (const auto& [policy, text, expected] : cases) {
    EXPECT_EQ(redact_error_text(policy, text), expected) << text;
  }
}

TEST(RedactError, HidesWhenAnythingMayBeHidden) {
  const AppError error = AppError::query("boom 123");
  EXPECT_EQ(redact_error(HiddenColumns{}, error).message, "boom 123");
  HiddenColumns hc;
  // One hidden column name is enough to replace the message, even though "boom 123" doesn't
  // mention it.
  hc.hidden_columns = {"ssn"};
  EXPECT_TRUE(redact_error(hc, error).message.starts_with("The query failed."));
  EXPECT_EQ(redact_error(hc, AppError::timeout("t")).message, "t");
}

}  // namespace
}  // namespace pelmar
