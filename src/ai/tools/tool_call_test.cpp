// The tool-call entry and the SQL tools against a SQLite file: the audit
// record of each call, the exact model texts and panel payloads, refusals of
// everything but one read, and hidden values that never reach the model.
#include "ai/tools/tool_call.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "ai/tools/assistant_read.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_handlers.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "audit/audit_event.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver_stubs.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace tool_call_test {
namespace {

using Json = nlohmann::json;
using sqlite_testing::connect_driver;
using sqlite_testing::TestFolder;
using sqlite_testing::write_fixture;
using tools_testing::RecordingAuditLog;

// Small enough to trace by hand: two users with planted `ssn` texts, and two orders of which only
// 10 (99.5) passes the view's `total > 50`. Exact texts, row counts and samples in the tests below
// depend on these rows.
constexpr std::string_view kFixture = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, ssn TEXT);
INSERT INTO users VALUES (1, 'ann', '123-45-6789'), (2, 'bob', '987-65-4321');
CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL);
INSERT INTO orders VALUES (10, 99.5), (11, 12.25);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 50;
)sql";
// Compared in full, both as the `redacted` field of a query answer and inside a chart's answer, so
// any change of wording has to be made here too.
constexpr std::string_view kNamesAndNumbersNote =
    "‹redacted›: this connection shares only names and numbers, so other values are masked. Don't try to recover "
    "masked values.";
// The same two `ssn` values that kFixture inserts. If the fixture changes without this list, the
// leak check in call_on searches for values that no longer exist and passes for nothing.
constexpr std::string_view kHiddenValues[] = {"123-45-6789", "987-65-4321"};

// Gives each test its own database file, runtime, recording audit log and context. Tests call the
// tools through `call` for the open profile, or `call_on` with a changed copy of the context.
class SqliteTools : public ::testing::Test {
 protected:
  // The file is written before the driver connects to it. The profile starts with an empty
  // `redact` list, so nothing is hidden by name unless a test asks for it through `hiding`.
  void SetUp() override {
    write_fixture(folder_ / "tools.db", kFixture);
    context_.connection.id = "c1";
    context_.connection.name = "Shop";
    context_.connection.engine = Engine::sqlite;
    context_.connection.assistant.redact = {};
    context_.sql = std::shared_ptr<SqlDriver>(connect_driver((folder_ / "tools.db").string()));
    context_.runtime = &runtime_;
    // The number of rows the model may read. MoreRowsThanKeptAreCountedNotShown relies on it: of
    // 5001 rows the model's answer carries 5.
    context_.row_limit = 5;
    context_.audit_log = audit_;
    context_.policy_cache = std::make_shared<PolicyCache>();
  }

  // A context whose profile hides the ssn column, by name or by data mode.
  ToolContext hiding(bool names_and_numbers) const {
    // The copy still points at the same driver, runtime and audit log, so a call made through it
    // is recorded in `audit_` like any other. Only the profile and the policy cache differ.
    ToolContext hidden = context_;
    if (names_and_numbers) {
      // Masks by kind of value: `id` is a number and passes, `ssn` is text and comes back masked.
      // The query itself is still allowed to run.
      hidden.connection.assistant.data_mode = DataMode::schema_and_numbers;
    } else {
      // Hides by column name, which leads to a refusal of the whole statement and not to masked
      // cells.
      hidden.connection.assistant.redact = {"ssn"};
    }
    // A cache of its own, so that the restricted profile and the open one don't share policy
    // entries within a test.
    hidden.policy_cache = std::make_shared<PolicyCache>();
    return hidden;
  }

  // Every model text of the test is checked for the planted values.
  ToolCallResult call(std::string_view name, const Json& arguments) { return call_on(context_, name, arguments); }
  // Runs the tool through the real entry point, then searches the model's text for the planted
  // values. The panel payload isn't searched, because the user is meant to see the real values
  // there.
  ToolCallResult call_on(const ToolContext& context, std::string_view name, const Json& arguments) {
    ToolCallResult result = call_assistant_tool(context, name, arguments);
    const AssistantProfile& profile = context.connection.assistant;
    // An open profile may show everything, so the search applies only when a column is redacted or
    // the data mode is narrower than full. Without this return, a plain `SELECT ssn` in
    // AChartShowsAllRowsAndSamplesFive would fail.
    if (profile.redact.empty() && profile.data_mode == DataMode::full) return result;
    for (const std::string_view hidden : kHiddenValues) {
      // The failure message names the tool and its arguments, since one test may run many calls
      // through here.
      EXPECT_EQ(result.text.find(hidden), std::string::npos) << name << " " << arguments.dump() << ": " << result.text;
    }
    return result;
  }

  // Reads through a session of its own and not through a tool, so the count adds no audit record
  // and doesn't depend on the code under test. The table name goes into the statement as given, so
  // pass a plain identifier.
  std::int64_t count_rows(std::string_view table) {
    auto session = context_.sql->open_session();
    auto page = collect_results(**session, "SELECT count(*) FROM " + std::string(table));
    return page->rows.at(0).at(0).get<std::int64_t>();
  }

  // Members are destroyed in reverse order: the context drops its driver first, then the audit log
  // and the runtime go, and the folder with the database file goes last. Keep `folder_` first and
  // `context_` last.
  TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  // Kept under its concrete type because tests read `events` and `finished` from it and set
  // `refuse`; the context holds the same object.
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
  ToolContext context_;
};

// Pins names and order for PostgreSQL. The order matters to the test itself, because the later
// checks pick tools by position: 0 is list_tables, 3 list_databases, 4 run_query, 5 explain_query
// and 6 create_chart.
TEST(ToolCatalogue, ListsTheBuiltToolsWithTheConnectionArgumentOnTheAddressableOnes) {
  const Json list = assistant_tool_list(Engine::postgres);
  std::vector<std::string> names;
  for (const Json& spec : list) names.push_back(spec["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_tables",
                                             "search_schema",
                                             "describe_table",
                                             "list_databases",
                                             "run_query",
                                             "explain_query",
                                             "create_chart",
                                             "propose_sql",
                                             "list_grants",
                                             "server_info",
                                             "sessions_and_locks",
                                             "top_queries",
                                             "table_stats",
                                             "list_routines",
                                             "get_ddl",
                                             "find_references",
                                             "get_dependencies",
                                             "profile_column",
                                             "hypothetical_index",
                                             "schema_diff",
                                             "map_search",
                                             "map_neighbors",
                                             "map_check",
                                             "map_follow",
                                             "map_path",
                                             "map_touches",
                                             "map_measure",
                                             "map_subject",
                                             "map_pii",
                                             "map_domains",
                                             "map_contracts",
                                             "create_table_map",
                                             "room_draft",
                                             "create_document",
                                             "create_spreadsheet"}));
  // SQLite is the one SQL engine for which the catalogue leaves this tool out.
  for (const Json& spec : assistant_tool_list(Engine::sqlite)) EXPECT_NE(spec["name"], "list_grants");
  // Collects the argument names of the tool at a position. nlohmann::json keeps object keys
  // sorted, so they come out alphabetically and not in the order the catalogue wrote them.
  const auto properties = [&list](std::size_t index) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[index]["inputSchema"]["properties"].items()) keys.push_back(key);
    return keys;
  };
  // list_tables declares no arguments of its own, so `connection` here proves that the catalogue
  // added it afterwards.
  EXPECT_EQ(properties(0), (std::vector<std::string>{"connection"}));
  EXPECT_EQ(properties(4), (std::vector<std::string>{"connection", "purpose", "sql"}));
  // No `connection` here: explain_query isn't among the addressable tools, although it takes SQL
  // just as run_query does.
  EXPECT_EQ(properties(5), (std::vector<std::string>{"analyze", "sql"}));
  EXPECT_EQ(properties(3), (std::vector<std::string>{}));
  // An empty array, not null or an absent key. The added `connection` argument is optional and so
  // must not show up here.
  EXPECT_EQ(list[0]["inputSchema"]["required"], Json::array());
  // An array keeps the order it was given, unlike object keys, so this is the catalogue's own
  // order.
  EXPECT_EQ(list[6]["inputSchema"]["required"], (Json{"title", "sql", "spec"}));
  // Sorted keys put `description` before `inputSchema` and `name`, so the serialised text has a
  // stable beginning.
  EXPECT_TRUE(list[0].dump().starts_with(R"({"description":"List the tables and views)"));
  std::vector<std::string> redis_names;
  for (const Json& spec : assistant_tool_list(Engine::redis)) redis_names.push_back(spec["name"]);
  EXPECT_EQ(redis_names, (std::vector<std::string>{"redis_scan", "redis_get", "redis_info", "room_draft",
                                                   "create_document", "create_spreadsheet"}));
}

// The summary picks known keys in a fixed order, whatever the order of the input: `schema` given
// before `table` still yields "table=orders, schema=sales". Keys outside the set, such as `limit`,
// are dropped.
TEST(ToolCallDetail, SummarisesTheAuditedKeysInTheirOwnOrder) {
  const std::string long_table(300, 't');
  struct Case {
    Json arguments;
    std::optional<std::string> detail;
  };
  // Null values are skipped but empty strings are kept ("pattern="). An object is reduced to its
  // keys ("map=a,b") and an array is written as JSON. A text of 300 characters keeps 120 and
  // reports the other 180. `sql` and `purpose` don't count, so a call with only those has no
  // detail, and neither has an argument value that isn't an object.
  const Case cases[] = {
      {Json{{"schema", "sales"}, {"table", "orders"}}, "table=orders, schema=sales"},
      {Json{{"table", "orders"}, {"schema", "public"}, {"limit", 5}}, "table=orders, schema=public"},
      {Json{{"table", nullptr}, {"pattern", ""}}, "pattern="},
      {Json{{"analyze", true}, {"id", 12}}, "analyze=true, id=12"},
      {Json{{"map", Json{{"b", 1}, {"a", 2}}}}, "map=a,b"},
      {Json{{"key", Json{1, "x"}}}, "key=[1,\"x\"]"},
      {Json{{"table", long_table}}, "table=" + std::string(120, 't') + "… (+180 chars)"},
      {Json{{"sql", "select 1"}, {"purpose", "p"}}, std::nullopt},
      {Json::array({"table"}), std::nullopt},
  };
  for (const Case& test : cases) EXPECT_EQ(tool_call_detail(test.arguments), test.detail) << test.arguments;
}

// A plain table gets no suffix; other kinds are named in brackets. The schema is joined with a dot
// only when there is one.
TEST(TableListLine, SchemaAndKindAsWritten) {
  EXPECT_EQ(table_list_line(TableInfo{std::nullopt, "orders", TableKind::table}), "orders");
  EXPECT_EQ(table_list_line(TableInfo{"public", "orders", TableKind::table}), "public.orders");
  EXPECT_EQ(table_list_line(TableInfo{"public", "ext", TableKind::foreignTable}), "public.ext (foreign table)");
  EXPECT_EQ(table_list_line(TableInfo{"sales", "monthly", TableKind::materializedView}),
            "sales.monthly (materialized view)");
  // Names aren't quoted or escaped: a view really called "a.b (x)" gives "a.b (x) (view)", so the
  // line is for reading and can't be split back into its parts.
  EXPECT_EQ(table_list_line(TableInfo{std::nullopt, "a.b (x)", TableKind::view}), "a.b (x) (view)");
  EXPECT_EQ(table_list_line(TableInfo{"s", "p", TableKind::partitionedTable}), "s.p (partitioned table)");
}

// "ä" takes two bytes in UTF-8, so "äbc" is four bytes but three characters and passes a limit of
// 3 untouched. "äbcd" cut to 2 drops two characters, and the suffix counts those. The suffix comes
// on top of the limit.
TEST(ClipChars, CountsCharactersNotBytes) {
  EXPECT_EQ(clip_chars("äbc", 3), "äbc");
  EXPECT_EQ(clip_chars("äbcd", 2), "äb… (+2 chars)");
  EXPECT_EQ(clip_chars(std::string(25000, 'x'), 20000), std::string(20000, 'x') + "… (+5000 chars)");
}

// A driver's answer may hold `columns` and `rows` at the top level or inside `resultSets`; both
// become one ResultSet.
TEST(FirstResultSet, TakesTheFlatOrTheFirstSet) {
  const ResultSet flat =
      first_result_set(Json::parse(R"({"columns":[{"name":"a"}],"rows":[[1,2],null,[3]],"truncated":true})"));
  // The null row in the middle turns into an empty row instead of being dropped, so later rows
  // keep their positions.
  EXPECT_EQ(flat.rows, (std::vector<std::vector<Json>>{{1, 2}, {}, {3}}));
  EXPECT_TRUE(flat.truncated);
  const ResultSet nested = first_result_set(Json::parse(R"({"resultSets":[{"columns":[],"rows":[[7]]}]})"));
  EXPECT_EQ(nested.rows, (std::vector<std::vector<Json>>{{7}}));
  // No result set at all gives an empty one that isn't truncated, and not an error.
  const ResultSet empty = first_result_set(Json::parse(R"({"resultSets":[]})"));
  EXPECT_TRUE(empty.columns.empty() && empty.rows.empty() && !empty.truncated);
}

TEST_F(SqliteTools, ToolsAnswerTheModelAndThePanel) {
  struct Case {
    std::string_view name;
    Json arguments;
    // Empty means not compared, as for explain_query, whose plan text comes from SQLite.
    std::string_view text;
    std::string_view ui;  // empty: not compared
  };
  // Cases that aren't obvious: in "TOT, x" the single letter is too short to search, and TOT finds
  // `total` whatever its case, while the panel repeats the query as typed. A match on the table
  // name lists all its columns. Finding nothing, or zero rows, is a normal answer and not an
  // error. ORDERS finds `orders`, and one trailing semicolon is accepted.
  const Case cases[] = {
      {"list_tables", Json::object(), "3 tables and views:\nbig_orders (view)\norders\nusers",
       R"({"kind":"summary","text":"3 tables and views"})"},
      {"search_schema", Json{{"query", "TOT, x"}},
       "2 matching tables:\nbig_orders — matching columns: total\norders — matching columns: total",
       R"({"kind":"summary","text":"2 matching tables for “TOT, x”"})"},
      {"search_schema", Json{{"query", "user"}},
       "1 matching tables:\nusers (table name matches) — columns: id, name, ssn", ""},
      {"search_schema", Json{{"query", "zz"}}, "nothing matches zz",
       R"({"kind":"summary","text":"0 matching tables for “zz”"})"},
      {"describe_table", Json{{"table", "ORDERS"}},
       R"json({"columns":[{"collation":null,"comment":null,"dataType":"INTEGER","default":null,"extra":null,"foreignKey":null,"generated":null,"identity":null,"isComputed":false,"isPk":true,"name":"id","nullable":true},{"collation":null,"comment":null,"dataType":"REAL","default":null,"extra":null,"foreignKey":null,"generated":null,"identity":null,"isComputed":false,"isPk":false,"name":"total","nullable":true}],"comment":null,"constraints":[{"columns":["id"],"expression":null,"kind":"primary","name":"","systemNamed":true,"unscriptable":null}],"incomingForeignKeys":[],"indexes":[],"kind":"table","primaryKey":["id"],"schema":null,"table":"orders","triggers":[]})json",
       ""},
      {"list_databases", Json::object(), "this engine has a single database",
       R"({"kind":"summary","text":"0 databases"})"},
      {"run_query", Json{{"sql", "SELECT id, name FROM users ORDER BY id"}, {"purpose", "who"}},
       R"json({"columns":["id (INTEGER)","name (TEXT)"],"elapsedMs":0,"rowCount":2,"rows":[[1,"ann"],[2,"bob"]],"rowsShownToYou":2})json",
       ""},
      {"run_query", Json{{"sql", "select total from orders where id > 100;"}},
       R"json({"columns":["total (REAL)"],"elapsedMs":0,"rowCount":0,"rows":[],"rowsShownToYou":0})json", ""},
      {"create_chart",
       Json{{"title", "Totals"},
            {"sql", "SELECT id, total FROM orders ORDER BY id"},
            {"spec", Json{{"mark", "bar"}, {"data", Json{{"values", Json::array()}}}}}},
       R"({"columns":["id","total"],"rows":2,"sample":[[10,99.5],[11,12.25]],"truncatedAt5000":false})", ""},
      {"explain_query", Json{{"sql", "SELECT * FROM orders WHERE id = 10"}}, "", ""},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(test.name, test.arguments);
    // Stops the test at the first failed tool, since comparing texts of an error result would say
    // little.
    ASSERT_FALSE(result.is_error) << test.name << ": " << result.text;
    std::string text = result.text;
    // The elapsed time is the one value that varies.
    if (const auto at = text.find("\"elapsedMs\":"); at != std::string::npos) {
      // Replaces everything from the key up to the next comma. There is always one in these
      // answers, because keys are sorted and `rowCount` follows: `"elapsedMs":3,"rowCount":2`
      // becomes `"elapsedMs":0,"rowCount":2`.
      text.replace(at, text.find(',', at) - at, "\"elapsedMs\":0");
    }
    if (!test.text.empty()) {
      EXPECT_EQ(text, test.text) << test.name;
    }
    if (!test.ui.empty()) {
      EXPECT_EQ(result.ui.dump(), test.ui) << test.name;
    }
  }
}

// One run gives two views of the same rows: the masking applies to the model's text, and the panel
// payload keeps the stored values.
TEST_F(SqliteTools, ThePanelKeepsTheUsersValuesTheModelReadsThemMasked) {
  const ToolContext masked = hiding(true);
  const ToolCallResult query = call_on(masked, "run_query", Json{{"sql", "SELECT id, ssn FROM users ORDER BY id"}});
  ASSERT_FALSE(query.is_error) << query.text;
  // The numeric `id` passes in this data mode; only the text column is replaced, cell by cell, so
  // the row count and shape stay true.
  EXPECT_EQ(Json::parse(query.text)["rows"], Json::parse(R"([[1,"‹redacted›"],[2,"‹redacted›"]])"));
  // The note tells the model why cells are masked; it travels in the same JSON object as the rows.
  EXPECT_EQ(Json::parse(query.text)["redacted"], kNamesAndNumbersNote);
  EXPECT_EQ(query.ui["rows"], Json::parse(R"([[1,"123-45-6789"],[2,"987-65-4321"]])"));
}

// With a column hidden by name, the statement is refused for mentioning it, in every tool that
// takes SQL here: a query, a chart, and a plan with or without `analyze`. `SELECT *` gets a
// different message, because it would include the column without naming it.
TEST_F(SqliteTools, AHiddenColumnIsRefusedBeforeAnythingRuns) {
  const ToolContext hidden = hiding(false);
  const std::string refused =
      "The column “ssn” is hidden from the assistant on this connection (the user's redaction policy), so a query "
      "can't mention it";
  const std::string whole_rows = "Some columns on this connection are hidden from the assistant, so `*`";
  struct Case {
    std::string_view name;
    Json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"run_query", Json{{"sql", "SELECT ssn FROM users"}}, refused},
      {"run_query", Json{{"sql", "SELECT * FROM users"}}, whole_rows},
      {"run_query", Json{{"sql", "SELECT c FROM (SELECT s\u0073n AS c FROM users)"}}, ""},
      {"create_chart", Json{{"title", "t"}, {"sql", "SELECT name, ssn FROM users"}, {"spec", Json::object()}}, refused},
      {"explain_query", Json{{"sql", "SELECT ssn FROM users"}}, refused},
      {"explain_query", Json{{"sql", "SELECT ssn FROM users"}, {"analyze", true}}, refused},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call_on(hidden, test.name, test.arguments);
    EXPECT_TRUE(result.is_error) << test.name << ": " << result.text;
    // Compares only the beginning. An empty expected text matches any message, so the subquery
    // case, where the column is renamed to `c`, asserts just that the call is refused.
    EXPECT_TRUE(result.text.starts_with(test.expected)) << test.name << ": " << result.text;
  }
  // The counterpart: under the same profile a query on the same table that names only visible
  // columns still runs, so the policy blocks a column and not the table.
  const ToolCallResult visible = call_on(hidden, "run_query", Json{{"sql", "SELECT name FROM users ORDER BY id"}});
  EXPECT_FALSE(visible.is_error) << visible.text;
}

// Compares the panel payload of a plain query under the open profile with that of a chart whose
// text values are masked for the model.
TEST_F(SqliteTools, AChartShowsAllRowsAndSamplesFive) {
  const ToolCallResult query = call("run_query", Json{{"sql", "SELECT ssn FROM users ORDER BY id"}});
  ASSERT_FALSE(query.is_error) << query.text;
  EXPECT_EQ(query.ui["kind"], "table");
  EXPECT_EQ(query.ui["rows"], (Json{{"123-45-6789"}, {"987-65-4321"}}));
  EXPECT_EQ(query.ui["truncated"], false);
  // The panel gets name and type as separate fields, while the model reads them joined, as in
  // "name (TEXT)".
  EXPECT_EQ(query.ui["columns"], Json::parse(R"([{"name":"ssn","type":"TEXT"}])"));
  EXPECT_TRUE(query.ui["messages"].is_array());

  const ToolCallResult chart =
      call_on(hiding(true), "create_chart",
              Json{{"title", "S"}, {"sql", "SELECT id, ssn FROM users ORDER BY id"}, {"spec", Json{{"mark", "bar"}}}});
  ASSERT_FALSE(chart.is_error) << chart.text;
  // The sample shown to the model is masked like query rows, and the note is added. The rows bound
  // to the chart just below are the real ones, or the user would see a chart of placeholders.
  EXPECT_EQ(chart.text, R"({"columns":["id","ssn"],"redacted":")" + std::string(kNamesAndNumbersNote) +
                            R"(","rows":2,"sample":[[1,"‹redacted›"],[2,"‹redacted›"]],"truncatedAt5000":false})");
  EXPECT_EQ(chart.ui["rows"], Json::parse(R"([[1,"123-45-6789"],[2,"987-65-4321"]])"));
  // The optional description was left out of the call; the payload carries it as null and doesn't
  // drop the key.
  EXPECT_EQ(chart.ui["description"], nullptr);
  EXPECT_EQ(chart.ui["spec"], (Json{{"mark", "bar"}}));
  // Must hold before the next lines dereference it. The same id stands in the panel payload and in
  // `pending`, which ties the drawn chart to the call that is still waiting.
  ASSERT_TRUE(chart.pending);
  EXPECT_EQ(chart.ui["chartId"], *chart.pending);
  EXPECT_EQ(chart.pending->size(), 36U);
}

// Asks for plans without `analyze`. The DELETE must be turned away, the statement that already
// starts with EXPLAIN must be accepted, and in both cases the table keeps its rows.
TEST_F(SqliteTools, AnEstimatedPlanRunsNothing) {
  for (const std::string_view sql : {"DELETE FROM orders", "EXPLAIN SELECT id FROM orders WHERE id = 10;"}) {
    const ToolCallResult plan = call("explain_query", Json{{"sql", sql}});
    if (sql.starts_with("DELETE")) {
      // Not a read: refused before the plan, as run_query would.
      EXPECT_TRUE(plan.is_error);
      continue;
    }
    ASSERT_FALSE(plan.is_error) << plan.text;
    // These four columns are what SQLite returns for EXPLAIN QUERY PLAN. A bare EXPLAIN would list
    // bytecode with other columns, so this also shows that the user's own EXPLAIN prefix was
    // turned into the readable plan.
    EXPECT_TRUE(plan.text.starts_with(R"({"columns":["id","parent","notused","detail"],"rows":[[)")) << plan.text;
    EXPECT_EQ(plan.ui["kind"], "table");
    EXPECT_EQ(plan.ui["plan"], true);
    EXPECT_EQ(plan.ui["analyzed"], false);
    EXPECT_EQ(plan.ui["truncated"], false);
    // The panel shows the statement exactly as it was sent, with its EXPLAIN prefix and trailing
    // semicolon.
    EXPECT_EQ(plan.ui["sql"], sql);
  }
  // Read directly from the database: the refused DELETE left both rows in place.
  EXPECT_EQ(count_rows("orders"), 2);
}

// Three separate limits meet here: the panel keeps 1000 rows of a query, the model reads the
// context's 5, and a chart takes 5000.
TEST_F(SqliteTools, MoreRowsThanKeptAreCountedNotShown) {
  // The recursion adds v + 1 while v is below 5001, so it ends with 5001 rows: one more than a
  // chart keeps, the smallest count that must be reported as cut.
  write_fixture(folder_ / "tools.db",
                "CREATE TABLE n (v INTEGER); WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < "
                "5001) INSERT INTO n SELECT v FROM s;");
  const ToolCallResult query = call("run_query", Json{{"sql", "SELECT v FROM n ORDER BY v"}});
  ASSERT_FALSE(query.is_error) << query.text;
  EXPECT_EQ(query.ui["rows"].size(), 1000U);
  EXPECT_EQ(query.ui["truncated"], true);
  const Json model = Json::parse(query.text);
  // When the result was cut, the total isn't known, so the count turns from a number into a text.
  // Code that reads `rowCount` has to accept both.
  EXPECT_EQ(model["rowCount"], "more than 1000");
  EXPECT_EQ(model["rowsShownToYou"], 5);

  const ToolCallResult chart =
      call("create_chart", Json{{"title", "n"}, {"sql", "SELECT v FROM n"}, {"spec", Json::object()}});
  const Json chart_model = Json::parse(chart.text);
  // 5001 rows are cut to 5000, and the flag next to it tells this apart from a query with exactly
  // 5000. The warning goes only with a cut chart; the uncut one in ToolsAnswerTheModelAndThePanel
  // has no such key.
  EXPECT_EQ(chart_model["rows"], 5000);
  EXPECT_EQ(chart_model["truncatedAt5000"], true);
  EXPECT_EQ(chart_model["warning"],
            "TRUNCATED: the query returned more than 5000 rows and the chart shows only the first 5000, so it is "
            "incomplete (the user sees a \"showing first 5000 rows\" banner). Aggregate in SQL (GROUP BY, date "
            "truncation, bucketing) and call create_chart again, or tell the user the chart is partial.");
}

// Each way a call can fail comes back as an ordinary result with `is_error` set and an "error"
// payload for the panel, so the model can read the reason and try again.
TEST_F(SqliteTools, RefusalsAndErrorsComeBackAsErrorResults) {
  const std::string not_a_read =
      "This statement would change data or schema, and the assistant can only read. Use propose_sql to hand it to the "
      "user instead.";
  struct Case {
    std::string_view name;
    Json arguments;
    std::string expected;
  };
  // Worth noting: a missing `sql` is reported ahead of the wrongly typed `connection`. The WITH
  // statement begins with an allowed word but is refused for the DELETE inside it. `missing_table`
  // passes the read check, so the message is the database's own. A spec sent as a string isn't
  // parsed into an object. Tool names are case-sensitive. In "a, b é" the last word is two bytes
  // but one letter, so no word is long enough.
  const Case cases[] = {
      {"run_query", Json{{"sql", "   "}}, "sql is empty"},
      {"run_query", nullptr, "invalid arguments: invalid type: null, expected struct SqlArgs"},
      {"run_query", Json{{"sql", 5}}, "invalid arguments: invalid type: integer `5`, expected a string"},
      {"run_query", Json{{"connection", 5}}, "invalid arguments: missing field `sql`"},
      {"run_query", Json{{"sql", "DELETE FROM orders"}},
       "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). "
       "Use propose_sql for anything else."},
      {"run_query", Json{{"sql", "WITH d AS (DELETE FROM orders RETURNING id) SELECT * FROM d"}}, not_a_read},
      {"run_query", Json{{"sql", "SELECT 1; DELETE FROM orders"}},
       "Run exactly one statement, with no semicolons inside it — also not inside strings (this check reads the raw "
       "text). For a literal ';' write char(59)."},
      {"run_query", Json{{"sql", "SELECT * FROM missing_table"}}, "no such table: missing_table"},
      {"create_chart", Json{{"title", "t"}, {"sql", "SELECT 1"}, {"spec", "{\"mark\":\"bar\"}"}},
       "spec must be a Vega-Lite JSON object"},
      {"create_chart", Json{{"title", "t"}, {"sql", "SELECT 1"}, {"spec", nullptr}},
       "spec must be a Vega-Lite JSON object"},
      {"explain_query", Json{{"sql", "SELECT 1"}, {"analyze", true}},
       "SQLite has no EXPLAIN ANALYZE. Explain it without analyze (EXPLAIN QUERY PLAN), and time the query with "
       "run_query (elapsedMs)."},
      {"Run_Query", Json{{"sql", "SELECT 1"}}, "unknown tool: Run_Query"},
      {"", Json::object(), "unknown tool: "},
      {"redis_get", Json{{"key", "k"}}, "unknown tool: redis_get"},
      {"map_search", Json{{"query", "orders"}}, "Data maps aren't available in this chat."},
      {"map_check", Json{{"from", "a"}, {"to", "b"}}, "Data maps aren't available in this chat."},
      {"create_table_map", Json::object(), "Table maps aren't available in this chat."},
      {"search_schema", Json{{"query", "a, b é"}}, "give at least one word of two or more letters"},
      {"search_schema", Json::object(), "invalid arguments: missing field `query`"},
      {"describe_table", Json{{"table", " "}}, "missing required argument 'table'"},
      {"describe_table", Json{{"table", "nope"}}, "table 'nope' not found (check list_tables)"},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call(test.name, test.arguments);
    EXPECT_TRUE(result.is_error) << test.name;
    // Prefix match, so an expected text may stop before the details; the panel's kind is checked
    // separately.
    EXPECT_TRUE(result.text.starts_with(test.expected)) << test.name << ": " << result.text;
    EXPECT_EQ(result.ui["kind"], "error");
  }
  // None of the statements above that contain a DELETE reached the table.
  EXPECT_EQ(count_rows("orders"), 2);
}

// Four calls, four records, whether the tool succeeds, is unknown or fails in the database.
// `events` and `finished` line up by index here.
TEST_F(SqliteTools, EveryCallIsAuditedBeforeItRuns) {
  (void)call("describe_table", Json{{"schema", "main"}, {"table", "orders"}});
  (void)call("run_query", Json{{"sql", "SELECT id FROM orders"}, {"purpose", "ids"}});
  (void)call("redis_get", Json{{"key", "k"}, {"sql", 5}});
  (void)call("run_query", Json{{"sql", "SELECT * FROM nothing_here"}});
  // The recording log guards its lists with this mutex. It is taken only after the last call,
  // because the log needs it while a call is being recorded.
  const std::scoped_lock lock(audit_->mutex);
  // The count must hold before the events are indexed.
  ASSERT_EQ(audit_->events.size(), 4U);
  EXPECT_EQ(audit_->events[0].action, "describe_table");
  EXPECT_EQ(audit_->events[0].detail, "table=orders, schema=main");
  EXPECT_EQ(audit_->events[0].actor, AuditActor::assistant());
  EXPECT_EQ(audit_->events[0].audit_class, AuditClass::read);
  EXPECT_EQ(audit_->events[0].connection_id, "c1");
  // The statement has a field of its own, so it isn't repeated in the detail. `purpose` isn't an
  // audited key either, which leaves this detail empty.
  EXPECT_EQ(audit_->events[1].sql, "SELECT id FROM orders");
  EXPECT_EQ(audit_->events[1].detail, std::nullopt);
  // An unknown name is recorded under one fixed action, and the name the model asked for appears
  // in the error text of the finished record.
  EXPECT_EQ(audit_->events[2].action, "unknown_tool");
  // The argument was the number 5 and not a string, so no statement is recorded; the rest of the
  // arguments still give a detail.
  EXPECT_EQ(audit_->events[2].sql, std::nullopt);
  EXPECT_EQ(audit_->events[2].detail, "key=k");
  ASSERT_EQ(audit_->finished.size(), 4U);
  EXPECT_EQ(audit_->finished[1].outcome, AuditOutcome::ok);
  EXPECT_EQ(audit_->finished[2].outcome, AuditOutcome::error);
  EXPECT_EQ(audit_->finished[2].error, "unknown tool: redis_get");
  EXPECT_EQ(audit_->finished[3].outcome, AuditOutcome::error);
}

// The recording log now rejects the opening record. The call must fail with the log's message even
// though the statement itself is harmless.
TEST_F(SqliteTools, AnUnwritableAuditLogRunsNothing) {
  audit_->refuse = true;
  const ToolCallResult result = call("run_query", Json{{"sql", "SELECT 1"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "Pelmar couldn't write its audit log (denied)");
  EXPECT_EQ(result.ui, (Json{{"kind", "error"}, {"message", result.text}}));
  const std::scoped_lock lock(audit_->mutex);
  // No opening record was accepted, so there is nothing to close either.
  EXPECT_TRUE(audit_->finished.empty());
}

// Uses the real log on disk instead of the recording one: first a call that is written, then the
// same folder made unwritable.
TEST_F(SqliteTools, TheAuditLogRecordsEachCallAndRefusesAllWhenItCantWrite) {
  TestFolder data;
  context_.audit_log = audit::open_audit_log(data.path(), audit::testing_support::keyed());
  ASSERT_FALSE(call("run_query", Json{{"sql", "SELECT total FROM orders"}}).is_error);
  std::string records;
  // Joins all record files in the folder, so the test doesn't depend on how the log names them.
  for (const auto& entry : std::filesystem::directory_iterator(data / "audit")) {
    if (entry.path().extension() == ".jsonl") records += sqlite_testing::read_bytes(entry.path());
  }
  EXPECT_NE(records.find(R"("action":"run_query")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("actor":"assistant")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("outcome":"ok")"), std::string::npos) << records;

  // A regular file takes the folder's place, so opening anything beneath it fails with "Not a
  // directory". That works whatever user runs the test, unlike removed permissions, which root
  // ignores.
  std::filesystem::remove_all(data / "audit");
  sqlite_testing::write_bytes(data / "audit", "not a folder");
  // Even a tool that doesn't exist gets the audit error and not "unknown tool", which shows that
  // the record is attempted before the name is answered.
  for (const std::string_view name : {"run_query", "list_tables", "no_such_tool"}) {
    const ToolCallResult refused = call(name, Json{{"sql", "SELECT 1"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text,
              "Pelmar couldn't write its audit log (Not a directory), so this wasn't run. Check the "
              "permissions of " +
                  (data / "audit").string() + " or turn the audit log off in Settings → Safety.");
  }
}

// The catalogue hides SQL tools from Redis chats, but a model may still call them by name, so the
// entry point has to refuse them as well.
TEST_F(SqliteTools, ARedisChatRefusesTheSqlTools) {
  ToolContext redis = context_;
  redis.connection.engine = Engine::redis;
  // With no SQL driver in the context, the refusal must come before any handler tries to use one.
  redis.sql = nullptr;
  redis.kv = std::make_shared<StubKvDriver>();
  const ToolCallResult result = call_assistant_tool(redis, "list_tables", Json::object());
  EXPECT_EQ(result.text, "unknown tool for a Redis connection: list_tables");
  for (const std::string_view server_tool : {"server_info", "sessions_and_locks", "hypothetical_index"}) {
    EXPECT_EQ(call_assistant_tool(redis, server_tool, Json::object()).text,
              "unknown tool for a Redis connection: " + std::string(server_tool));
  }
  const std::scoped_lock lock(audit_->mutex);
  // The copied context shares `audit_`, so the last of these refused calls is found here, under
  // the fixed action for unknown names.
  EXPECT_EQ(audit_->events.back().action, "unknown_tool");
}

}  // namespace
// On a connection with hidden columns the database's message is masked; the
// program's own refusals (a ";" inside a string beside BEGIN, say),
// stops and time-outs reach the agent as they are.
TEST(HiddenReadFailure, OwnRefusalsShownDatabaseMessagesMasked) {
  // Looks like a server's error: the `db` detail with a code marks it as coming from the database,
  // and its message quotes a stored value.
  AppError from_server = AppError::query("duplicate key value (ssn)=(123-45-6789)");
  from_server.db = DbErrorDetail{};
  from_server.db->code = "23505";
  struct Case {
    AppError error;
    bool shown;
  };
  // The first three share their error kind with the last one, so the text must tell them apart:
  // known refusals pass, and a query error with any other text is masked even without a `db`
  // detail. Masking is the default. A new refusal that the agent should read needs a case here.
  const Case cases[] = {
      {AppError::query(std::string(kTransactionInBatch)), true},
      {AppError::query(std::string(kTransactionNotReadOnly)), true},
      {AppError::query(std::string(kNotReadOnlyNow)), true},
      {AppError::timeout("the query ran out of time"), true},
      {cancelled_error(), true},
      {from_server, false},
      {AppError::query("can't decode 123-45-6789"), false},
  };
  for (const auto& [error, shown] : cases) {
    const AppError answered = hidden_read_failure(error);
    // Checks both directions: a shown message must be unchanged, and a masked one must differ from
    // the original.
    EXPECT_EQ(answered.message == error.message, shown) << error.message;
    if (!shown) {
      EXPECT_EQ(answered.message.find("123-45-6789"), std::string::npos);
    }
  }
}

}  // namespace tool_call_test
}  // namespace pelmar
