/*
 * Exercises the plan functions on items built by hand, with no database and no diff run. Items
 * come from a PlanBuilder or are default-made, get statements through the unchecked push_raw or
 * the checking pushes, and are then finished, selected, counted or checked. Expected texts are
 * mostly spelled out in full, so a change of wording in a note or warning shows up here. Where a
 * builder is used, an item is filled before the next one is made, because the reference it hands
 * back does not outlive that.
 */
#include "diff/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/catalog_details.hpp"

namespace pelmar {
namespace plan_test {

// Written out again because the header exports no constant for it. The script header has a similar
// MySQL line with other wording, so the two can't share one text.
constexpr std::string_view kMysqlNote =
    "MySQL commits each DDL statement immediately: if a later step fails, this one stays applied.";

// Braces evaluate left to right and each id is copied into its string at once, so no reference is
// used after a later item is made.
TEST(PlanBuilder, IdsAreUniquePerBase) {
  PlanBuilder builder;
  const std::vector<std::string> made = {
      new_plan_item(builder, "table:t", "t", "table", "create", "+ table t").id,
      new_plan_item(builder, "table:t", "t", "table", "create", "+ table t").id,
      new_plan_item(builder, "column:t.a", "t", "column", "drop", "- t.a").id,
      new_plan_item(builder, "table:t", "t", "table", "create", "+ table t").id,
  };
  // The first use of a base keeps it bare and repeats count from 2. The column item between them
  // has its own count, so the third table is "#3" and not "#4".
  EXPECT_EQ(made, (std::vector<std::string>{"table:t", "table:t#2", "column:t.a", "table:t#3"}));
  // The default selection depends on the action: a create starts selected, a drop has to be
  // chosen.
  EXPECT_TRUE(builder.items[0].selected);
  EXPECT_FALSE(builder.items[2].selected);
}

// Finishing decides `manual` from the up statements: with nothing but comments there, nothing
// would run, so the risks go. Warnings and the lossy text still matter to a reader and stay.
TEST(PlanBuilder, FinishingSetsManualAndTheMysqlNote) {
  PlanBuilder builder;
  PlanItem& manual = new_plan_item(builder, "a", "t", "column", "alter", "~ t.a");
  add_risk(manual, "before", "SELECT 1", "rows");
  manual.warnings = {"w"};
  manual.lossy = "l";
  push_raw(manual.up, MigrationPhase::columns, 0, "-- manual: x definition needs review (unsafe text: y)");
  // The engine is MySQL on purpose: a manual item must end with no risks at all, not with the
  // implicit-commit note alone.
  finish_plan_item(manual, SqlEngine::mysql);
  EXPECT_TRUE(manual.manual);
  EXPECT_TRUE(manual.risks.empty());
  EXPECT_EQ(manual.warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(manual.lossy, "l");

  for (const auto engine : {SqlEngine::mysql, SqlEngine::postgres, SqlEngine::sqlite, SqlEngine::mssql}) {
    PlanItem item;
    add_risk(item, "before");
    // A leading comment line doesn't make an item manual as long as a later line holds a
    // statement.
    push_raw(item.up, MigrationPhase::columns, 0, "-- note\nALTER TABLE t DROP COLUMN a;");
    finish_plan_item(item, engine);
    // Added after finishing to pin the place of the note: it is appended when the item is
    // finished, so it lands between "before" and "after".
    add_risk(item, "after");
    EXPECT_FALSE(item.manual);
    std::vector<std::string> texts;
    for (const auto& risk : item.risks) texts.push_back(risk.text);
    if (engine == SqlEngine::mysql)
      EXPECT_EQ(texts, (std::vector<std::string>{"before", std::string(kMysqlNote), "after"}));
    else
      EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
  }
  // An item without a single statement counts as manual too, the same as one that holds only
  // comments.
  PlanItem empty;
  finish_plan_item(empty, SqlEngine::postgres);
  EXPECT_TRUE(empty.manual);
}

TEST(PlanBuilder, StatementLines) {
  // A line counts when something is left after its blanks and it doesn't start with "--". A lone
  // ";" therefore counts, while an indented comment or a line of tabs and carriage returns
  // doesn't.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"\n  \n\t\r\n", false},
      {"-- manual: a definition needs review (unsafe text: b)\n-- SELECT 1", false},
      {"   -- indented comment", false},
      {"-- first\nDROP TABLE t;", true},
      {";", true},
      {"x\r\n", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_statement_lines(text), expected) << text;
}

// Statements of all chosen items are merged and ordered by phase, then by rank, and ties keep plan
// order. The items are made in an order that differs from the running order, so a plain
// concatenation would fail.
TEST(PlanSelection, RunningOrderAndCounts) {
  PlanBuilder builder;
  PlanItem& table = new_plan_item(builder, "table:a", "a", "table", "create", "+ table a");
  push_raw(table.up, MigrationPhase::createTables, 1, "create a");
  push_raw(table.up, MigrationPhase::addForeignKeys, 1, "fk a");
  push_raw(table.down, MigrationPhase::dropTables, 1, "drop a");
  PlanItem& column = new_plan_item(builder, "column:b.c", "b", "column", "create", "+ b.c int");
  push_raw(column.up, MigrationPhase::columns, 0, "add c");
  // Shares phase and rank with "create a" but comes from a later item, so it must follow it. An
  // unstable sort could swap the two.
  push_raw(column.up, MigrationPhase::createTables, 1, "second create at the same rank");
  PlanItem& index = new_plan_item(builder, "index:b.i", "b", "index", "drop", "- index b.i");
  push_raw(index.up, MigrationPhase::dropKeys, 0, "drop i");
  PlanItem& object = new_plan_item(builder, "object:v", "v", "object", "drop", "- view v");
  // Drops start unselected, so this one is switched on to appear without a list. The index drop
  // above stays off.
  object.selected = true;
  push_raw(object.up, MigrationPhase::dropObjects, 6, "drop v", true);

  auto sqls = [](const std::vector<PlanStatement>& statements) {
    std::vector<std::string> out;
    for (const auto& statement : statements) out.push_back(statement.sql);
    return out;
  };
  // "drop v" comes first although its item is last and its rank is 6: phase outweighs rank. "drop
  // i" is missing because its item isn't selected.
  EXPECT_EQ(sqls(collect_selected_statements(builder.items, std::nullopt, PlanDirection::up)),
            (std::vector<std::string>{"drop v", "create a", "second create at the same rank", "add c", "fk a"}));
  // A list replaces the `selected` flags in both directions: the unselected index runs, the
  // selected table, column and view don't. An id that matches no item is passed over without an
  // error.
  EXPECT_EQ(sqls(collect_selected_statements(builder.items, std::vector<std::string>{"index:b.i", "nothing"},
                                             PlanDirection::up)),
            (std::vector<std::string>{"drop i"}));
  // An empty list is not the same as no list: it chooses nothing, where std::nullopt falls back to
  // the flags.
  EXPECT_TRUE(collect_selected_statements(builder.items, std::vector<std::string>{}, PlanDirection::up).empty());
  // The column and the view are selected as well but hold no down statements, so they add nothing.
  EXPECT_EQ(sqls(collect_selected_statements(builder.items, std::nullopt, PlanDirection::down)),
            (std::vector<std::string>{"drop a"}));

  // A new column changes an existing table, so it counts as an alter despite its "create" action.
  // That gives one create (table a), one alter (b.c) and one drop (index b.i).
  const PlanCounts all =
      count_plan_changes(chosen_changes(builder.items, std::vector<std::string>{"table:a", "column:b.c", "index:b.i"}));
  EXPECT_EQ(std::tuple(all.creates, all.alters, all.drops), std::tuple(1u, 1u, 1u));
  EXPECT_TRUE(chosen_changes(builder.items, std::vector<std::string>{}).empty());
  EXPECT_EQ(chosen_changes(builder.items, std::nullopt).size(), 3u);
}

TEST(PlanChecks, GeneratedStatementShapes) {
  struct Case {
    std::string_view sql;
    bool full;        // accepted with index-only false
    bool index_only;  // accepted with index-only true
  };
  // Keywords match in either case, and the statement must start with one, so a leading comment is
  // refused. Index-only mode narrows the accepted shapes to CREATE INDEX forms and COMMENT ON.
  const Case cases[] = {
      {"CREATE UNIQUE CLUSTERED INDEX i ON t (a);", true, true},
      {"create index i on t (a)", true, true},
      {"CREATE FULLTEXT INDEX i ON t (a);", true, true},
      {"CREATE TABLE t (a int);", true, false},
      {"/* x */ CREATE TABLE t (a int);", false, false},
      {"ALTER TABLE t ADD b int;", true, false},
      {"DROP INDEX i;", true, false},
      {"drop table t;", true, false},
      {"COMMENT ON TABLE t IS 'x';", true, true},
      {"INSERT INTO t VALUES (1);", false, false},
      {"CREATE UNIQUE NONCLUSTERED INDEX i ON t (a);", false, false},
      {"", false, false},
      {"create", false, false},
  };
  for (const auto& c : cases) {
    // The check returns the reason for a refusal, so an empty optional means accepted, hence the
    // negation.
    EXPECT_EQ(!check_generated_statement(c.sql, false), c.full) << c.sql;
    EXPECT_EQ(!check_generated_statement(c.sql, true), c.index_only) << c.sql;
  }
  EXPECT_EQ(check_generated_statement("INSERT INTO t VALUES (1);", false),
            "not a statement the migration generator emits here");
  // Here too an empty result means the statement may run. The second text is refused although each
  // half has an accepted shape, because one entry must hold exactly one statement.
  EXPECT_FALSE(recheck_plan_statement("ALTER TABLE \"t\" DROP COLUMN \"a\";", false, SqlEngine::postgres));
  EXPECT_TRUE(recheck_plan_statement("ALTER TABLE t DROP COLUMN a; DROP TABLE u;", false, SqlEngine::postgres));
  EXPECT_TRUE(recheck_plan_statement("DELETE FROM t;", false, SqlEngine::postgres));
  // With `code` true other shapes apply: a view definition passes, while DROP TABLE, a shape the
  // structure check accepts, is refused.
  EXPECT_FALSE(recheck_plan_statement("CREATE OR REPLACE VIEW v AS SELECT 1;", true, SqlEngine::postgres));
  EXPECT_TRUE(recheck_plan_statement("DROP TABLE t;", true, SqlEngine::postgres));
}

// The four up pushes cover the outcomes in turn: ";" added, ";" already there, a comment kept
// untouched, and two statements in one text replaced by a manual note.
TEST(PlanEmission, PushesEndCheckOrReplaceStatements) {
  PlanItem item;
  item.summary = "~ t.a: int → bigint";
  push_up_statement(item, SqlEngine::postgres, MigrationPhase::columns, 3, "ALTER TABLE t DROP COLUMN a");
  push_up_statement(item, SqlEngine::postgres, MigrationPhase::columns, 3, "ALTER TABLE t DROP COLUMN b;");
  push_up_statement(item, SqlEngine::postgres, MigrationPhase::columns, 3, "  -- a comment, kept as is");
  push_up_statement(item, SqlEngine::postgres, MigrationPhase::columns, 3, "ALTER TABLE t DROP COLUMN c; DROP TABLE u");
  push_down_statement(item, SqlEngine::postgres, MigrationPhase::columns, 3, "ALTER TABLE t DROP COLUMN d; x");
  ASSERT_EQ(item.up.size(), 4u);
  EXPECT_EQ(item.up[0].sql, "ALTER TABLE t DROP COLUMN a;");
  EXPECT_EQ(item.up[1].sql, "ALTER TABLE t DROP COLUMN b;");
  EXPECT_EQ(item.up[2].sql, "  -- a comment, kept as is");
  EXPECT_TRUE(item.up[3].sql.starts_with("-- manual: ~ t.a: int → bigint definition needs review (unsafe text: "))
      << item.up[3].sql;
  // The down push puts "revert " before the summary, so a reader can tell which direction the note
  // belongs to.
  EXPECT_TRUE(item.down[0].sql.starts_with("-- manual: revert ~ t.a: int → bigint definition needs review"));
  // Up and down refusals share the item's one warning list, in push order. The reason inside the
  // parentheses is left open here.
  ASSERT_EQ(item.warnings.size(), 2u);
  EXPECT_TRUE(item.warnings[0].starts_with("~ t.a: int → bigint: generated statement needs review ("));
  EXPECT_TRUE(item.warnings[0].ends_with(") — not emitted"));
  EXPECT_TRUE(item.warnings[1].starts_with("revert ~ t.a: int → bigint: generated statement needs review ("));
  EXPECT_EQ(item.up[0].phase, MigrationPhase::columns);
  EXPECT_EQ(item.up[0].rank, 3u);
  EXPECT_FALSE(item.up[0].code);
  // Only the very last character is looked at. The trailing space hides the ";", so another is
  // appended.
  EXPECT_EQ(with_final_semicolon("x; "), "x; ;");

  PlanItem refused;
  refused.summary = "+ t";
  // A refused result is named by its `what` argument, not by the item's summary. The false return
  // tells the caller that no statement was pushed, even though a note was.
  EXPECT_FALSE(push_up_result(refused, SqlEngine::sqlite, MigrationPhase::addKeys, 0,
                              Unexpected<std::string>("SQLite can't"), "unique constraint on t"));
  push_down_result(refused, SqlEngine::sqlite, MigrationPhase::dropKeys, 0, Unexpected<std::string>("no name"),
                   "unique constraint on t");
  EXPECT_EQ(refused.up[0].sql, "-- manual: unique constraint on t definition needs review (unsafe text: SQLite can't)");
  EXPECT_EQ(refused.down[0].sql,
            "-- manual: revert unique constraint on t definition needs review (unsafe text: no name)");
  // One warning for two refusals: the down side leaves its note in the script but adds no warning.
  EXPECT_EQ(refused.warnings, std::vector<std::string>{"unique constraint on t: SQLite can't — not emitted"});
  // Both pushes left nothing but comments, so finishing marks the item manual.
  finish_plan_item(refused, SqlEngine::sqlite);
  EXPECT_TRUE(refused.manual);
}

}  // namespace plan_test
}  // namespace pelmar

namespace pelmar {
namespace plan_test {

// Items with a lossy text come back in plan order, as pointers into `items`, which must therefore
// outlive the result.
TEST(PlanSelection, LossyChanges) {
  std::vector<PlanItem> items(3);
  items[0].id = "a";
  items[1].id = "b";
  items[1].lossy = "x";
  items[2].id = "c";
  items[2].lossy = "y";
  const auto lossy = lossy_changes(items);
  ASSERT_EQ(lossy.size(), 2u);
  EXPECT_EQ(lossy[0]->id, "b");
  EXPECT_EQ(lossy[1]->id, "c");
}

}  // namespace plan_test
}  // namespace pelmar
