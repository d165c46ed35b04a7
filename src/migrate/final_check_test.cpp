// The final check of a generated script: what passes and in which order,
// and the one refusal (reason and a quote of at most 200 characters) of the
// first statement that fails.
#include "migrate/final_check.hpp"

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace pelmar {
namespace {

// The item is always selected, so the tests here never leave a statement out by selection. The
// default id will do while a plan holds one item; the ordering test, which passes two, names them
// apart.
PlanItem item_with(std::vector<PlanStatement> up, std::string id = "i") {
  PlanItem item;
  item.id = std::move(id);
  item.selected = true;
  item.up = std::move(up);
  return item;
}

// The second field stays 0 and the last one, the code flag, is false: these are table and index
// statements, not views or other code objects.
PlanStatement plain(std::string sql, MigrationPhase phase = MigrationPhase::createTables) {
  return PlanStatement{phase, 0, std::move(sql), false};
}

CheckedScript check(std::vector<PlanStatement> up, SqlEngine engine = SqlEngine::postgres) {
  return check_plan_statements({item_with(std::move(up))}, std::nullopt, engine, PlanDirection::up);
}

TEST(FinalCheck, PassesStatementsInRunningOrderAndSkipsComments) {
  // This item stands first in the list handed to the check, yet its index has to come out last:
  // the addKeys phase decides its place, not the item's position.
  const PlanItem later = item_with({plain("CREATE INDEX ix ON t (a);", MigrationPhase::addKeys)}, "later");
  // Three plan statements go in and three checked ones come out, but not one for one: the text of
  // nothing but comments yields none, and the text with two indexes yields two.
  const PlanItem first = item_with({plain("-- manual: t needs review\n-- x"), plain("CREATE TABLE t (a int);"),
                                    plain("CREATE INDEX i1 ON t (a); CREATE UNIQUE INDEX i2 ON t (a);")},
                                   "first");
  const CheckedScript checked =
      check_plan_statements({later, first}, std::nullopt, SqlEngine::postgres, PlanDirection::up);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (std::vector<CheckedStatement>{{"CREATE TABLE t (a int);", false},
                                                     {"CREATE INDEX i1 ON t (a);", false},
                                                     {"CREATE UNIQUE INDEX i2 ON t (a);", false},
                                                     {"CREATE INDEX ix ON t (a);", false}}));
  // A plan of notes alone passes with an empty list; having nothing to run is not a refusal.
  const CheckedScript notes = check({plain("-- manual: only a note")});
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  // With the code flag set, the statement comes back without its closing semicolon and with the
  // flag still true, while the plain statements above keep theirs.
  const CheckedScript view =
      check({PlanStatement{MigrationPhase::objects, 0, "CREATE VIEW v AS SELECT 1 AS a;", true}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, (std::vector<CheckedStatement>{{"CREATE VIEW v AS SELECT 1 AS a", true}}));
}

TEST(FinalCheck, RefusesTheFirstFailingStatement) {
  const std::string prefix = "A generated statement failed the final check (";
  struct Case {
    const char* name;
    PlanStatement statement;
    SqlEngine engine;
    std::string expected;
  };
  // In the first case the index passes and only the second half of the same text is quoted, so the
  // quote is of the split statement, not of the whole plan text. The doubled semicolon is quoted
  // whole, since no agreed split exists to quote from.
  const Case cases[] = {
      {"second statement not an index", plain("CREATE INDEX i ON t (a); CREATE TABLE u (b int);"), SqlEngine::postgres,
       prefix + "not a statement the migration generator emits here), so nothing was run: CREATE TABLE u (b int);"},
      {"not a generated form", plain("DELETE FROM t;"), SqlEngine::sqlite,
       prefix + "not a statement the migration generator emits here), so nothing was run: DELETE FROM t;"},
      {"splitters disagree", plain("CREATE TABLE t (a int);;"), SqlEngine::sqlite,
       prefix + "the statement splitters disagree), so nothing was run: CREATE TABLE t (a int);;"},
      {"code object that isn't one", PlanStatement{MigrationPhase::objects, 0, "DROP TABLE t;", true},
       SqlEngine::postgres, ""},
  };
  for (const Case& refused : cases) {
    const CheckedScript checked = check({refused.statement}, refused.engine);
    ASSERT_FALSE(checked) << refused.name;
    // An empty expectation leaves the reason in the brackets open and pins only the opening words
    // and the quoted statement.
    if (refused.expected.empty()) {
      EXPECT_TRUE(checked.error().starts_with(prefix)) << checked.error();
      EXPECT_TRUE(checked.error().ends_with("so nothing was run: DROP TABLE t;")) << checked.error();
    } else {
      EXPECT_EQ(checked.error(), refused.expected) << refused.name;
    }
  }
}

TEST(FinalCheck, QuotesTwoHundredCharactersOfALongStatementOnOneLine) {
  // Naming each column after the length so far keeps the names distinct: c0, c10, c21 and so on.
  // The loop stops at 481 characters, and the text around them brings the statement to 507.
  std::string columns;
  while (columns.size() < 480) columns += "\n  c" + std::to_string(columns.size()) + " int,";
  const std::string second = "CREATE TABLE u (" + columns + "\n  \u00fc int);";
  ASSERT_GE(count_chars(second), 500U);
  const CheckedScript checked = check({plain("CREATE INDEX i ON t (a);\n" + second)});
  ASSERT_FALSE(checked);
  const std::string& message = checked.error();
  EXPECT_TRUE(
      message.starts_with("A generated statement failed the final check (not a statement the migration "
                          "generator emits here), so nothing was run: CREATE TABLE u (   c0 int,"))
      << message;
  // Skips the five characters of "run: " to leave only the quote. The expected start above has
  // three spaces before c0, the line break turned into a space plus the two of the indent, so runs
  // of spaces are not collapsed.
  const std::string quoted = message.substr(message.find("run: ") + 5);
  EXPECT_EQ(count_chars(quoted), 200U);
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pelmar
