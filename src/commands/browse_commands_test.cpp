#include "commands/browse_commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "commands/explain_command.hpp"
#include "commands/schema_dump.hpp"
#include "commands/test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/table_structure.hpp"

namespace pelmar::commands_test {
namespace {

using Json = nlohmann::json;

TableInfo table_info(std::optional<std::string> schema, std::string name, TableKind kind = TableKind::table) {
  return TableInfo{std::move(schema), std::move(name), kind};
}

// A fake driver with a small catalog; what it was asked is kept.
class CatalogDriver : public ControlledDriver {
 public:
  using ControlledDriver::ControlledDriver;

  std::vector<TableInfo> tables;
  std::map<std::string, std::string> views;  // view name -> definition; absent: none
  std::vector<std::string> broken_tables;    // table_structure fails for these
  // False makes primary_key fail instead of returning an empty list, which is how a test reaches
  // the page builder's fallback to no key columns.
  bool has_primary_key = true;
  // The options of each fetch_rows call in order. An empty list proves that a page was not read
  // through the driver.
  std::vector<FetchOptions> fetches;
  // Counts attempts to create a database, including those the fake then refuses for a name that is
  // too long.
  int database_changes = 0;

  Result<std::vector<TableInfo>> list_tables() override { return tables; }
  Result<std::vector<std::string>> list_functions() override { return std::vector<std::string>{"public.f(integer)"}; }
  Result<TableStructure> table_structure(const TableInfo& table) override {
    // The match is on the bare name and ignores the schema, so one entry breaks that table in
    // whatever schema a test puts it.
    if (std::find(broken_tables.begin(), broken_tables.end(), table.name) != broken_tables.end()) {
      return fail(AppError::query("relation \"" + table.name + "\" does not exist"));
    }
    TableStructure structure;
    structure.comment = "of " + table.name;
    return structure;
  }
  Result<std::vector<TableComments>> schema_columns() override {
    return std::vector<TableComments>{{std::nullopt, "t", {"id"}, std::nullopt, {}}};
  }
  Result<RowsPage> fetch_rows(const TableInfo&, const FetchOptions& options) override {
    // The reply is the same one row whatever the limit, sort or filters. The total of 10 and the
    // text "driver page" mark it as the driver's, because a page built from a hand-written
    // condition has no total and carries its own SQL.
    fetches.push_back(options);
    return RowsPage{{{"id", "int4"}, {"a", "int4"}}, {{1, 2}}, 10, "driver page"};
  }
  Result<std::vector<std::string>> primary_key(const TableInfo&) override {
    if (!has_primary_key) return fail(AppError::query("no key"));
    return std::vector<std::string>{"id"};
  }
  Result<std::optional<std::string>> view_definition(const TableInfo& view) override {
    auto found = views.find(view.name);
    // A view without an entry is a successful answer with nothing in it, not an error. The schema
    // dump turns it into a "definition unavailable" line and goes on.
    if (found == views.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Result<RowsPage> explain(std::string_view sql) override {
    // The prefix shows in the reply that the estimate came from the driver. One run on a tab's
    // session carries the plain EXPLAIN text instead.
    return RowsPage{{{"QUERY PLAN", "text"}}, {{"Seq Scan"}}, std::nullopt, "driver: " + std::string(sql)};
  }
  Result<void> create_database(std::string_view name) override {
    // The count goes up before the length check, so a refused name still leaves a trace that the
    // driver was reached.
    ++database_changes;
    if (name.size() > 64) return fail(AppError::query("invalid database name"));
    return {};
  }
};

// Sets up one connection for each kind of answer the commands give: Postgres and MySQL with
// catalog drivers, SQLite with the fixture's default driver, and Redis, which isn't a SQL
// connection. The driver pointers only borrow; ownership moves into the connection, so they are
// valid while that connection stays registered.
class Browse : public CommandsFixture {
 protected:
  Browse() {
    // The order matters to later tests, which load the profiles back and change the one at index
    // 0, expecting it to be c1.
    save_profiles({profile("c1", "Local"), profile("my", "Shop", Engine::mysql), profile("kv", "Cache", Engine::redis),
                   profile("lite", "File", Engine::sqlite)});
    auto owned = std::make_unique<CatalogDriver>(engine, SqlEngine::postgres);
    // The raw pointer has to be taken before the move, since owned is empty afterwards.
    driver = owned.get();
    connect_driver("c1", std::move(owned));
    auto mysql = std::make_unique<CatalogDriver>(engine, SqlEngine::mysql);
    mysql_driver = mysql.get();
    connect_driver("my", std::move(mysql));
    connect("lite", SqlEngine::sqlite);
    connect_redis("kv");
  }
  CatalogDriver* driver = nullptr;
  CatalogDriver* mysql_driver = nullptr;
};

TEST_F(Browse, CatalogCommandsAnswerWhatTheDriverGives) {
  driver->tables = {table_info("public", "orders"), table_info(std::nullopt, "v", TableKind::view)};
  // A missing schema must arrive as null and not as an empty string, and the tables must keep the
  // driver's order.
  EXPECT_EQ(call("list_tables", {{"id", "c1"}}).json,
            R"([{"schema":"public","name":"orders","kind":"table"},{"schema":null,"name":"v","kind":"view"}])");
  const Reply structure =
      call("table_structure", {{"id", "c1"}, {"table", {{"schema", "public"}, {"name", "orders"}, {"kind", "table"}}}});
  EXPECT_EQ(parsed(structure)["comment"], "of orders");
  EXPECT_EQ(call("schema_columns", {{"id", "c1"}}).json,
            *record::to_compact_json(std::vector<TableComments>{{std::nullopt, "t", {"id"}, std::nullopt, {}}}));
  // A driver error passes through the command with its kind and message unchanged, here the text
  // that the fake builds from the table name.
  driver->broken_tables = {"gone"};
  expect_error(
      call("table_structure", {{"id", "c1"}, {"table", {{"schema", nullptr}, {"name", "gone"}, {"kind", "table"}}}}),
      "queryError", "relation \"gone\" does not exist");
}

TEST_F(Browse, EveryCommandNeedsASqlConnectionOfTheCallingWindow) {
  const Json table = {{"schema", nullptr}, {"name", "t"}, {"kind", "table"}};
  const Json options = Json::parse(R"({"limit":10,"offset":0,"sort":null,"filters":[]})");
  // The arguments leave out the id, which the loop fills in twice: with the Redis connection, and
  // with c1 called from a window that doesn't hold it. The rest of each call is well formed, so a
  // reply can only differ through the connection it names.
  const std::pair<std::string_view, Json> calls[] = {
      {"list_tables", Json::object()},      {"table_structure", {{"table", table}}},
      {"schema_columns", Json::object()},   {"fetch_rows", {{"table", table}, {"opts", options}}},
      {"create_database", {{"name", "x"}}}, {"drop_database", {{"name", "x"}}},
      {"dump_schema", Json::object()},      {"explain_query", {{"sql", "select 1"}}},
  };
  // The schema dump takes its scripting functions from this managed state. An empty set is enough,
  // because the calls below are refused before a script is written.
  app.states().manage(std::make_shared<SchemaScripting>());
  for (const auto& [name, arguments] : calls) {
    Json on_redis = arguments;
    on_redis["id"] = "kv";
    Json elsewhere = arguments;
    elsewhere["id"] = "c1";
    expect_error(call(name, on_redis), "queryError", "not a SQL connection");
    expect_error(call(name, elsewhere, "other"), "connectionFailed", "not connected");
  }
  // Listing databases is the exception: Redis and SQLite connections answer with an empty list
  // instead of an error. The window still counts, as the last check shows.
  EXPECT_EQ(call("list_databases", {{"id", "kv"}}).json, "[]");
  EXPECT_EQ(call("list_databases", {{"id", "lite"}}).json, "[]");
  expect_error(call("list_databases", {{"id", "kv"}}, "other"), "connectionFailed", "not connected");
}

// ------------------------------------------------------------ fetch_rows --

Json fetch_arguments(std::string_view id, Json filters, Json sort = nullptr) {
  // The limit of 50 and offset of 0 set here are what the expected statements below end with, as
  // LIMIT 50 OFFSET 0. Changing them means changing those texts as well.
  return {{"id", id},
          {"table", {{"schema", nullptr}, {"name", "t"}, {"kind", "table"}}},
          {"opts", {{"limit", 50}, {"offset", 0}, {"sort", sort}, {"filters", filters}}}};
}

TEST_F(Browse, APlainPageGoesStraightToTheDriver) {
  // A broken profiles file shows that nothing reads it.
  conn_io_test::write_file(store->connections_file(), "not json");
  const Reply page =
      call("fetch_rows", fetch_arguments("c1", Json::parse(R"([{"column":"a","op":"gt","value":"1"}])")));
  // The total of 10 and the query text are the fake driver's own, so the page was passed on as it
  // came.
  EXPECT_EQ(page.json, R"({"columns":[{"name":"id","dataType":"int4"},{"name":"a","dataType":"int4"}],)"
                       R"("rows":[[1,2]],"totalEstimate":10,"query":"driver page"})");
  ASSERT_EQ(driver->fetches.size(), 1u);
  EXPECT_EQ(driver->fetches[0].filters.size(), 1u);
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(Browse, AHandWrittenConditionIsReadInAReadOnlyTransactionOfItsOwn) {
  // The condition is trimmed and put in brackets: " a > 1 " becomes (a > 1), and the filter's
  // column name adds nothing to the text. ORDER BY id comes from the fake's primary key, since the
  // request has no sort. The engine's answer is tied to this exact string.
  const std::string page_query = "SELECT * FROM `t` WHERE (a > 1) ORDER BY `id` LIMIT 50 OFFSET 0";
  engine->answer(page_query,
                 FakeAnswer{{ResultEvent{ResultEvent::Columns{{{"id", "int"}, {"a", "int"}}}},
                             ResultEvent{ResultEvent::Rows{{{1, 5}, {2, 6}}}}, ResultEvent{ResultEvent::Done{2, 0}}}});
  const Reply page =
      call("fetch_rows", fetch_arguments("my", Json::parse(R"([{"column":"a","op":"raw","value":" a > 1 "}])")));
  EXPECT_EQ(page.json, R"({"columns":[{"name":"id","dataType":"int"},{"name":"a","dataType":"int"}],)"
                       R"("rows":[[1,5],[2,6]],"totalEstimate":null,"query":")" +
                           page_query + R"("})");
  // The statement list is compared only after ROLLBACK has been seen, so that the comparison
  // covers the whole transaction. It must hold one read between the start and the rollback.
  ASSERT_TRUE(wait_for_statement("ROLLBACK"));
  EXPECT_EQ(engine->statements(), (std::vector<std::string>{"START TRANSACTION READ ONLY", page_query, "ROLLBACK"}));
  // The engine's answer described its columns, so the extra one-row fetch for column names wasn't
  // needed.
  EXPECT_TRUE(mysql_driver->fetches.empty());
}

TEST_F(Browse, AHandWrittenConditionWithoutRowsTakesItsColumnsFromAOneRowFetch) {
  // Two fallbacks meet here. The failed key lookup leaves the sort on a as the only order term,
  // and with no answer scripted for the statement the page comes back without columns, which sends
  // the command to the driver for them.
  mysql_driver->has_primary_key = false;
  const Reply page =
      call("fetch_rows", fetch_arguments("my", Json::parse(R"([{"column":"a","op":"raw","value":"a > 9"}])"),
                                         Json::parse(R"({"column":"a","desc":true})")));
  const std::string page_query = "SELECT * FROM `t` WHERE (a > 9) ORDER BY `a` DESC LIMIT 50 OFFSET 0";
  // The fake's fetch also returns the row 1, 2, yet rows stays empty: only the columns may be
  // taken from that fetch.
  EXPECT_EQ(page.json, R"({"columns":[{"name":"id","dataType":"int4"},{"name":"a","dataType":"int4"}],)"
                       R"("rows":[],"totalEstimate":null,"query":")" +
                           page_query + R"("})");
  ASSERT_EQ(mysql_driver->fetches.size(), 1u);
  // The fetch for column names drops the request's sort and condition and asks for one row.
  // Keeping the condition could leave it with no row to describe once more.
  EXPECT_EQ(mysql_driver->fetches[0], (FetchOptions{1, 0, std::nullopt, {}}));
}

TEST_F(Browse, AHandWrittenConditionIsRefusedWithoutAProfileOrWhenTheGuardSaysNo) {
  // Saving a list without the profile my doesn't close its live connection, so the lookup in the
  // registry succeeds and the refusal comes from the missing profile.
  save_profiles({profile("c1", "Local")});
  const Json raw = Json::parse(R"([{"column":"a","op":"raw","value":"a > 1"}])");
  expect_error(call("fetch_rows", fetch_arguments("my", raw)), "connectionFailed", "unknown connection");
  save_profiles({profile("my", "Shop", Engine::mysql)});
  // With the profile back, the condition itself is at fault: its semicolon would start a second
  // statement. The session count shows that both calls were refused before a session was opened.
  const Reply refused = call(
      "fetch_rows", fetch_arguments("my", Json::parse(R"([{"column":"a","op":"raw","value":"1; drop table t"}])")));
  EXPECT_EQ(parsed(refused)["kind"], "queryError");
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST(BuildTableSelect, ReadsTheWholeTableWithFiltersAndOrder) {
  const TableInfo table{"app", "orders", TableKind::table};
  const TableInfo bare{std::nullopt, "t", TableKind::table};
  // The first value tests quoting: o'k is written as 'o''k'. The second tests pattern characters:
  // in 5% the percent sign must match itself, so it becomes !% between the two wildcards of a
  // contains search, giving '%5!%%' with ESCAPE '!'.
  const std::vector<RowFilter> filters{{"name", FilterOp::equals, "o'k"}, {"n", FilterOp::contains, "5%"}};
  const struct {
    SqlEngine engine;
    const TableInfo& table;
    std::optional<Sort> sort;
    std::vector<RowFilter> filters;
    std::vector<std::string> keys;
    std::string_view expected;
  } cases[] = {
      {SqlEngine::postgres, bare, std::nullopt, {}, {}, R"(SELECT * FROM "t")"},
      {SqlEngine::mysql,
       table,
       Sort{"id", true},
       {},
       {"id", "line"},
       "SELECT * FROM `app`.`orders`\n ORDER BY `id` DESC, `line`"},
      {SqlEngine::mssql, table, std::nullopt, {}, {"id"}, "SELECT * FROM [app].[orders]\n ORDER BY [id]"},
      {SqlEngine::sqlite,
       bare,
       Sort{"name", false},
       filters,
       {"id"},
       "SELECT * FROM \"t\" WHERE \"name\" = 'o''k' AND CAST(\"n\" AS TEXT) LIKE '%5!%%' ESCAPE '!'\n ORDER BY "
       "\"name\" ASC, \"id\""},
  };
  // The cases go from no clauses at all to filters and order together. In the MySQL case the sort
  // column id is also a key, so it appears once with its direction, and only line follows it as a
  // further key.
  for (const auto& test : cases) {
    auto sql = build_table_select(test.engine, test.table, test.sort, test.filters, test.keys);
    ASSERT_TRUE(sql) << sql.error().message;
    EXPECT_EQ(*sql, test.expected);
  }
  // A comparison value of two blanks counts as missing. The call fails and names the column
  // instead of writing a comparison with an empty text.
  auto refused = build_table_select(SqlEngine::postgres, bare, std::nullopt, {{"n", FilterOp::gt, "  "}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The \u201ccompare\u201d filter on n needs a value.");
}

// ------------------------------------------------------------- databases --

TEST_F(Browse, CreateAndDropPassTheGuardsAndTheAuditFirst) {
  // Two read-only profiles are made: c1, which is connected, and away, which isn't. The refusal
  // for away is the read-only one and not "not connected", so the guard has to run before the
  // connection is looked up.
  auto profiles = *load_connections(store->connections_file());
  profiles[0].read_only = true;
  profiles.push_back(profile("away", "Elsewhere"));
  profiles.back().read_only = true;
  save_profiles(profiles);
  expect_error(call("create_database", {{"id", "away"}, {"name", "x"}}), "queryError", kReadOnlyRefusal);
  expect_error(call("drop_database", {{"id", "c1"}, {"name", "x"}}), "queryError", kReadOnlyRefusal);
  // A call the read-only guard turns down leaves no audit record, so the four records counted
  // later come only from the calls that follow.
  EXPECT_TRUE(audit->entries().empty());

  EXPECT_EQ(call("create_database", {{"id", "my"}, {"name", "shop_2"}}).json, "null");
  expect_error(call("create_database", {{"id", "my"}, {"name", std::string(200, 'a')}}), "queryError",
               "invalid database name");
  // An engine without this operation still gets its attempt recorded, because the audit comes
  // before the driver. This call and the next supply the last two of the four records.
  expect_error(call("drop_database", {{"id", "lite"}, {"name", std::string(200, 'b')}}), "queryError",
               "this engine does not support dropping databases");
  expect_error(call("create_database", {{"id", "lite"}, {"name", "x"}}), "queryError",
               "this engine does not support creating databases");
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].event.action, "create_database");
  EXPECT_EQ(records[0].event.detail, "CREATE database shop_2");
  EXPECT_EQ(records[0].outcome, AuditOutcome::ok);
  // A long name is cut in the record: of 200 bytes the first 128 are kept and the other 72 are
  // given as a count. The driver was still sent the full name, as its length error shows.
  EXPECT_EQ(records[1].event.detail, "CREATE database " + std::string(128, 'a') + " \u2026[72 more bytes]");
  EXPECT_EQ(records[1].outcome, AuditOutcome::error);
  EXPECT_EQ(records[1].error_text, "invalid database name");
  EXPECT_EQ(records[2].event.action, "drop_database");
  EXPECT_EQ(records[2].event.detail, "DROP database " + std::string(128, 'b') + " \u2026[72 more bytes]");
  for (const auto& record : records) {
    EXPECT_EQ(record.event.audit_class, AuditClass::ddl);
    // These records describe the change in the detail text and leave the sql field unset.
    EXPECT_FALSE(record.event.sql);
  }

  audit->refuse_with(AppError::query("audit refused"));
  expect_error(call("create_database", {{"id", "my"}, {"name", "shop_3"}}), "queryError", "audit refused");
  // The two attempts are shop_2 and the name of 200 characters, which the fake counts before
  // refusing it. A third would mean that shop_3 reached the driver although the audit had refused
  // to record it.
  EXPECT_EQ(mysql_driver->database_changes, 2) << "no record, no change";
}

// ----------------------------------------------------------- schema dump --

// Scripts every table and view as a one-line text naming it, with the
// foreign keys and warnings a test asks for.
std::shared_ptr<SchemaScripting> naming_scripting() {
  // The output is kept to one line per object so that the expected dumps show order and grouping.
  // The table named odd stands for one that can't be scripted: it gives a comment instead of a
  // CREATE TABLE, and a warning with a line break in it. Foreign keys are offered for every table,
  // odd included, so a test can see which ones the dump leaves out.
  auto scripting = std::make_shared<SchemaScripting>();
  scripting->script_create_table = [](const TableInfo& table, const TableStructure&,
                                      const std::vector<std::string>& keys, SqlEngine,
                                      std::vector<std::string>& warnings) -> std::string {
    if (table.name == "odd") {
      warnings.push_back("table odd has an\nunsafe default");
      return "-- manual: odd";
    }
    return "CREATE TABLE " + table.name + " (" + (keys.empty() ? "" : keys.front()) + ");";
  };
  scripting->script_foreign_keys = [](const TableInfo& table, const TableStructure&, SqlEngine,
                                      std::vector<std::string>&) {
    return std::vector<std::string>{"ALTER TABLE " + table.name + " ADD FOREIGN KEY (x) REFERENCES p (id);"};
  };
  scripting->script_view_definition = [](const TableInfo& view, std::string_view definition, SqlEngine,
                                         std::vector<std::string>&) {
    return "CREATE VIEW " + view.name + " AS " + std::string(definition) + ";";
  };
  return scripting;
}

TEST_F(Browse, DumpSchemaAssemblesTablesForeignKeysAndViews) {
  // The scripting state must be managed before the first dump. That first call then fails because
  // the engine has no answer yet for the search path query.
  app.states().manage(naming_scripting());
  // The server's texts leave names unqualified that its path finds: a path
  // that can't be read leaves the script unable to say it.
  expect_error(call("dump_schema", {{"id", "c1"}}), "queryError",
               "The connection's search_path couldn't be read, so the script couldn't say which schemas its names are "
               "in. Run SHOW search_path on the connection and try again.");
  engine->answer("SELECT pg_catalog.current_schemas(false)", value_answer(Json::array({"app", "public"})));
  // The path that was read, app then public, returns as quoted names in the last SET line. These
  // settings come ahead of the objects, so that unqualified names in the script resolve as they
  // did on the server.
  const std::string settings =
      "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nSET DateStyle = 'ISO, MDY';\n"
      "SET IntervalStyle = 'postgres';\nSET TimeZone = 'UTC';\nSET search_path = \"app\", \"public\";\n\n";
  // A catalog with no tables still gives a complete script of header and settings, with both
  // counts at zero.
  EXPECT_EQ(parsed(call("dump_schema", {{"id", "c1"}})),
            "-- Pelmar schema dump \u2014 0 table(s), 0 view(s)\n"
            "-- Includes tables, primary keys, indexes, comments, foreign keys and views (in name order).\n"
            "-- Not included: sequences, user-defined types, functions, triggers, grants.\n\n" +
                settings);

  // A partitioned table counts as a table and a materialized view as a view, which gives 2 tables
  // and 3 views. The tab in the last name and the line break in the warning must come out as
  // spaces, since either text lands in a one-line SQL comment and a break would end that comment
  // early.
  driver->tables = {table_info("public", "orders"), table_info("public", "v1", TableKind::view),
                    table_info("public", "odd", TableKind::partitionedTable),
                    table_info("public", "mv", TableKind::materializedView),
                    table_info("public", "gone\tview", TableKind::view)};
  driver->views = {{"v1", "SELECT 1"}, {"mv", "SELECT 2"}};
  EXPECT_EQ(parsed(call("dump_schema", {{"id", "c1"}})),
            "-- Pelmar schema dump \u2014 2 table(s), 3 view(s)\n"
            "-- Includes tables, primary keys, indexes, comments, foreign keys and views (in name order).\n"
            "-- Not included: sequences, user-defined types, functions, triggers, grants.\n"
            "-- WARNING: table odd has an unsafe default\n"
            "\n" +
                settings +
                "CREATE TABLE orders (id);\n\n"
                "-- manual: odd\n\n"
                "-- foreign keys\n"
                "ALTER TABLE orders ADD FOREIGN KEY (x) REFERENCES p (id);\n\n"
                "CREATE VIEW v1 AS SELECT 1;\n\n"
                "CREATE VIEW mv AS SELECT 2;\n\n"
                "-- view gone view: definition unavailable\n\n");

  // The scripting offers a foreign key for odd as well, but a table that wasn't created can't be
  // altered. With no other table the heading must go too.
  driver->tables = {table_info(std::nullopt, "odd")};
  const std::string without_keys = parsed(call("dump_schema", {{"id", "c1"}}));
  EXPECT_EQ(without_keys.find("-- foreign keys"), std::string::npos);

  // One unreadable table fails the whole dump with the driver's error, so no partial script is
  // returned even though orders could be read.
  driver->tables = {table_info(std::nullopt, "orders"), table_info(std::nullopt, "broken")};
  driver->broken_tables = {"broken"};
  expect_error(call("dump_schema", {{"id", "c1"}}), "queryError", "relation \"broken\" does not exist");
}

// --------------------------------------------------------------- explain --

class Explain : public Browse {
 protected:
  // Holds copies, because the recorded sql arrives as a string_view that need not outlive the
  // call.
  struct MeasuredCall {
    std::string sql;
    std::optional<std::string> tab_id;
    bool buffers = false;
  };

  Explain() {
    auto measured = std::make_shared<MeasuredExplain>();
    measured->explain_analyze_body = [this](const CallingWindow&, std::string_view, std::string_view sql,
                                            const std::optional<std::string>& tab_id, bool buffers, bool,
                                            bool) -> Result<MeasuredPlan> {
      std::lock_guard lock(mutex);
      measured_calls.push_back({std::string(sql), tab_id, buffers});
      return plan;
    };
    app.states().manage(measured);
  }

  Reply explain(std::string_view id, std::string_view sql, Json tab = nullptr) {
    return call("explain_query", {{"id", id}, {"sql", sql}, {"tabId", tab}});
  }

  std::mutex mutex;
  std::vector<MeasuredCall> measured_calls;  // guarded by mutex
  // The plan each measured call returns. Its query text is fixed, so a reply shows select 1
  // whatever statement was sent.
  MeasuredPlan plan{.format = PlanFormat::pgJson, .plan = R"([{"Plan":{}}])", .query = "select 1"};
};

TEST_F(Explain, OnlyOneReadStatementIsExplained) {
  const std::string_view one = "Explain one statement at a time: this text holds more than one.";
  const std::string_view reads =
      "Only read statements can be explained here: this one changes data or schema. Run it from the editor (with its "
      "safety checks) instead.";
  const std::string_view analyze =
      "EXPLAIN ANALYZE executes the statement, and this one changes data. Explain it without ANALYZE, or run it from "
      "the editor.";
  // An empty text is refused on both engines but in different words: Postgres says there is
  // nothing to explain, MySQL says that it isn't one statement.
  const struct {
    std::string_view id;
    std::string_view sql;
    std::string_view message;
  } cases[] = {
      {"c1", "select 1; select 2", one},
      {"my", "", one},
      {"c1", "", "nothing to explain"},
      {"c1", "delete from t", reads},
      {"my", "update t set a = 1", reads},
      {"c1", "explain analyze delete from t", analyze},
      {"c1", "explain (analyze) delete from t", analyze},
      {"c1", "explain (analyze select 1", "EXPLAIN options are missing a closing parenthesis"},
  };
  for (const auto& test : cases) expect_error(explain(test.id, test.sql), "queryError", test.message);
  // An id with no saved profile gives "unknown connection", unlike the "not connected" of a known
  // one. None of these refusals may leave an audit record.
  expect_error(explain("nobody", "select 1"), "connectionFailed", "unknown connection");
  EXPECT_TRUE(audit->entries().empty());
}

// Each text gets one answer: the refusal it names, or the path its plan
// takes. Bare statements and EXPLAIN texts, with and without ANALYZE, on
// each engine's reading.
TEST_F(Explain, EachTextGetsItsOneAnswer) {
  const struct {
    std::string_view id;
    std::string_view sql;
    std::string_view answer;
  } cases[] = {
      {"c1", "select 1", "estimated"},
      {"c1", "select 1;", "estimated"},
      {"c1", "  select 1 ;; ", "estimated"},
      {"c1", "explain select 1", "estimated"},
      {"c1", "EXPLAIN (ANALYZE) select 1", "measured"},
      {"c1", "explain analyze select 1", "measured"},
      {"c1", "explain (analyze off) delete from t", "analyze"},
      {"c1", "explain delete from t", "reads"},
      {"c1", "delete from t", "reads"},
      {"c1", "explain (analyze) delete from t", "analyze"},
      {"c1", "explain analyze delete from t", "analyze"},
      {"c1", "select 1; select 2", "one"},
      {"c1", "explain select 1; select 2", "one"},
      {"c1", "", "nothing to explain"},
      {"c1", ";", "nothing to explain"},
      {"c1", "; select 1", "nothing to explain"},
      {"c1", "explain", "nothing to explain"},
      {"c1", "explain (format json) select 1", "estimated"},
      {"c1", "explain (analyze select 1", "EXPLAIN options are missing a closing parenthesis"},
      {"c1", "with d as (delete from t returning *) select * from d", "reads"},
      {"c1", "explain explain select 1", "estimated"},
      {"c1", "select * into t2 from t", "reads"},
      {"c1", "analyze t", "measured"},
      {"c1", "explain verbose select 1", "estimated"},
      {"c1", "explain (costs off) update t set a = 1", "reads"},
      {"c1", "explain analyse select 1", "measured"},
      {"c1", "explain (analyze) with d as (delete from t returning 1) select 1", "analyze"},
      {"c1", "select 1 -- ; select 2", "estimated"},
      {"c1", "/* x */ explain select 1", "estimated"},
      {"c1", "explain select 1 ; ", "estimated"},
      {"c1", "explain ;", "nothing to explain"},
      {"c1", "explain analyze", "reads"},
      {"c1", "explain (analyze) explain analyze delete from t", "analyze"},
      {"c1", "explain (analyze) analyze t", "analyze"},
      {"c1", "explain (analyze, buffers) insert into t values (1)", "analyze"},
      {"c1", "select $$;$$", "estimated"},
      {"my", "select 1", "estimated"},
      {"my", "analyze select 1", "measured"},
      {"my", "ANALYZE delete from t", "analyze"},
      {"my", "explain analyze select 1", "measured"},
      {"my", "explain format=json select 1", "estimated"},
      {"my", "explain format=tree delete from t", "reads"},
      {"my", "update t set a = 1", "reads"},
      {"my", "explain update t set a = 1", "reads"},
      {"my", "select 1; select 2", "one"},
      {"my", "", "one"},
      {"my", "select 1 /*! ; drop table t */", "analyze"},
      {"my", "explain analyze update t set a=1", "analyze"},
      {"my", "analyze table t", "measured"},
      {"my", "describe t", "estimated"},
      {"my", "explain t", "estimated"},
      {"my", "analyze", "one"},
      {"my", "analyzeselect 1", "estimated"},
      {"my", "explain analyze format=tree select 1", "measured"},
      {"lite", "select 1", "pelmar: explain is not available in this stub"},
      {"lite", "explain query plan select 1", "pelmar: explain is not available in this stub"},
      {"lite", "delete from t", "reads"},
      {"lite", "explain query plan delete from t", "reads"},
      {"lite", "pragma table_info(t)", "pelmar: explain is not available in this stub"},
      {"lite", "explain analyze delete from t", "analyze"},
  };
  const std::map<std::string_view, std::string_view> refusals = {
      {"Explain one statement at a time: this text holds more than one.", "one"},
      {"Only read statements can be explained here: this one changes data or schema. Run it from the editor (with "
       "its safety checks) instead.",
       "reads"},
      {"EXPLAIN ANALYZE executes the statement, and this one changes data. Explain it without ANALYZE, or run it "
       "from the editor.",
       "analyze"},
  };
  for (const auto& test : cases) {
    const std::size_t before = measured_calls.size();
    const Reply reply = explain(test.id, test.sql);
    // A reply counts as estimated when no measured call was added. A rejection then overrides
    // either word, so an error can't pass for a plan.
    std::string answer = measured_calls.size() > before ? "measured" : "estimated";
    if (reply.outcome == Reply::Outcome::rejected) {
      const std::string message = parsed(reply).value("message", "");
      const auto named = refusals.find(message);
      answer = named != refusals.end() ? std::string(named->second) : message;
    }
    EXPECT_EQ(answer, test.answer) << test.id << ": " << test.sql;
  }
}

TEST_F(Explain, AnalyzeTakesTheMeasuredPathWithItsBuffersOption) {
  // BUFFERS is passed on only when it is asked for and not switched off. ANALYZE with the value
  // off leaves the statement on the estimated path, where no measured call is expected.
  const struct {
    std::string_view id;
    std::string_view sql;
    bool measured;
    bool buffers;
  } cases[] = {
      {"c1", "EXPLAIN (ANALYZE, BUFFERS) select 1", true, true},
      {"c1", "explain (analyze, buffers off) select 1", true, false},
      {"c1", "explain (analyze off) select 1", false, false},
      {"my", "ANALYZE select 1", true, false},
      {"lite", "select 1", false, false},
  };
  for (const auto& test : cases) {
    const std::size_t before = measured_calls.size();
    const Reply reply = explain(test.id, test.sql);
    // The SQLite connection's stub rejects the estimate, so only the absence of a measured call is
    // checked for it.
    if (test.id != "lite") {
      EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << test.sql << " " << reply.json;
    }
    // This has to stop the test on a mismatch: with no call recorded, the back() below would read
    // from an empty vector.
    ASSERT_EQ(measured_calls.size(), before + (test.measured ? 1 : 0)) << test.sql;
    if (test.measured) {
      EXPECT_EQ(measured_calls.back().sql, test.sql);
      EXPECT_EQ(measured_calls.back().buffers, test.buffers) << test.sql;
    }
  }
}

TEST_F(Explain, AMeasuredPlanBecomesRowsUnderQueryPlan) {
  EXPECT_EQ(explain("c1", "explain analyze select 1").json,
            R"({"columns":[{"name":"QUERY PLAN","dataType":"text"}],"rows":[["[{\"Plan\":{}}]"]],)"
            R"("totalEstimate":null,"query":"select 1"})");
  // Only the MySQL tree is split into rows. Its line ends are removed, the indent is kept, an
  // empty line inside stays a row and the final line break adds none, so "-> a\r\n  -> b\n" gives
  // two rows. The JSON and XML plans stay whole in one row, even when the text is empty.
  const struct {
    PlanFormat format;
    std::string plan;
    std::vector<std::string> rows;
  } cases[] = {
      {PlanFormat::mysqlTree, "-> a\r\n  -> b\n", {"-> a", "  -> b"}},
      {PlanFormat::mysqlTree, "", {}},
      {PlanFormat::mysqlTree, "x\n\ny", {"x", "", "y"}},
      {PlanFormat::mariadbJson, "{\n}\n", {"{\n}\n"}},
      {PlanFormat::mssqlXml, "", {""}},
  };
  for (const auto& test : cases) {
    const RowsPage page = measured_plan_to_rows(MeasuredPlan{.format = test.format, .plan = test.plan, .query = "q"});
    std::vector<std::string> rows;
    for (const auto& row : page.rows) rows.push_back(row.at(0).get<std::string>());
    EXPECT_EQ(rows, test.rows) << test.plan;
  }
}

TEST_F(Explain, TheEstimateRunsOnTheTabSessionWhenTheTabHasOne) {
  // Without a tab, or with a tab that has no session yet, the driver makes the estimate and no
  // engine session is opened.
  EXPECT_EQ(parsed(explain("c1", "select 1"))["query"], "driver: select 1");
  EXPECT_EQ(parsed(explain("c1", "select 1", "t1"))["query"], "driver: select 1") << "no session is pinned for it";
  EXPECT_EQ(engine->sessions_opened(), 0);

  call("run_query", {{"id", "c1"}, {"sql", "begin"}, {"queryId", "q1"}, {"tabId", "t1"}});
  // The query has to end before the estimate is asked for, since only then is its session back
  // with the tab and free to be used.
  wait_for_end("q1");
  engine->answer("EXPLAIN select 1", FakeAnswer{{ResultEvent{ResultEvent::Columns{{{"QUERY PLAN", "text"}}}},
                                                 ResultEvent{ResultEvent::Rows{{{"Result"}}}}}});
  EXPECT_EQ(explain("c1", "select 1", "t1").json,
            R"({"columns":[{"name":"QUERY PLAN","dataType":"text"}],"rows":[["Result"]],"totalEstimate":null,)"
            R"("query":"EXPLAIN select 1"})");
  // Taking the session succeeds only if the explain call returned it. The call also removes it, so
  // nothing after this line may count on the tab having one.
  EXPECT_TRUE(sessions->take_tab_session(session_key(CallingWindow{"main"}, "c1", "t1"))) << "the session went back";

  const auto records = audit->settled_entries();
  // Three explain calls and one run_query make four records. The last keeps the statement as the
  // user wrote it, without the EXPLAIN that was sent, and counts the one plan row.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back().event.action, "explain_query");
  EXPECT_EQ(records.back().event.audit_class, AuditClass::read);
  EXPECT_EQ(records.back().event.sql, "select 1");
  EXPECT_EQ(records.back().rows, 1u);
}

TEST_F(Explain, ALostTabSessionIsReportedAndDropped) {
  call("run_query", {{"id", "c1"}, {"sql", "select 1"}, {"queryId", "q1"}, {"tabId", "t1"}});
  wait_for_end("q1");
  // The scripted answer has no events and ends in a connection error, as when the server goes away
  // during the estimate.
  engine->answer("EXPLAIN select 2", FakeAnswer{{}, AppError::connection_failed("server closed the connection")});
  expect_error(explain("c1", "select 2", "t1"), "connectionFailed", "server closed the connection");
  const auto lost = session_lost_events();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, Json::parse(R"({"connectionId":"c1","tabId":"t1"})"));
  // A session whose connection is gone must not return to the tab, or the next statement there
  // would fail on it as well. The event names the connection and tab so that the window can tell
  // which one was lost.
  EXPECT_FALSE(sessions->take_tab_session(session_key(CallingWindow{"main"}, "c1", "t1")));
}

TEST_F(Explain, ReadOnlyConnectionsCheckTheExplainStatement) {
  auto profiles = *load_connections(store->connections_file());
  // The flag is set after the fixture has connected, so the live connection stays as it is while
  // the saved profile is now read-only. A plain read must still be explained there.
  profiles[0].read_only = true;
  save_profiles(profiles);
  EXPECT_EQ(explain("c1", "select 1").outcome, Reply::Outcome::resolved);
}

TEST(ExplainText, SplitsTheStatementFromItsOptions) {
  // The by_default flag decides only when the text has no EXPLAIN of its own: select 1 with the
  // flag set comes back as analyze. The keyword must be a whole word, so analyzed_table stays a
  // statement. Trailing semicolons and the blanks before them are cut, as in "select 1 ;;", which
  // gives select 1.
  const struct {
    Engine engine;
    std::string_view sql;
    bool by_default;
    std::string_view statement;
    bool analyze;
  } cases[] = {
      {Engine::postgres, "EXPLAIN (ANALYZE) select 1;", false, "select 1", true},
      {Engine::postgres, "select 1", true, "select 1", true},
      {Engine::mysql, "explain ANALYZE select 1 ;;", false, "select 1", true},
      {Engine::mysql, "analyzed_table", false, "analyzed_table", false},
      {Engine::sqlite, "EXPLAIN select 1;", false, "select 1", false},
      {Engine::mssql, "select 1", true, "select 1", true},
  };
  for (const auto& test : cases) {
    auto split = split_explain_options(test.sql, test.engine, test.by_default);
    ASSERT_TRUE(split) << test.sql;
    EXPECT_EQ(split->first, test.statement) << test.sql;
    EXPECT_EQ(split->second, test.analyze) << test.sql;
  }
}

}  // namespace
}  // namespace pelmar::commands_test
