/*
 * Tests the guard by comparing exact results, including the wording of each refusal, so a changed
 * reason text fails here too. The bulk of the cases comes from a text file whose lines name the
 * engines, the check, the expected result and the SQL text; the helpers at the top turn those
 * fields into calls. The tests after it cover, with cases written in the code, results that a
 * single reason cannot show, such as the cut statements, literal contents and token spans.
 */
#include "ddl/guard/guard.hpp"

#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "sql_text/case_file_test_support.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The engines that a * in the case file stands for.
constexpr SqlEngine kEngines[] = {SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite, SqlEngine::mssql};

// A name that matches no engine adds nothing; CaseFile stops on a list that comes out empty.
std::vector<SqlEngine> engines_of(std::string_view list) {
  if (list == "*") return {std::begin(kEngines), std::end(kEngines)};
  std::vector<SqlEngine> engines;
  for (std::string_view name : white_space_words(list, ',')) {
    if (name == "mysql") engines.push_back(SqlEngine::mysql);
    if (name == "postgres") engines.push_back(SqlEngine::postgres);
    if (name == "sqlite") engines.push_back(SqlEngine::sqlite);
    if (name == "mssql") engines.push_back(SqlEngine::mssql);
  }
  return engines;
}

DbObject view_named(std::string_view qualified) {
  DbObject view;
  view.kind = ObjectKind::view;
  // Splits at the first dot, so a.b.c means schema a and name b.c. Without a dot the schema keeps
  // its default.
  if (const auto dot = qualified.find('.'); dot != std::string_view::npos) {
    view.schema = std::string(qualified.substr(0, dot));
    view.name = std::string(qualified.substr(dot + 1));
  } else {
    view.name = std::string(qualified);
  }
  return view;
}

// The view check carries its view in the check name: view:app.v tests the text against schema app
// and name v.
GuardCheck run_check(std::string_view check, std::string_view text, SqlEngine engine) {
  if (check == "single") return guard_single_statement(text, engine);
  if (check == "expression") return check_expression(text, engine);
  if (check == "index") return check_index_condition(text, engine);
  if (check == "type") return check_column_type(text, engine);
  if (check == "default") return check_default_value(text, engine);
  if (check == "attributes") return check_column_attributes(text, engine);
  if (check.starts_with("view:")) return check_view_definition(text, view_named(check.substr(5)), engine);
  // The empty result below would read as accepted, so the failure is recorded here first.
  ADD_FAILURE() << "unknown check " << check;
  return std::nullopt;
}

TEST(DdlGuard, CaseFile) {
  const auto cases = test::read_case_file(PELMAR_DDL_GUARD_TESTDATA "/guard_cases.txt", 4);
  // Keeps the test from passing with few or no cases when the file is empty or cut short.
  ASSERT_GT(cases.size(), 100U);
  for (const auto& line : cases) {
    const std::string& text = line.fields[3];
    const std::vector<SqlEngine> engines = engines_of(line.fields[0]);
    ASSERT_FALSE(engines.empty()) << "line " << line.line_number;
    for (SqlEngine engine : engines) {
      const GuardCheck reason = run_check(line.fields[1], text, engine);
      // An accepted text is written as ok in the file, since an empty result has no reason to
      // compare.
      const std::string got = reason ? std::string(*reason) : "ok";
      // A mismatch does not stop the loop, so one run reports every case that differs.
      EXPECT_EQ(got, line.fields[2]) << "line " << line.line_number << " engine " << static_cast<int>(engine) << ": "
                                     << text;
    }
  }
}

struct SplitCase {
  std::string_view text;
  SqlEngine engine;
  // Left empty in refused cases, where it is not compared.
  std::vector<std::string> statements;
  std::string_view reason;  // empty: accepted
};

// A comment is dropped only when it fills whole lines ahead of a statement. After a semicolon on
// the same line, or inside a statement, it is refused. Marks inside quotes count as text, so 'a;b'
// is not cut and a string line starting with -- is kept. A semicolon inside parentheses is
// refused, not used as a cut.
TEST(DdlGuard, SplitScanCutsAtTopLevelSemicolonsAndDropsCommentLines) {
  const std::vector<SplitCase> cases = {
      {"", SqlEngine::postgres, {}, ""},
      {" \n ", SqlEngine::postgres, {}, ""},
      {"SELECT 1; SELECT 2", SqlEngine::postgres, {"SELECT 1;", "SELECT 2"}, ""},
      {";;", SqlEngine::mysql, {";", ";"}, ""},
      {"-- header\n-- more\nSELECT 1;\n", SqlEngine::sqlite, {"SELECT 1;"}, ""},
      {"SELECT 1;\n  -- between\nSELECT 2;", SqlEngine::mssql, {"SELECT 1;", "SELECT 2;"}, ""},
      {"SELECT 1; -- after", SqlEngine::postgres, {}, "comment marker"},
      {"SELECT 1\n-- inside\n+ 2;", SqlEngine::postgres, {}, "comment marker"},
      {"SELECT 1 -- note", SqlEngine::mysql, {}, "comment marker"},
      {"CREATE TABLE t (a int; b int)", SqlEngine::sqlite, {}, "statement separator"},
      {"SELECT 'a;b'; SELECT \"c;d\"", SqlEngine::postgres, {"SELECT 'a;b';", "SELECT \"c;d\""}, ""},
      {"SELECT 'x\n-- not a comment'; SELECT 2", SqlEngine::sqlite, {"SELECT 'x\n-- not a comment';", "SELECT 2"}, ""},
      {"SELECT (1", SqlEngine::mysql, {}, "unbalanced parentheses"},
  };
  for (const auto& test_case : cases) {
    const auto got = guard_scan_statements(test_case.text, test_case.engine, true);
    if (test_case.reason.empty()) {
      // The message is built only on failure, so error() is not called on an accepted result. The
      // assertion also has to precede *got, which needs a value.
      ASSERT_TRUE(got) << test_case.text << ": " << got.error();
      EXPECT_EQ(*got, test_case.statements) << test_case.text;
    } else {
      ASSERT_FALSE(got) << test_case.text;
      EXPECT_EQ(got.error(), test_case.reason) << test_case.text;
    }
  }
}

TEST(DdlGuard, SingleModeKeepsTheOneStatementWithItsSemicolon) {
  const auto got = guard_scan_statements("  SELECT 1;\n", SqlEngine::postgres, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"SELECT 1;"});
}

TEST(DdlGuard, StringLiteralIsPlainData) {
  const std::u32string text = U"x'it''s' y";
  // Position 1 is the opening quote after the x. The doubled quote at 4 and 5 becomes one, the
  // closing quote is at 7, and so the end is 8.
  const auto literal = scan_string_literal(text, 1);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->content, U"it's");
  EXPECT_EQ(literal->end, 8U);
  // In 'ab'' the last two quotes read as one quote of data, which leaves the string open. U+0085
  // shows that control characters beyond ASCII are refused too.
  const std::vector<std::pair<std::u32string, std::string_view>> refused = {
      {U"'", "unterminated string"},
      {U"'abc", "unterminated string"},
      {U"'ab''", "unterminated string"},
      {U"'a\\'", "backslash in string"},
      {U"'a\u0085'", "control character in string"},
      {U"'a\tb'", "control character in string"},
  };
  for (const auto& [chars, reason] : refused) {
    const auto got = scan_string_literal(chars, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), reason);
  }
}

TEST(DdlGuard, FullyParenthesizedMeansOneGroup) {
  // (a) + (b) begins and ends with a parenthesis, but its first group closes early. In (')') the
  // quoted parenthesis is skipped and does not close the group.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"(a)", true}, {"((a))", true}, {" (')') ", true}, {"(a) + (b)", false},
      {"a", false},  {"()x", false},  {"", false},       {"(a", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_fully_parenthesized(text), expected) << text;
}

TEST(DdlGuard, ManualReviewCommentIsOneLine) {
  EXPECT_EQ(manual_review_comment("view\tv", "bad\nthing"),
            "-- manual: view v definition needs review (unsafe text: bad thing)");
  // Each control character becomes one space, even U+0085 with its two bytes, and the two-byte é
  // stays whole.
  EXPECT_EQ(blank_control_chars("a\x01\xc2\x85z\xc3\xa9"), "a  z\xc3\xa9");
}

TEST(DdlGuard, ReferentialActionsAndIndexMethods) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> actions = {
      {"no_action", "NO ACTION"},     {" cascade ", "CASCADE"},    {"Set Null", "SET NULL"},
      {"set_default", "SET DEFAULT"}, {"SET  NULL", std::nullopt}, {"cascade now", std::nullopt},
  };
  for (const auto& [text, expected] : actions) EXPECT_EQ(parse_fk_action(text), expected) << text;
  for (std::string_view name : {"btree", "spgist", "my_method2"}) EXPECT_TRUE(is_index_method_name(name)) << name;
  // The last name has 33 characters, one more than the limit.
  for (std::string_view name : {"BTREE", "my-method", "", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(is_index_method_name(name)) << name;
  }
}

TEST(DdlGuard, TokensCarryKindsTextsAndSpans) {
  // The string covers 0 to 8, with the N prefix and both quotes in its span but not in its text.
  // The brackets of [a b] are left out of the name in the same way.
  const auto tokenized = guard_tokenize("N'it''s' >= [a b]", SqlEngine::mssql);
  ASSERT_TRUE(tokenized);
  const auto& tokens = tokenized->tokens;
  ASSERT_EQ(tokens.size(), 3U);
  EXPECT_EQ(tokens[0].kind, GuardTokenKind::String);
  EXPECT_EQ(tokens[0].text, "it's");
  EXPECT_EQ(tokens[0].start, 0U);
  EXPECT_EQ(tokens[0].end, 8U);
  EXPECT_EQ(tokens[1].text, ">=");
  EXPECT_EQ(tokens[2].kind, GuardTokenKind::QuotedName);
  EXPECT_EQ(tokens[2].text, "a b");
}

// The sizes are fixed on purpose: adding or removing a word in either list fails here until the
// number is changed as well. The two lookups show that case is ignored and that only whole words
// match.
TEST(DdlGuard, WordListsHaveTheirSizes) {
  EXPECT_EQ(guard_words::statement_words().size(), 92U);
  EXPECT_EQ(guard_words::view_forbidden_words().size(), 63U);
  EXPECT_TRUE(guard_words::is_statement_word("SeLeCt"));
  EXPECT_FALSE(guard_words::is_statement_word("selects"));
}

}  // namespace
}  // namespace pelmar
