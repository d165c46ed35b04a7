// The SQL Server catalog reads against the scripted fixture of
// tests/tds_server/script_catalog.mjs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/mod/result_stream.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "mssql_test_support.hpp"
#include "records/catalog_details.hpp"
#include "records/definition_match.hpp"
#include "records/record_io.hpp"
#include "records/server_info.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using test::logged_requests;

// The record is serialized to text and parsed back, so expected JSON can be compared without
// regard to key order or spacing. If serialization fails, the non-fatal check records the error
// and the null result makes the caller's comparison fail too, with no dereference of a missing
// text.
template <class Record>
json json_of(const Record& value) {
  auto text = record::to_compact_json(value);
  EXPECT_TRUE(text) << text.error();
  return text ? json::parse(*text) : json();
}

// The @P values of the last request logged for one statement; null when
// none was.
json last_params(const std::string& sql) {
  // The SQL text is the lookup key, so an expected statement has to match what the driver sent,
  // character for character.
  const std::vector<json> requests = logged_requests(sql);
  return requests.empty() ? json() : requests.back()["params"];
}

// The inner braces make one object inside the array: one_param("[orders]") gives
// [{"name":"@P1","value":"[orders]"}], the shape in which the server logs parameters.
json one_param(std::string_view value) { return json::array({{{"name", "@P1"}, {"value", value}}}); }

// GoogleTest builds a new fixture for each test, so no driver is shared between tests. A session
// made in a test body is a local there and is destroyed before driver_, which goes with the
// fixture.
class MssqlCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(test::tds_params());
    // A fatal failure here ends SetUp and GoogleTest skips the test body, so tests can use driver_
    // without a null check.
    ASSERT_TRUE(connected) << connected.error().message;
    driver_ = std::move(*connected);
  }
  // ASSERT macros can't be used in a function that returns a value, so a failed open is recorded
  // with EXPECT and reported to the caller as null. Callers therefore check the pointer with
  // ASSERT_TRUE before using it.
  std::unique_ptr<SqlSession> session() {
    auto opened = driver_->open_session();
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }
  std::unique_ptr<SqlDriver> driver_;
};

// Whole vectors are compared, so the order of the entries counts as well as their fields. Fields
// left out of an expected entry must have their default value, which means that an unexpected
// comment, flag or reason also fails the test.
TEST_F(MssqlCatalogTest, TableStructureReadsEveryKindOfColumnIndexAndConstraint) {
  auto structure = driver_->table_structure({"dbo", "orders", TableKind::table});
  ASSERT_TRUE(structure) << structure.error().message;

  // A computed column appears in two forms: extra keeps the full clause, "AS ([qty]*[price])
  // PERSISTED", while generated holds the expression without its outer parentheses. User-defined
  // types are bracketed with any ] doubled, so Phone]x in schema app reads [app].[Phone]]x]. A
  // two-column foreign key is split by position: region_id points to id and region_code to code.
  const std::vector<StructColumn> columns = {
      {.name = "id", .data_type = "int", .is_pk = true, .extra = "IDENTITY(100,10)", .identity = "IDENTITY(100,10)"},
      {.name = "qty", .data_type = "int", .default_value = "((1))", .default_constraint = "DF_orders_qty"},
      {.name = "price", .data_type = "decimal(10,2)", .nullable = true, .comment = "Unit price"},
      {.name = "total",
       .data_type = "decimal(21,2)",
       .nullable = true,
       .is_computed = true,
       .extra = "AS ([qty]*[price]) PERSISTED",
       .generated = "[qty]*[price]"},
      {.name = "note",
       .data_type = "nvarchar(max) COLLATE Latin1_General_BIN2",
       .nullable = true,
       .collation = "Latin1_General_BIN2"},
      {.name = "phone", .data_type = "[Phone]", .nullable = true},
      {.name = "phone2", .data_type = "[app].[Phone]]x]", .nullable = true},
      {.name = "customer_id", .data_type = "int", .foreign_key = "customers(id)"},
      {.name = "region_id", .data_type = "int", .nullable = true, .foreign_key = "sales.regions(id)"},
      {.name = "region_code", .data_type = "nchar(3)", .nullable = true, .foreign_key = "sales.regions(code)"},
      {.name = "created",
       .data_type = "datetime2(7)",
       .default_value = "(sysdatetime())",
       .default_constraint = "DF_created"},
  };
  EXPECT_EQ(structure->columns, columns);

  // IX_created, a plain ascending index, has neither a definition nor an unscriptable reason. The
  // clustered, descending and filtered ones need a full CREATE INDEX text, and the XML index gets
  // a reason in place of one. Sort direction shows up in members, not in columns, and a bracket in
  // a name is doubled: IX_a]b becomes [IX_a]]b].
  const std::vector<StructIndex> indexes = {
      {.name = "CX_orders",
       .columns = {"created"},
       .members = {{.column = "created"}},
       .kind = "CLUSTERED",
       .definition = "CREATE CLUSTERED INDEX [CX_orders] ON [dbo].[orders] ([created])"},
      {.name = "IX_a]b",
       .columns = {"customer_id"},
       .members = {{.column = "customer_id", .descending = true}},
       .definition = "CREATE INDEX [IX_a]]b] ON [dbo].[orders] ([customer_id] DESC)"},
      {.name = "IX_created", .columns = {"created", "id"}, .members = {{.column = "created"}, {.column = "id"}}},
      {.name = "IX_open",
       .columns = {"qty"},
       .unique = true,
       .include = {"note"},
       .members = {{.column = "qty"}},
       .predicate = "([qty]>(0))",
       .definition = "CREATE UNIQUE INDEX [IX_open] ON [dbo].[orders] ([qty]) INCLUDE ([note]) WHERE ([qty]>(0))"},
      {.name = "XML_note", .columns = {"note"}, .members = {{.column = "note"}}, .unscriptable = "xml index"},
  };
  EXPECT_EQ(structure->indexes, indexes);

  // Columns and ref_columns pair up by position. The expected FK_customer leaves both actions at
  // their defaults, while FK_region has to report CASCADE and SET NULL under the matching event;
  // swapping the two would fail here.
  const std::vector<StructForeignKey> foreign_keys = {
      {.name = "FK_customer",
       .columns = {"customer_id"},
       .ref_schema = "dbo",
       .ref_table = "customers",
       .ref_columns = {"id"}},
      {.name = "FK_region",
       .columns = {"region_id", "region_code"},
       .ref_schema = "sales",
       .ref_table = "regions",
       .ref_columns = {"id", "code"},
       .on_delete = "CASCADE",
       .on_update = "SET NULL"},
  };
  EXPECT_EQ(structure->foreign_keys, foreign_keys);

  // A constraint that carries an unscriptable reason still has its columns or expression filled
  // in, so it can be shown even so. The system_named flag is separate from that: CK__orders__price
  // has the flag and no reason, UQ__orders__1 has both.
  const std::vector<StructConstraint> constraints = {
      {.name = "PK_orders",
       .kind = ConstraintKind::primary,
       .columns = {"id"},
       .unscriptable = "nonclustered primary key"},
      {.name = "UQ__orders__1",
       .kind = ConstraintKind::unique,
       .columns = {"region_id", "region_code"},
       .system_named = true,
       .unscriptable = "descending key column"},
      {.name = "UQ_clustered",
       .kind = ConstraintKind::unique,
       .columns = {"qty"},
       .unscriptable = "clustered unique constraint"},
      {.name = "CK__orders__price",
       .kind = ConstraintKind::check,
       .expression = "([price]>=(0))",
       .system_named = true},
      {.name = "CK_qty", .kind = ConstraintKind::check, .expression = "([qty]>(0))", .unscriptable = "disabled check"},
  };
  EXPECT_EQ(structure->constraints, constraints);
  EXPECT_EQ(structure->triggers,
            (std::vector<StructTrigger>{{"tr_audit", "AFTER", ""}, {"tr_instead", "INSTEAD OF", ""}}));
  EXPECT_EQ(structure->comment, "Customer orders");
  // The DEFAULT constraint's name stays in memory only.
  EXPECT_FALSE(json_of(structure->columns[1]).contains("defaultConstraint"));

  // The table travels as a bound value, quoted for OBJECT_ID, and is not spliced into the SQL. If
  // the statement was not logged, last_params gives null and the comparison fails.
  EXPECT_EQ(
      last_params(
          "SELECT tr.name AS name, tr.is_instead_of_trigger AS instead_of FROM sys.triggers tr WHERE tr.parent_id "
          "= OBJECT_ID(@P1) ORDER BY tr.name"),
      one_param("[dbo].[orders]"));
}

// The same scripted foreign keys point to dbo.customers and sales.regions in all three cases, so
// the printed target changes with the schema of the table being read.
TEST_F(MssqlCatalogTest, ForeignKeyTargetsNameTheSchemaOnlyWhenItDiffersFromTheTables) {
  struct Case {
    TableInfo table;
    std::string_view object_name;
    std::string_view customer;
    std::string_view region;
  };
  // With no schema the comparison is made against dbo: customers stays bare and regions gets its
  // sales prefix. For a table in sales it is the other way round, dbo.customers and plain regions.
  // The third case adds a ] to the name, which has to be doubled inside the brackets.
  const Case cases[] = {
      {{std::nullopt, "orders", TableKind::table}, "[orders]", "customers(id)", "sales.regions(id)"},
      {{"sales", "orders", TableKind::table}, "[sales].[orders]", "dbo.customers(id)", "regions(id)"},
      {{"dbo", "ord]ers", TableKind::table}, "[dbo].[ord]]ers]", "customers(id)", "sales.regions(id)"},
  };
  for (const Case& entry : cases) {
    auto structure = driver_->table_structure(entry.table);
    ASSERT_TRUE(structure) << structure.error().message;
    // Positions 7 and 8 are customer_id and region_id in the scripted column order, as listed in
    // the structure test above.
    EXPECT_EQ(structure->columns[7].foreign_key, entry.customer);
    EXPECT_EQ(structure->columns[8].foreign_key, entry.region);
    // The object name appears as the caller qualified it: without a schema the definition says ON
    // [orders], with no dbo added. The parameter checked next follows the same rule.
    EXPECT_EQ(structure->indexes[0].definition,
              "CREATE CLUSTERED INDEX [CX_orders] ON " + std::string(entry.object_name) + " ([created])");
    EXPECT_EQ(last_params("SELECT CAST(value AS nvarchar(4000)) AS d FROM sys.extended_properties WHERE class = 1 "
                          "AND major_id = OBJECT_ID(@P1) AND minor_id = 0 AND name = N'MS_Description'"),
              one_param(entry.object_name));
  }
}

// Tables are told apart by schema and name together: customers occurs in both dbo and sales and
// must give two entries. A table without a description gets a null tableComment, whereas
// columnComments is then an empty object, not null.
TEST_F(MssqlCatalogTest, SchemaColumnsGroupByTableAndKeepOnlyNonEmptyDescriptions) {
  auto tables = driver_->schema_columns();
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(json_of(*tables), json::parse(R"js([
    {"schema":"dbo","table":"customers","columns":["id","name","note"],"tableComment":"People who order",
     "columnComments":{"name":"Full name"}},
    {"schema":"sales","table":"customers","columns":["id"],"tableComment":null,"columnComments":{}},
    {"schema":"sales","table":"v_orders","columns":["total"],"tableComment":null,
     "columnComments":{"total":"Sum of lines"}}])js"));
}

TEST_F(MssqlCatalogTest, ServerInfoDegradesAroundReadsTheLoginMayNotDo) {
  auto tab = session();
  ASSERT_TRUE(tab);
  auto info = tab->server_info();
  // The read as a whole has to succeed even though some of its parts come back empty. Those parts
  // appear as null: the uptime, the start time and the size of both databases.
  ASSERT_TRUE(info) << info.error().message;
  // The source text depends on the configured value differing from the one in use, as with
  // xp_cmdshell, which runs with 1 but is configured as 0. Differing from the default is not
  // enough: max degree of parallelism has 4 against a default of 0 and its source stays null.
  EXPECT_EQ(json_of(*info), json::parse(R"js({
    "version":"SQL Server 16.0.1000.6 RTM (Developer Edition (64-bit))","uptimeSecs":null,"startedAt":null,
    "databases":[{"name":"master","sizeBytes":null},{"name":"shop","sizeBytes":null}],
    "settings":[
      {"name":"max degree of parallelism","value":"4","default":"0","source":null},
      {"name":"xp_cmdshell","value":"1","default":"0","source":"configured 0, not yet in use (RECONFIGURE / restart)"}],
    "notes":["Current database: shop",
      "Database: compatibility level 150, recovery model FULL, read committed snapshot on, snapshot isolation on"]
})js"));
}

TEST_F(MssqlCatalogTest, ServerSessionsKeepQueryTextsAndDropBlankValues) {
  auto tab = session();
  ASSERT_TRUE(tab);
  auto sessions = tab->server_sessions();
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 2U);
  // The two leading spaces of the query must survive, so the text is not trimmed for display. The
  // wait type and its milliseconds are joined into one string, and the blocking session is a list
  // entry holding the id as text.
  EXPECT_EQ(record::to_json_value((*sessions)[0]), json::parse(R"js({
    "id":"58","user":"sa","host":"host1","database":"shop","state":"suspended","durationSecs":12,
    "query":"  SELECT * FROM t WITH (UPDLOCK)","wait":"LCK_M_S (1500 ms)","blockedBy":["61"],"xactAgeSecs":30,
    "application":"SSMS","client":"10.0.0.5"
})js"));
  // A session that isn't blocked has an empty blockedBy list, not null, while its missing host,
  // database, query and application are null.
  EXPECT_EQ(record::to_json_value((*sessions)[1]), json::parse(R"js({
    "id":"61","user":"app","host":null,"database":null,"state":"sleeping","durationSecs":null,"query":null,
    "wait":null,"blockedBy":[],"xactAgeSecs":null,"application":null,"client":null})js"));
}

TEST_F(MssqlCatalogTest, StatementStatisticsCapTheirCountAndReportAFailedReadInTheNote) {
  // This text serves as the key for finding the request in the log. Statement offsets count bytes
  // of UTF-16 text, hence the halving, and an end of -1 means the end of the batch. With start 0
  // and end 40, SUBSTRING begins at character 1 and takes 40 / 2 + 1 = 21. NULLIF turns a zero
  // execution count into a null mean and avoids a division by zero.
  const std::string statistics_sql =
      "SELECT TOP (@P1) SUBSTRING(t.text, (qs.statement_start_offset / 2) + 1, ((CASE qs.statement_end_offset WHEN -1 "
      "THEN DATALENGTH(t.text) ELSE qs.statement_end_offset END - qs.statement_start_offset) / 2) + 1), "
      "qs.execution_count, CAST(qs.total_elapsed_time / 1000.0 AS float), CAST(qs.total_elapsed_time / 1000.0 / "
      "NULLIF(qs.execution_count, 0) AS float), qs.total_rows, DB_NAME(t.dbid) FROM sys.dm_exec_query_stats qs CROSS "
      "APPLY sys.dm_exec_sql_text(qs.sql_handle) t ORDER BY qs.total_elapsed_time DESC";
  auto tab = session();
  ASSERT_TRUE(tab);
  auto top = tab->statement_statistics(1000);
  ASSERT_TRUE(top) << top.error().message;
  // The first row's mean is 12.5 ms over 5 calls, 2.5 ms. The second has no calls, so its mean is
  // null while its total stays 0.0.
  EXPECT_EQ(json_of(*top), json::parse(R"js({
    "source":"sys.dm_exec_query_stats (plan cache)","available":true,
    "note":"Statements still in the plan cache since it was last cleared; their text is not normalized.",
    "queries":[
      {"query":"SELECT * FROM orders","calls":5,"totalMs":12.5,"meanMs":2.5,"rows":10,"database":"shop","user":null},
      {"query":"","calls":0,"totalMs":0.0,"meanMs":null,"rows":0,"database":null,"user":null}]
})js"));
  // The requested 1000 is cut to 200 before it is bound to TOP. The log keeps parameter values as
  // text, hence the string.
  EXPECT_EQ(last_params(statistics_sql)[0]["value"], "200");
  // The lower bound is 1, so a request for 0 still asks the server for one row.
  ASSERT_TRUE(tab->statement_statistics(0));
  EXPECT_EQ(last_params(statistics_sql)[0]["value"], "1");

  // The server closes this connection midway: the next read fails.
  auto closing = tab->run("SELECT n FROM closes_midway", make_result_sink([](ResultEvent&&) { return true; }));
  ASSERT_FALSE(closing);
  // The session has lost its connection, yet the call must return a value: the failure is reported
  // through available and note, not as an error.
  auto lost = tab->statement_statistics(5);
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_FALSE(lost->available);
  EXPECT_TRUE(lost->queries.empty());
  ASSERT_TRUE(lost->note);
  // Only the start and end of the note are fixed. The part between the parentheses varies with the
  // failure and is left unchecked.
  EXPECT_TRUE(lost->note->starts_with("The plan cache statistics can't be read (")) << *lost->note;
  EXPECT_TRUE(lost->note->ends_with("); they need VIEW SERVER STATE.")) << *lost->note;
}

// Two kinds of call are covered: without a table name both tables come back with sizes but no
// indexes, and with a name there is one entry that lists its indexes.
TEST_F(MssqlCatalogTest, TableStatsFallBackWithoutTheUsageViewAndAddOneTablesIndexes) {
  auto tab = session();
  ASSERT_TRUE(tab);
  auto all = tab->table_stats(std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2U);
  // The sizes add up: 196608 table bytes and 65536 index bytes make the total of 262144.
  EXPECT_EQ(json_of(std::optional((*all)[0])), json::parse(R"js({
    "schema":"dbo","name":"orders","rows":1200,"totalBytes":262144,"tableBytes":196608,"indexBytes":65536,
    "analyzedRows":null,"deadRows":null,"lastVacuum":null,"lastAutovacuum":null,"lastAnalyze":"2026-12-01 10:00:00",
    "lastAutoanalyze":null,"seqScans":3,"indexScans":40,"indexes":[]})js"));
  EXPECT_EQ((*all)[1].name, "regions");
  // A size that is missing stays unset and does not become 0.
  EXPECT_FALSE((*all)[1].index_bytes);

  auto orders = tab->table_stats("[dbo].[orders]");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->size(), 1U);
  // Index sizes are page counts times 8192: 22 pages give 180224 for PK_orders and 2 pages give
  // 16384 for IX_open. IX_open has null scans, not 0, since the left join yields nulls for an
  // index without a usage row.
  EXPECT_EQ(json_of(std::optional(orders->front())), json::parse(R"js({
    "schema":"dbo","name":"orders","rows":1200,"totalBytes":null,"tableBytes":null,"indexBytes":null,
    "analyzedRows":null,"deadRows":null,"lastVacuum":null,"lastAutovacuum":null,"lastAnalyze":"2026-12-01 10:00:00",
    "lastAutoanalyze":null,"seqScans":null,"indexScans":null,"indexes":[
      {"name":"IX_open","bytes":16384,"scans":null,"unique":true,"primary":false,"definition":"nonclustered"},
      {"name":"PK_orders","bytes":180224,"scans":77,"unique":true,"primary":true,"definition":"clustered"}]})js"));
  // The condition index_id > 0 leaves out the heap entry, which is not an index, and the name is
  // again bound and not spliced in.
  EXPECT_EQ(
      last_params("SELECT i.name, i.is_unique, i.is_primary_key, (SELECT SUM(ps.used_page_count) FROM "
                  "sys.dm_db_partition_stats ps WHERE ps.object_id = i.object_id AND ps.index_id = i.index_id) * 8192, "
                  "us.user_seeks + us.user_scans + us.user_lookups, i.type_desc FROM sys.indexes i LEFT JOIN "
                  "sys.dm_db_index_usage_stats us ON us.database_id = DB_ID() AND us.object_id = i.object_id AND "
                  "us.index_id = i.index_id WHERE i.object_id = OBJECT_ID(@P1) AND i.index_id > 0 ORDER BY i.name"),
      one_param("[dbo].[orders]"));
}

// The parameters of the last definition search for `text`. Tests running at the same time share the
// server's log, so the last request overall may be another test's.
json definition_search_params(std::string_view text) {
  json params;
  for (const json& rpc : test::logged_of_kind("rpc")) {
    // The default "" covers logged calls without an sql field. The parameters are looked at after
    // this test has matched, so other kinds of call are not indexed into.
    const bool search = rpc.value("sql", "").find("FROM sys.sql_modules m JOIN") != std::string::npos;
    // Later matches overwrite earlier ones, so the newest search for this text wins; the result is
    // null if there was none.
    if (search && rpc["params"][0]["value"] == text) params = rpc["params"];
  }
  return params;
}

TEST_F(MssqlCatalogTest, DefinitionSearchMasksSecretsAndSkipsRowsThatAreNoObject) {
  auto tab = session();
  ASSERT_TRUE(tab);
  // The limit of 10000 must reach the server as 500, the upper bound, which the check of @P2 below
  // confirms.
  auto found = tab->search_definitions("ORDERS", 10000);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(definition_search_params("ORDERS"),
            json::parse(R"js([{"name":"@P1","value":"ORDERS"},{"name":"@P2","value":"500"}])js"));
  ASSERT_EQ(found->size(), 3U);
  const std::vector<std::string>& procedure_lines = (*found)[0].lines;
  ASSERT_EQ(procedure_lines.size(), 3U);
  // Matching ignores case: the search for ORDERS finds usp_orders here and Orders in the third
  // line. Each returned line starts with its line number in the definition, counted from 1.
  EXPECT_EQ(procedure_lines[0], "1: CREATE PROCEDURE dbo.usp_orders AS");
  EXPECT_TRUE(procedure_lines[1].starts_with("2: -- orders: ")) << procedure_lines[1];
  // The masked form itself isn't pinned down. What counts is that the line is still returned, with
  // its comment recognizable, and that the secret is gone from it.
  EXPECT_EQ(procedure_lines[1].find("hunter2"), std::string::npos) << procedure_lines[1];
  EXPECT_EQ(procedure_lines[2], "3: SELECT * FROM Orders");
  EXPECT_EQ(json_of((*found)[0].object),
            json::parse(R"js({"schema":"dbo","name":"usp_orders","kind":"procedure","signature":null,"id":"101"})js"));
  // For a trigger the signature field holds the table it belongs to, here orders.
  EXPECT_EQ(json_of((*found)[1]), json::parse(R"js({
    "object":{"schema":"dbo","name":"tr_audit","kind":"trigger","signature":"orders","id":"102"},
    "lines":["1: CREATE TRIGGER tr_audit ON orders AFTER INSERT AS SELECT 1"]})js"));
  // A view whose text the server hides is still found by its row.
  EXPECT_EQ(json_of((*found)[2]), json::parse(R"js({
    "object":{"schema":null,"name":"v_orders","kind":"view","signature":null,"id":null},"lines":[]})js"));

  // A limit of 0 is raised to 1. The search text differs from the one above so that the log lookup
  // can't pick up the earlier request.
  ASSERT_TRUE(tab->search_definitions("x", 0));
  EXPECT_EQ(definition_search_params("x")[1]["value"], "1");
}

}  // namespace
}  // namespace pelmar
