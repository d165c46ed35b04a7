/*
 * Compares generated scripts with their exact expected text, including line breaks and
 * indentation. The tests are tables of cases whose scripts are built while the array is
 * initialised and then compared in a loop, so a change in layout shows up as a failing case. Small
 * helpers build the column and table records, and no database is involved. Refused requests are
 * checked by their error kind and wording.
 */
#include <gtest/gtest.h>

#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {
namespace {

// The type is the same for all columns because the row scripts tested here use just the name and
// the computed flag.
StructColumn column(std::string name, bool computed = false) {
  StructColumn result;
  result.name = std::move(name);
  result.data_type = "int";
  result.is_computed = computed;
  return result;
}

// Pass std::nullopt for a table without a schema; the script then holds the table name alone, as
// in the SQLite cases.
TableInfo table_info(std::optional<std::string> schema, std::string name, TableKind kind = TableKind::table) {
  return TableInfo{std::move(schema), std::move(name), kind};
}

using Columns = std::vector<StructColumn>;
using Keys = std::vector<std::string>;

// Covers the four engines' quoting styles: brackets, backticks and, for SQLite and PostgreSQL,
// double quotes. A closing quote inside a name must be doubled, so a]b becomes [a]]b], while the
// placeholder keeps the raw name. A dot inside a name stays within its quotes and does not split
// it.
TEST(RowTemplates, QuoteNamesPerEngineAndLeavePlaceholders) {
  // The last column is computed: it must appear in the SELECT case and be absent from the UPDATE
  // and INSERT cases.
  const Columns orders = {column("id"), column("total"), column("note"), column("total_tax", true)};
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"update, SQL Server", script_update_row(table_info("dbo", "orders"), orders, {"id"}, SqlEngine::mssql),
       "UPDATE [dbo].[orders]\nSET\n    [total] = <total>,\n    [note] = <note>\nWHERE [id] = <id>;"},
      {"select, MySQL", script_select(table_info("shop", "orders"), orders, SqlEngine::mysql),
       "SELECT `id`, `total`, `note`, `total_tax`\nFROM `shop`.`orders`;"},
      {"insert leaves out computed columns",
       script_insert_row(table_info(std::nullopt, "orders"), orders, SqlEngine::sqlite),
       "INSERT INTO \"orders\" (\"id\", \"total\", \"note\")\nVALUES (<id>, <total>, <note>);"},
      {"insert, all computed", script_insert_row(table_info("public", "t"), {column("c", true)}, SqlEngine::postgres),
       "INSERT INTO \"public\".\"t\" ()\nVALUES ();"},
      {"update, only key columns",
       script_update_row(table_info("public", "t"), {column("a"), column("b")}, {"b", "a"}, SqlEngine::postgres),
       "UPDATE \"public\".\"t\"\nSET\n\nWHERE \"b\" = <b> AND \"a\" = <a>;"},
      {"delete without key", script_delete_row(table_info("public", "t"), {}, SqlEngine::postgres),
       "DELETE FROM \"public\".\"t\"\nWHERE <condition>;"},
      {"closing quote doubled, SQL Server", script_delete_row(table_info("dbo", "a]b"), {"k]"}, SqlEngine::mssql),
       "DELETE FROM [dbo].[a]]b]\nWHERE [k]]] = <k]>;"},
      {"quotes and dots, PostgreSQL",
       script_select(table_info("my.schema", "say \"hi\""), {column("é.x")}, SqlEngine::postgres),
       "SELECT \"é.x\"\nFROM \"my.schema\".\"say \"\"hi\"\"\";"},
      {"backtick doubled, MySQL", script_drop_table(table_info("db", "a`b"), SqlEngine::mysql),
       "DROP TABLE IF EXISTS `db`.`a``b`;"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed label tells which case failed.
  for (const Case& test : cases) EXPECT_EQ(test.script, test.expected) << test.what;
}

// Partitioned and foreign tables are dropped with the plain DROP TABLE wording, whereas a
// materialized view needs its own. SQLite is the one engine here whose truncate case expects a
// DELETE.
TEST(TableStatements, FollowTheTableKindAndEngine) {
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"drop partitioned",
       script_drop_table(table_info("public", "p", TableKind::partitionedTable), SqlEngine::postgres),
       "DROP TABLE IF EXISTS \"public\".\"p\";"},
      {"drop foreign", script_drop_table(table_info("public", "f", TableKind::foreignTable), SqlEngine::postgres),
       "DROP TABLE IF EXISTS \"public\".\"f\";"},
      {"drop view", script_drop_view(table_info("dbo", "v", TableKind::view), SqlEngine::mssql),
       "DROP VIEW IF EXISTS [dbo].[v];"},
      {"drop materialized view",
       script_drop_view(table_info("public", "m", TableKind::materializedView), SqlEngine::postgres),
       "DROP MATERIALIZED VIEW IF EXISTS \"public\".\"m\";"},
      {"truncate SQLite", script_truncate(table_info(std::nullopt, "t"), SqlEngine::sqlite), "DELETE FROM \"t\";"},
      {"truncate MySQL", script_truncate(table_info("db", "t"), SqlEngine::mysql), "TRUNCATE TABLE `db`.`t`;"},
      {"truncate SQL Server", script_truncate(table_info("dbo", "t"), SqlEngine::mssql), "TRUNCATE TABLE [dbo].[t];"},
  };
  for (const Case& test : cases) EXPECT_EQ(test.script, test.expected) << test.what;
}

TEST(RefreshScript, OnlyForAPostgresMaterializedView) {
  auto refresh =
      script_refresh_materialized_view(table_info("public", "m", TableKind::materializedView), SqlEngine::postgres);
  // Stops the test on an error result, since the next line dereferences the value.
  ASSERT_TRUE(refresh);
  EXPECT_EQ(*refresh,
            "REFRESH MATERIALIZED VIEW \"public\".\"m\";\n-- Without blocking readers (needs a unique index on the "
            "view):\n-- REFRESH MATERIALIZED VIEW CONCURRENTLY \"public\".\"m\";");
  struct Case {
    TableKind kind;
    SqlEngine engine;
    std::string message;
  };
  // The first three cases fail on the kind with the right engine, the last on the engine with the
  // right kind, so each half of the condition is tested alone. The message names the kind in both
  // situations.
  const Case refused[] = {
      {TableKind::table, SqlEngine::postgres, "only a materialized view can be refreshed (this is a table)"},
      {TableKind::view, SqlEngine::postgres, "only a materialized view can be refreshed (this is a view)"},
      {TableKind::partitionedTable, SqlEngine::postgres,
       "only a materialized view can be refreshed (this is a partitioned table)"},
      {TableKind::materializedView, SqlEngine::mssql,
       "only a materialized view can be refreshed (this is a materialized view)"},
  };
  for (const Case& test : refused) {
    auto answer = script_refresh_materialized_view(table_info("s", "x", test.kind), test.engine);
    // ASSERT is needed because the lines below read the error, which exists only when the call was
    // refused.
    ASSERT_FALSE(answer) << test.message;
    EXPECT_EQ(answer.error().kind, ErrorKind::queryError);
    EXPECT_EQ(answer.error().message, test.message);
    EXPECT_FALSE(answer.error().detail);
  }
}

// In the first case both statements end in ");", so the clause must land on the CREATE TABLE and
// leave the CREATE INDEX untouched. The second case is a lone SQL comment without that ending and
// must come back as it was.
TEST(PartitionClause, GoesBeforeTheFirstStatementEnd) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"CREATE TABLE \"t\" (\n  \"a\" int\n);\nCREATE INDEX \"i\" ON \"t\" (\"a\");",
       "CREATE TABLE \"t\" (\n  \"a\" int\n) PARTITION BY RANGE (a);\nCREATE INDEX \"i\" ON \"t\" (\"a\");"},
      {"-- manual: table t definition needs review (unsafe text: x)",
       "-- manual: table t definition needs review (unsafe text: x)"},
  };
  for (const Case& test : cases) EXPECT_EQ(with_partition_clause(test.script, "RANGE (a)"), test.expected);
}

}  // namespace
}  // namespace pelmar
