/*
 * Pins the exact SQL text that render_ddl and render_column_def give for the four engines. Small
 * builders assemble operations in memory, tables of cases pair them with an engine and an expected
 * string, and a loop renders and compares each row. In the operation table the rendered text also
 * goes through guard_single_statement, so renderer and guard are held to agree. Strings are
 * compared character by character, so a changed space, quote or keyword order in the renderer
 * fails here. The builders return fresh values, and no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include "ddl/ddl.hpp"
#include "ddl/ddl_test_support.hpp"
#include "ddl/guard/guard.hpp"
#include "records/catalog_details.hpp"

namespace pelmar {
namespace {

using test::column;
using test::L;
using test::M;
using test::op;
using test::P;
using test::S;
using test::table_named;

// The label is a view, so it has to point at text that outlives the table; the rows give it string
// literals. Some labels repeat, because the same operation is rendered for several engines, so
// tell such rows apart by the strings in the failure message.
struct RenderCase {
  std::string_view what;
  DdlOp op;
  SqlEngine engine;
  std::string expected;
};

// The key column must come out as NOT NULL plus a separate PRIMARY KEY clause after the columns.
// The apostrophe in the comment has to be doubled for MySQL, while the Postgres row expects no
// comment at all, since CREATE TABLE has no inline column comments there.
DdlOp create_people() {
  ColumnDef id = column("id", "INT", false, true);
  ColumnDef note = column("note", "varchar(20)");
  note.comment = "it's";
  return op(DdlOp::CreateTable{"people", {id, note}});
}

// Fills the optional index parts together, so the Postgres row checks their order as well. The
// blanks around method and condition must be trimmed: " gin " becomes USING gin, and " a > 0 "
// becomes WHERE (a > 0) with parentheses that the renderer adds.
DdlOp full_index() {
  DdlOp::AddIndex index{table_named("t", "s"), "ix", {"a", "b"}, true};
  index.include = {"c"};
  index.method = " gin ";
  index.where = " a > 0 ";
  index.concurrently = true;
  return op(index);
}

// One flag, three results: WITH (ONLINE = ON) on SQL Server, ALGORITHM=INPLACE LOCK=NONE on MySQL,
// and a plain CREATE INDEX on Postgres, where CONCURRENTLY depends on a flag of its own.
DdlOp online_index() {
  DdlOp::AddIndex index{table_named("t"), "ix", {"a"}, false};
  index.online = true;
  return op(index);
}

// Default 0 and comment n are set whatever the engine, yet they show up in the MySQL row alone:
// MODIFY COLUMN replaces the whole definition, so an attribute that isn't restated is lost. The
// Postgres rows pass the current type, which decides whether a TYPE clause is needed.
DdlOp alter(std::string type, bool nullable, std::optional<std::string> current = std::nullopt) {
  DdlOp::AlterColumn change{table_named("t"), "c", std::move(type), nullable};
  change.current_type = std::move(current);
  change.default_value = "0";
  change.comment = "n";
  return op(change);
}

DdlOp constraint(ConstraintDef def) { return op(DdlOp::AddConstraint{table_named("t", "s"), std::move(def)}); }

// The reference points to schema r while the table sits in s, so mixing up the two would fail the
// row. The action is spelled set_null here and must reach the SQL as ON DELETE SET NULL.
ConstraintDef foreign_key() {
  ConstraintDef def;
  def.name = "fk";
  def.kind = ConstraintDefKind::foreign;
  def.columns = {"a"};
  def.ref_schema = "r";
  def.ref_table = "u";
  def.ref_columns = {"id"};
  def.on_delete = "set_null";
  return def;
}

// The name stays unset, so the statement must read ADD CHECK with no CONSTRAINT part. "a > 0"
// gains parentheses, " (a > 0) " is trimmed and keeps its own pair, and "a; b" is refused and
// comes back as a manual-review line.
ConstraintDef check_constraint(std::string expression) {
  ConstraintDef def;
  def.kind = ConstraintDefKind::check;
  def.expression = std::move(expression);
  return def;
}

// Quoting differs by place as well as by engine. A closing quote inside a name is doubled, so a]b
// becomes [a]]b] on SQL Server. sp_rename takes its names as string literals instead, so
// apostrophes are doubled there and no brackets are added: 'dbo.o''k.a''1'.
TEST(RenderDdl, OneStatementPerOperationAndEngine) {
  // Types are compared after trimming but with case kept: " integer" against "integer " yields
  // just DROP NOT NULL, while integer against INTEGER also yields a TYPE clause. SQLite has no
  // TRUNCATE, so DELETE FROM is expected. A blank table comment means removal: IS NULL on
  // Postgres, an empty string on MySQL, sp_dropextendedproperty on SQL Server. DROP INDEX carries
  // the schema on Postgres but the table on MySQL.
  const std::vector<RenderCase> cases = {
      {"create with key and comment", create_people(), M,
       "CREATE TABLE `people` (`id` INT NOT NULL, `note` varchar(20) COMMENT 'it''s', PRIMARY KEY (`id`))"},
      {"create, comment dropped", create_people(), P,
       "CREATE TABLE \"people\" (\"id\" INT NOT NULL, \"note\" varchar(20), PRIMARY KEY (\"id\"))"},
      {"create without columns", op(DdlOp::CreateTable{"e", {}}), L, "CREATE TABLE \"e\" ()"},
      {"two key columns",
       op(DdlOp::CreateTable{"k", {column("a", "int", false, true), column("b", "int", false, true)}}), S,
       "CREATE TABLE [k] ([a] int NOT NULL, [b] int NOT NULL, PRIMARY KEY ([a], [b]))"},
      {"quote doubled", op(DdlOp::DropTable{table_named("a]b")}), S, "DROP TABLE [a]]b]"},
      {"quote doubled", op(DdlOp::DropTable{table_named("a`b", "s")}), M, "DROP TABLE `s`.`a``b`"},
      {"add column", op(DdlOp::AddColumn{table_named("t"), column("c", "int")}), S, "ALTER TABLE [t] ADD [c] int"},
      {"add column", op(DdlOp::AddColumn{table_named("t"), column("c", "int")}), L,
       "ALTER TABLE \"t\" ADD COLUMN \"c\" int"},
      {"drop column", op(DdlOp::DropColumn{table_named("t", "s"), "c"}), P,
       "ALTER TABLE \"s\".\"t\" DROP COLUMN \"c\""},
      {"alter restates", alter("bigint", false), M,
       "ALTER TABLE `t` MODIFY COLUMN `c` bigint NOT NULL DEFAULT 0 COMMENT 'n'"},
      {"alter type and null", alter("bigint", false, "integer"), P,
       "ALTER TABLE \"t\" ALTER COLUMN \"c\" TYPE bigint, ALTER COLUMN \"c\" SET NOT NULL"},
      {"alter same type", alter(" integer", true, "integer "), P, "ALTER TABLE \"t\" ALTER COLUMN \"c\" DROP NOT NULL"},
      {"alter type case counts", alter("integer", true, "INTEGER"), P,
       "ALTER TABLE \"t\" ALTER COLUMN \"c\" TYPE integer, ALTER COLUMN \"c\" DROP NOT NULL"},
      {"alter nullable", alter("int", true), S, "ALTER TABLE [t] ALTER COLUMN [c] int"},
      {"alter not null", alter("int", false), S, "ALTER TABLE [t] ALTER COLUMN [c] int NOT NULL"},
      {"rename column", op(DdlOp::RenameColumn{table_named("t"), "a", "b"}), M,
       "ALTER TABLE `t` RENAME COLUMN `a` TO `b`"},
      {"rename column", op(DdlOp::RenameColumn{table_named("o'k", "dbo"), "a'1", "b"}), S,
       "EXEC sp_rename 'dbo.o''k.a''1', 'b', 'COLUMN'"},
      {"rename table", op(DdlOp::RenameTable{table_named("t"), "u"}), S, "EXEC sp_rename 't', 'u'"},
      {"rename table", op(DdlOp::RenameTable{table_named("t", "s"), "u"}), P,
       "ALTER TABLE \"s\".\"t\" RENAME TO \"u\""},
      {"full index", full_index(), P,
       "CREATE UNIQUE INDEX CONCURRENTLY \"ix\" ON \"s\".\"t\" USING gin (\"a\", \"b\") INCLUDE (\"c\") "
       "WHERE (a > 0)"},
      {"online index", online_index(), S, "CREATE INDEX [ix] ON [t] ([a]) WITH (ONLINE = ON)"},
      {"online index", online_index(), M, "CREATE INDEX `ix` ON `t` (`a`) ALGORITHM=INPLACE LOCK=NONE"},
      {"online index", online_index(), P, "CREATE INDEX \"ix\" ON \"t\" (\"a\")"},
      {"drop index", op(DdlOp::DropIndex{table_named("t", "s"), "ix"}), P, "DROP INDEX \"s\".\"ix\""},
      {"drop index", op(DdlOp::DropIndex{table_named("t"), "ix"}), L, "DROP INDEX \"ix\""},
      {"drop index", op(DdlOp::DropIndex{table_named("t"), "ix"}), M, "DROP INDEX `ix` ON `t`"},
      {"truncate", op(DdlOp::TruncateTable{table_named("t")}), L, "DELETE FROM \"t\""},
      {"truncate", op(DdlOp::TruncateTable{table_named("t")}), S, "TRUNCATE TABLE [t]"},
      {"table comment", op(DdlOp::SetTableComment{table_named("t"), "  "}), P, "COMMENT ON TABLE \"t\" IS NULL"},
      {"table comment", op(DdlOp::SetTableComment{table_named("t"), "  "}), M, "ALTER TABLE `t` COMMENT = ''"},
      {"view comment", op(DdlOp::SetTableComment{table_named("v", "s", TableKind::materializedView), "a\\b"}), P,
       "COMMENT ON MATERIALIZED VIEW \"s\".\"v\" IS E'a\\\\b'"},
      {"column comment", op(DdlOp::SetColumnComment{table_named("t"), "c", "x"}), P,
       "COMMENT ON COLUMN \"t\".\"c\" IS 'x'"},
      {"column comment restates",
       op(DdlOp::SetColumnComment{table_named("t"), "c", "x", "int", false, "1", "auto_increment"}), M,
       "ALTER TABLE `t` MODIFY COLUMN `c` int NOT NULL DEFAULT 1 auto_increment COMMENT 'x'"},
      {"comment batch", op(DdlOp::SetTableComment{table_named("t"), " "}), S,
       "IF EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 1 AND major_id = OBJECT_ID(N'[dbo].[t]') "
       "AND minor_id = 0 AND name = N'MS_Description')\n    EXEC sp_dropextendedproperty @name = N'MS_Description', "
       "@level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't'"},
      {"foreign key", constraint(foreign_key()), P,
       "ALTER TABLE \"s\".\"t\" ADD CONSTRAINT \"fk\" FOREIGN KEY (\"a\") REFERENCES \"r\".\"u\" (\"id\") "
       "ON DELETE SET NULL"},
      {"check wrapped", constraint(check_constraint("a > 0")), M, "ALTER TABLE `s`.`t` ADD CHECK (a > 0)"},
      {"check kept", constraint(check_constraint(" (a > 0) ")), S, "ALTER TABLE [s].[t] ADD CHECK (a > 0)"},
      {"unrenderable constraint", constraint(check_constraint("a; b")), P,
       "-- manual: constraint on t definition needs review (unsafe text: check condition: character not allowed)"},
      {"drop constraint without semicolon",
       op(DdlOp::DropConstraint{table_named("t"), "fk", ConstraintDefKind::foreign}), M,
       "ALTER TABLE `t` DROP FOREIGN KEY `fk`"},
      {"drop check", op(DdlOp::DropConstraint{table_named("t"), "positive", ConstraintDefKind::check}), M,
       "ALTER TABLE `t` DROP CONSTRAINT `positive`"},
      {"drop primary key", op(DdlOp::DropConstraint{table_named("t"), "", ConstraintDefKind::primary}), M,
       "ALTER TABLE `t` DROP PRIMARY KEY"},
      {"drop constraint", op(DdlOp::DropConstraint{table_named("t"), "u1", ConstraintDefKind::unique}), P,
       "ALTER TABLE \"t\" DROP CONSTRAINT \"u1\""},
      {"drop constraint on sqlite", op(DdlOp::DropConstraint{table_named("t"), "u1", ConstraintDefKind::unique}), L,
       "-- manual: constraint u1 definition needs review (unsafe text: SQLite can't drop a constraint in place — "
       "recreate the table instead)"},
  };
  // Both expectations are non-fatal, so one wrong row doesn't hide those after it. The guard
  // answers with a reason when it refuses, which is why has_value() has to be true for exactly the
  // manual-review lines.
  for (const RenderCase& test_case : cases) {
    const std::string statement = render_ddl(test_case.op, test_case.engine);
    EXPECT_EQ(statement, test_case.expected) << test_case.what;
    // Every statement but a manual-review line is one statement to the guard.
    EXPECT_EQ(guard_single_statement(statement, test_case.engine).has_value(), statement.starts_with("-- manual:"))
        << test_case.what;
  }
}

// SQL Server keeps a comment as an extended property. Updating a missing property or adding an
// existing one is an error, hence the IF EXISTS and ELSE branches. The table has no schema here,
// so dbo is filled in, and COLUMNPROPERTY supplies the minor_id that is 0 for a table's own
// comment.
TEST(RenderDdl, SqlServerColumnComment) {
  const auto text = render_ddl(op(DdlOp::SetColumnComment{table_named("t"), "c", "it's"}), S);
  EXPECT_EQ(text,
            "IF EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 1 AND major_id = OBJECT_ID(N'[dbo].[t]') "
            "AND minor_id = COLUMNPROPERTY(OBJECT_ID(N'[dbo].[t]'), N'c', 'ColumnId') AND name = N'MS_Description')\n"
            "    EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N'it''s', @level0type = "
            "N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'COLUMN', "
            "@level2name = N'c'\nELSE\n    EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'it''s', "
            "@level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', "
            "@level2type = N'COLUMN', @level2name = N'c'");
}

// A computed column's expression takes the place of type and default: with type int and default 1,
// the first row still gives "[c] as (a+b) persisted NOT NULL". Without persisted the NOT NULL must
// go too, because SQL Server doesn't accept it on a computed column that isn't stored.
TEST(RenderColumnDef, OrdersNameTypeNullDefaultExtraComment) {
  struct Case {
    std::string_view what;
    bool nullable;
    // Both fields have the same type, so swapping them in a row still compiles; the default comes
    // first.
    std::optional<std::string> fallback, extra;
    SqlEngine engine;
    std::string expected;
  };
  // "(1) + (2)" begins and ends with a parenthesis, but the two aren't a pair, so it is wrapped
  // again, unlike "(0)". On Postgres a generated clause pushes out default 5 but keeps the type. A
  // blank default or extra counts as absent.
  const std::vector<Case> cases = {
      {"computed persisted", false, "1", " as (a+b) persisted", S, "[c] as (a+b) persisted NOT NULL"},
      {"computed nullable", true, std::nullopt, "as (a+b) persisted", S, "[c] as (a+b) persisted"},
      {"computed virtual", false, std::nullopt, "as (a+b)", S, "[c] as (a+b)"},
      {"default wrapped", true, "getdate()", std::nullopt, S, "[c] int DEFAULT (getdate())"},
      {"default kept", true, "(0)", std::nullopt, S, "[c] int DEFAULT (0)"},
      {"default not one group", true, "(1) + (2)", std::nullopt, S, "[c] int DEFAULT ((1) + (2))"},
      {"generated", false, "5", "generated always as (a*2) stored", P,
       "\"c\" int generated always as (a*2) stored NOT NULL"},
      {"blank parts", false, " ", " ", L, "\"c\" int NOT NULL"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(render_column_def("c", "int", test_case.nullable, test_case.fallback, test_case.extra, std::nullopt,
                                test_case.engine),
              test_case.expected)
        << test_case.what;
  }
}

// Under explicit_defaults_for_timestamp = OFF a bare TIMESTAMP is NOT NULL
// and takes the current time on insert and update.
TEST(RenderColumnDef, AMysqlTimestampStatesItsNullAndDefault) {
  struct Case {
    std::string_view type;
    bool nullable;
    std::optional<std::string> fallback, extra;
    std::string expected;
  };
  // A nullable timestamp without a default has to spell out NULL DEFAULT NULL, and TIMESTAMP(6)
  // shows that neither case nor precision hides the type. A NOT NULL column gets no invented
  // default, a generated one gets neither part, and datetime stays bare because the server setting
  // doesn't touch it.
  const std::vector<Case> cases = {
      {"timestamp", true, std::nullopt, std::nullopt, "`c` timestamp NULL DEFAULT NULL"},
      {"TIMESTAMP(6)", true, "current_timestamp(6)", std::nullopt,
       "`c` TIMESTAMP(6) NULL DEFAULT current_timestamp(6)"},
      {"timestamp", false, std::nullopt, std::nullopt, "`c` timestamp NOT NULL"},
      {"timestamp", true, std::nullopt, "GENERATED ALWAYS AS (a) VIRTUAL",
       "`c` timestamp GENERATED ALWAYS AS (a) VIRTUAL"},
      {"datetime", true, std::nullopt, std::nullopt, "`c` datetime"},
  };
  for (const Case& c : cases) {
    // The name "c" in quotes is the column; the variable c is the case. Type and nullability
    // together form the label.
    EXPECT_EQ(render_column_def("c", c.type, c.nullable, c.fallback, c.extra, std::nullopt, SqlEngine::mysql),
              c.expected)
        << c.type << " " << c.nullable;
  }
}

}  // namespace
}  // namespace pelmar
