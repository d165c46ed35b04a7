// The routine commands without servers: the collector's limits, the order of
// execute_routine's refusals, a failing statement in the middle of a call,
// hostile argument values bound on a real SQLite file, and the refusals and
// empty answers of the signature and function-list commands.
#include <nlohmann/json.hpp>

#include "code_objects/code_objects_test_support.hpp"
#include "code_objects/routine_run.hpp"
#include "drivers/mod/fake_engine.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"

namespace pelmar::code_objects_test {
namespace {

using commands_test::AuditEntry;

// Announces a result set with one column, typed "int" whatever its name. The collector opens a new
// set on such an event, so rows sent after it belong to that set.
ResultEvent columns_event(std::string name) { return ResultEvent{ResultEvent::Columns{{ColumnBrief{name, "int"}}}}; }

// Builds one batch of `count` single-cell rows whose cells are 0 to count - 1. A count of 0 gives
// an event with an empty batch.
ResultEvent rows_event(std::size_t count) {
  std::vector<ResultRow> rows;
  for (std::size_t index = 0; index < count; ++index) rows.push_back(ResultRow{Json(index)});
  return ResultEvent{ResultEvent::Rows{std::move(rows)}};
}

// The limit counts rows across batches, not batches, and `truncated` tells whether a row was
// dropped, not whether the limit was reached. Five batches of 200 make exactly 1000 and stay
// untruncated. With 999 and then 2 the second batch is cut in the middle: one of its rows is kept,
// the other sets the flag.
TEST(RoutineResultCollector, KeepsAtMostAThousandRowsPerSet) {
  struct Case {
    std::vector<std::size_t> batches;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {{200, 200, 200, 200, 200}, 1000, false},
      {{1000}, 1000, false},
      {{200, 200, 200, 200, 200, 200, 200, 100}, 1000, true},
      {{999, 2}, 1000, true},
      {{}, 0, false},
  };
  for (const Case& test : cases) {
    RoutineResultCollector collector;
    collector.add(columns_event("n"));
    for (std::size_t batch : test.batches) collector.add(rows_event(batch));
    const StatementResults results = collector.take();
    // The columns event alone creates the set, so the case without batches also has one. This must
    // be an ASSERT, because the next lines index the first set.
    ASSERT_EQ(results.results.size(), 1u);
    EXPECT_EQ(results.results[0].rows.size(), test.kept);
    EXPECT_EQ(results.results[0].truncated, test.truncated);
  }
}

// Offers 25 sets to a collector that keeps 20, so set0 to set19 stay and set20 to set24 are
// dropped. Messages have no such limit: the notes sent along with the dropped sets are still
// there.
TEST(RoutineResultCollector, KeepsTwentySetsAndEveryMessage) {
  RoutineResultCollector collector;
  collector.add(rows_event(3));  // rows before any set belong to none
  for (int set = 0; set < 25; ++set) {
    collector.add(columns_event("set" + std::to_string(set)));
    collector.add(rows_event(1));
    collector.add(ResultEvent{ResultEvent::Message{"note " + std::to_string(set)}});
  }
  collector.add(ResultEvent{ResultEvent::Done{25, 7}});
  const StatementResults results = collector.take();
  ASSERT_EQ(results.results.size(), 20u);
  EXPECT_EQ(results.results.front().columns[0].name, "set0");
  EXPECT_EQ(results.results.back().columns[0].name, "set19");
  // Rows of a dropped set must not land in the last kept one. If they did, set19 would hold its
  // own row plus those of set20 to set24, six instead of one.
  EXPECT_EQ(results.results.back().rows.size(), 1u);
  EXPECT_EQ(results.messages.size(), 25u);
  EXPECT_EQ(results.affected_rows, 7u);
}

// The pg and prod connections share one fake engine, so its statement log and session counts cover
// both. The ro profile is saved without a driver, which lets a test show that its refusal needs no
// open connection.
class RoutinesOnFakeEngine : public CodeObjectsFixture {
 protected:
  RoutinesOnFakeEngine() {
    auto pg = profile("pg", "Shop", Engine::postgres);
    auto read_only = profile("ro", "Reports", Engine::postgres);
    read_only.read_only = true;
    auto production = profile("prod", "Live shop", Engine::postgres);
    production.is_production = true;
    save_profiles({pg, read_only, production, profile("kv", "Cache", Engine::redis)});
    engine->set_backend_id("4711");
    connect_driver("pg", std::make_unique<FakeSqlDriver>(engine, SqlEngine::postgres));
    connect_driver("prod", std::make_unique<FakeSqlDriver>(engine, SqlEngine::postgres));
    connect_redis("kv");
  }
  // Sends the command with the fixed query id "q1", the id under which a test can look for the
  // running query afterwards. Left-out `params` and `confirm` go out as JSON null rather than as
  // missing keys.
  Reply execute(std::string_view id, const Json& statements, const Json& params = nullptr,
                const Json& confirm = nullptr) {
    return call("execute_routine", {{"id", id},
                                    {"statements", statements},
                                    {"params", params},
                                    {"queryId", "q1"},
                                    {"confirmProduction", confirm}});
  }
  // The default initializer runs before the constructor body, which already scripts this engine
  // and hands it to the drivers.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

// Several cases break more than one rule, and the expected text shows which check comes first. An
// empty statement list is refused for its count on pg, but on ro the read-only refusal wins and on
// prod the missing confirmation does.
TEST_F(RoutinesOnFakeEngine, RefusalsComeInTheirOrderBeforeAnythingRuns) {
  const Json five = Json::array({"SELECT 1", "SELECT 1", "SELECT 1", "SELECT 1", "SELECT 1"});
  const Json unbound = Json::array({"SELECT f(:a)"});
  // The value is given for b while the statement asks for :a, so a list of parameters that is not
  // empty still leaves :a without a value.
  const Json other_param = Json::array({{{"name", "b"}, {"value", "1"}}});
  struct Case {
    std::string id;
    Json statements;
    Json params;
    std::string expected;
  };
  const Case cases[] = {
      {"ro", Json::array(), nullptr, "error: This connection is read-only"},
      {"nobody", Json::array({"SELECT 1"}), nullptr, "error: unknown connection"},
      {"prod", Json::array(), nullptr, "error: “Live shop” is a production connection: confirm this change first."},
      {"pg", Json::array(), nullptr, "error: Execute runs 1 to 4 statements."},
      {"pg", five, nullptr, "error: Execute runs 1 to 4 statements."},
      {"pg", unbound, other_param, "error: No value for parameter"},
  };
  for (const Case& test : cases) {
    const std::string answered = answer(execute(test.id, test.statements, test.params));
    // Compares the beginning only, so text that follows the expected words, as after "No value for
    // parameter", is not fixed here.
    EXPECT_TRUE(answered.starts_with(test.expected)) << answered;
  }
  // These refusals leave no audit record and open no session. The Redis refusal in a later test
  // differs: it comes after the record was made.
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(RoutinesOnFakeEngine, ProductionRefusalCarriesTheConfirmDetail) {
  const Reply reply = execute("prod", Json::array({"SELECT 1"}));
  // `value` falls back to an empty string when the key is absent, so a missing detail shows up as
  // a failed comparison instead of an exception.
  EXPECT_EQ(Json::parse(reply.json).value("detail", ""), "confirm-production");
  engine->answer("SELECT 1", value_answer(1));
  // The same call with confirmProduction set to true passes the check and returns one row with one
  // cell.
  EXPECT_EQ(body(execute("prod", Json::array({"SELECT 1"}), nullptr, true))["results"][0]["rows"],
            Json::parse("[[1]]"));
}

TEST_F(RoutinesOnFakeEngine, RedisIsRefusedAfterTheAuditRecordWhichIsAbandoned) {
  EXPECT_EQ(answer(execute("kv", Json::array({"SELECT 1"}))), "error: not a SQL connection");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1u);
  // The record already exists when the connection turns out not to be SQL, so it has to be closed
  // too. It ends as abandoned, not as an error, which is the outcome of a statement that failed.
  EXPECT_EQ(entries[0].outcome, AuditOutcome::abandoned);
}

// The second of three statements reports 5 rows and then fails. The third is never sent, and the
// session still gets its ROLLBACK.
TEST_F(RoutinesOnFakeEngine, FailureInTheMiddleStopsTheRestAndStillRollsBack) {
  engine->answer("SET x = 1", FakeAnswer{{ResultEvent{ResultEvent::Done{0, 2}}}});
  AppError raised = AppError::query("boom from the routine");
  engine->answer("CALL p()", FakeAnswer{{ResultEvent{ResultEvent::Done{0, 5}}}, raised});
  const Reply reply = execute("pg", Json::array({"SET x = 1", "CALL p()", "SELECT 3"}));
  EXPECT_EQ(answer(reply), "error: boom from the routine");
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event.action, "execute_routine");
  // The record holds the whole request joined by ";\n", including SELECT 3, which did not run.
  EXPECT_EQ(entries[0].event.sql, "SET x = 1;\nCALL p();\nSELECT 3");
  EXPECT_EQ(entries[0].outcome, AuditOutcome::error);
  // Only the statement that finished counts: 2 from the SET, without the 5 that the CALL reported
  // before its error.
  EXPECT_EQ(entries[0].rows, 2u);
  // The session may be dropped after the reply has come back, so this polls for at most 400 times
  // 5 ms, about two seconds, before the statement log is compared.
  for (int attempt = 0; attempt < 400 && engine->sessions_dropped() < 1; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(engine->statements(), (std::vector<std::string>{"SET x = 1", "CALL p()", "ROLLBACK"}));
  // A failed call must also take its id off the list of running queries, so nothing is found under
  // q1 any more.
  EXPECT_EQ(running->take_running_query("q1"), std::nullopt);
}

// Results, messages and affected rows of both statements are merged into one answer. CALL p()
// sends no columns and so adds no set, which makes the set of SELECT @x the first and only one.
TEST_F(RoutinesOnFakeEngine, StatementsAddUpInOneAnswer) {
  engine->answer("SELECT @x", value_answer("seven"));
  engine->answer("CALL p()",
                 FakeAnswer{{ResultEvent{ResultEvent::Message{"NOTICE: done"}}, ResultEvent{ResultEvent::Done{0, 3}}}});
  const Json run = body(execute("pg", Json::array({"CALL p()", "SELECT @x"})));
  EXPECT_EQ(run["results"], Json::parse(R"([{"columns":[{"name":"value","dataType":"text"}],"rows":[["seven"]],)"
                                        R"("truncated":false}])"));
  EXPECT_EQ(run["messages"], Json::array({"NOTICE: done"}));
  EXPECT_EQ(run["affectedRows"], 3);
  // The elapsed time differs from run to run, so only its type is checked.
  EXPECT_TRUE(run["elapsedMs"].is_number_unsigned());
}

class RoutinesOnSqlite : public CodeObjectsFixture {
 protected:
  RoutinesOnSqlite() {
    sqlite_testing::write_fixture(database, "CREATE TABLE x (id INTEGER PRIMARY KEY); INSERT INTO x VALUES (1);");
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite, profile("kv", "Cache", Engine::redis)});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_redis("kv");
  }
  // Must stay above `database`: members are initialized in the order of their declaration, and the
  // path below is built from this folder.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "calls.db";
};

TEST_F(RoutinesOnSqlite, HostileArgumentsAreBoundNeverSpliced) {
  // Quotes, comment marks, a backslash, placeholder look-alikes and text beyond ASCII each have to
  // come back unchanged. The string with a zero byte is given its length of 10, because
  // construction from the bare literal would stop at that byte.
  const std::string hostile[] = {
      "it's",
      "'); DROP TABLE x; --",
      "\\'; DROP TABLE x; --",
      std::string("nul\0inside", 10),
      std::string(100000, 'q') + "'",
      "Grüße, 東京, 🚀",
      ":a",
      "$1",
  };
  // The subquery counts the rows of x in the same statement. If an argument were run as SQL and
  // dropped the table, this count would fail instead of giving the fixture's single row.
  const std::string statement = "SELECT :a AS a, length(:a) AS n, (SELECT count(*) FROM x) AS kept";
  for (const std::string& value : hostile) {
    const Json params = Json::array({{{"name", ":a"}, {"type", "text"}, {"value", value}}});
    const Json run =
        body(call("execute_routine",
                  {{"id", "lite"}, {"statements", Json::array({statement})}, {"params", params}, {"queryId", "q"}}));
    ASSERT_EQ(run["results"].size(), 1u) << value.substr(0, 40);
    const Json& row = run["results"][0]["rows"][0];
    // The failure text is cut to 40 characters, since one of the values is 100001 bytes long.
    EXPECT_EQ(row[0], value) << value.substr(0, 40);
    EXPECT_EQ(row[2], 1);
  }
  // The audit record keeps the statement with its :a placeholder and the value apart from it.
  // Although :a occurs twice in the text, it is recorded as one parameter.
  for (const AuditEntry& entry : audit->settled_entries()) {
    EXPECT_EQ(entry.event.sql, statement);
    ASSERT_EQ(entry.event.params.size(), 1u);
  }
  EXPECT_EQ(answer(call("list_functions", {{"id", "lite"}})), "[]");
}

// The object's kind is checked before the engine's abilities: on SQLite a view is refused for
// being a view, while a function gets as far as the refusal for an engine without routines.
TEST_F(RoutinesOnSqlite, SignatureRefusesWhatCannotBeCalled) {
  struct Case {
    std::string id;
    std::string kind;
    std::string expected;
  };
  const Case cases[] = {
      {"lite", "view", "error: only functions and procedures can be executed (this is a view)"},
      {"lite", "materializedView",
       "error: only functions and procedures can be executed (this is a materialized view)"},
      {"lite", "function", "error: this engine has no stored routines"},
      {"lite", "procedure", "error: this engine has no stored routines"},
      {"kv", "function", "error: not a SQL connection"},
      {"nobody", "function", "error: unknown connection"},
  };
  for (const Case& test : cases) {
    const Json object = db_object(std::nullopt, "f", test.kind);
    EXPECT_EQ(answer(call("routine_signature", {{"id", test.id}, {"object", object}})), test.expected) << test.kind;
  }
}

// Having no routines is not an error for these two commands. Redis gets the same empty answers as
// SQLite here, although routine_signature refuses it.
TEST_F(RoutinesOnSqlite, FunctionListsAreEmptyWithoutRoutines) {
  for (const std::string id : {"lite", "kv"}) {
    EXPECT_EQ(answer(call("list_functions", {{"id", id}})), "[]") << id;
    // The expected text is the JSON form of an empty string, which is two quote characters.
    EXPECT_EQ(answer(call("function_definition", {{"id", id}, {"name", "f"}})), "\"\"") << id;
  }
  // The connection lite answered just above and only the third argument differs, so the id alone
  // does not decide whether a caller counts as connected.
  EXPECT_EQ(answer(call("list_functions", {{"id", "lite"}}, "other")), "error: not connected");
}

}  // namespace
}  // namespace pelmar::code_objects_test
