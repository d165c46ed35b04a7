// The compare and its sync on the test PostgreSQL and MariaDB, on one
// engine and across engines (MariaDB against SQLite too): 25,000 equal rows
// settle by digests; the differences become a sync that makes the target
// equal; a text key ordered differently by two collations still matches; a
// row changed after the compare stops the sync with nothing committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/test_support.hpp"
#include "datasync/compare_commands.hpp"
#include "datasync/copy_commands.hpp"
#include "datasync/datasync_test_support.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "jobs/job_registry.hpp"
#include "registry/connection_registry.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using datasync_test::message;

using Json = nlohmann::json;

struct PairCase {
  friend void PrintTo(const PairCase& param, std::ostream* out) { *out << param.name; }
  const char* name;
  Engine source;
  Engine target;
};

const char* port_variable(Engine engine) {
  return engine == Engine::postgres ? "PELMAR_PG_PORT" : engine == Engine::mysql ? "PELMAR_MY_PORT" : nullptr;
}

std::vector<std::string> table_statements(Engine engine) {
  switch (engine) {
    case Engine::postgres:
      return {
          "CREATE TABLE t (id int PRIMARY KEY, note text, amount numeric(10,2), at timestamp, doc jsonb, flag "
          "boolean)",
          "INSERT INTO t SELECT g, 'row ' || g, g * 1.5, timestamp '2024-05-01 10:00:00' + g * interval '1 "
          "second', jsonb_build_object('b', g, 'a', 'x'), g % 2 = 0 FROM generate_series(1, 25000) g",
          "CREATE TABLE k (name varchar(10) COLLATE \"C\" PRIMARY KEY, v int)",
          "INSERT INTO k VALUES ('a', 1), ('B', 2), ('c', 3), ('D', 4), ('e', 5)",
          "CREATE TABLE v (id int PRIMARY KEY, b bytea, u numeric(20,0), d numeric(12,4), j jsonb, s text)",
          "INSERT INTO v VALUES (1, '\\x00ff10', 18446744073709551615, 12345678.1234, '{\"b\": [1, 2], \"a\": "
          "null}', 'żółw 🐢'), (2, NULL, 0, -0.5, '[]', NULL)"};
    case Engine::mysql:
      return {
          "CREATE TABLE t (id int PRIMARY KEY, note text, amount decimal(10,2), at datetime(3), doc json, flag "
          "boolean)",
          "INSERT INTO t SELECT seq, CONCAT('row ', seq), seq * 1.5, TIMESTAMP '2024-05-01 10:00:00' + INTERVAL "
          "seq SECOND, JSON_OBJECT('b', seq, 'a', 'x'), seq % 2 = 0 FROM seq_1_to_25000",
          "CREATE TABLE k (name varchar(10) COLLATE utf8mb4_general_ci PRIMARY KEY, v int)",
          "INSERT INTO k VALUES ('a', 1), ('B', 2), ('c', 3), ('D', 4), ('e', 5)",
          "CREATE TABLE v (id int PRIMARY KEY, b blob, u bigint unsigned, d decimal(12,4), j json, s text)",
          "INSERT INTO v VALUES (1, x'00ff10', 18446744073709551615, 12345678.1234, '{\"b\": [1, 2], \"a\": "
          "null}', 'żółw 🐢'), (2, NULL, 0, -0.5, '[]', NULL)"};
    default:
      return {"CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, amount NUMERIC, at TEXT, doc TEXT, flag BOOLEAN)",
              "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 25000) INSERT INTO t SELECT "
              "g, 'row ' || g, g * 1.5, datetime('2024-05-01 10:00:00', '+' || g || ' seconds'), json_object('b', "
              "g, 'a', 'x'), g % 2 = 0 FROM s",
              "CREATE TABLE k (name TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)",
              "INSERT INTO k VALUES ('a', 1), ('B', 2), ('c', 3), ('D', 4), ('e', 5)"};
  }
}

class CompareAcrossServers : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    for (const Engine engine : {GetParam().source, GetParam().target}) {
      if (const char* port = port_variable(engine)) PELMAR_REQUIRE_SERVICE(port);
    }
    auto source = open_side(GetParam().source, "src");
    auto target = open_side(GetParam().target, "dst");
    ASSERT_TRUE(source && target);
    source_ = source.get();
    target_ = target.get();
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(source)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(target)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    app.states().manage(std::make_shared<JobRegistry>());
    app.states().manage<AuditLog>(audit);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    ASSERT_TRUE(
        save_connections_file(store->connections_file(), {conn_io_test::profile("src", "Source", GetParam().source),
                                                          conn_io_test::profile("dst", "Target", GetParam().target)}));
  }

  void TearDown() override {
    for (auto& [engine, name] : databases_) {
      auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
      if (admin) (void)(*admin)->execute(drop_database(engine, name));
    }
  }

  static Result<std::unique_ptr<SqlDriver>> connect(Engine engine, const std::string& database) {
    return engine == Engine::postgres ? connect_postgres(test::service_connect_params(engine, database))
                                      : connect_mysql(test::service_connect_params(engine, database));
  }
  static std::string drop_database(Engine engine, const std::string& name) {
    return "DROP DATABASE IF EXISTS " + name + (engine == Engine::postgres ? " WITH (FORCE)" : "");
  }

  std::unique_ptr<SqlDriver> open_side(Engine engine, const std::string& side) {
    std::unique_ptr<SqlDriver> driver;
    if (engine == Engine::sqlite) {
      ConnectParams params;
      params.engine = Engine::sqlite;
      params.database = (folder.path() / (side + ".db")).string();
      conn_io_test::write_file(params.database, "");
      auto connected = connect_sqlite(params);
      EXPECT_TRUE(connected) << connected.error().message;
      if (!connected) return nullptr;
      driver = std::move(*connected);
    } else {
      const std::string name = "pelmar_cmp_" + side + "_" + std::to_string(::getpid());
      auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
      EXPECT_TRUE(admin) << admin.error().message;
      if (!admin) return nullptr;
      (void)(*admin)->execute(drop_database(engine, name));
      EXPECT_TRUE(
          (*admin)->execute("CREATE DATABASE " + name + (engine == Engine::mysql ? " CHARACTER SET utf8mb4" : "")));
      databases_.emplace_back(engine, name);
      auto connected = connect(engine, name);
      EXPECT_TRUE(connected) << connected.error().message;
      if (!connected) return nullptr;
      driver = std::move(*connected);
    }
    std::vector<std::string> statements = table_statements(engine);
    statements.emplace_back("CREATE TABLE e (id int PRIMARY KEY, v varchar(10))");
    for (const std::string& statement : statements) {
      auto ran = driver->execute(statement);
      EXPECT_TRUE(ran) << statement << ": " << (ran ? "" : ran.error().message);
    }
    return driver;
  }

  Json compare(const std::string& job, const std::string& table, Json options = Json::object(),
               const std::string& target_table = "") {
    const Json request = {{"sourceId", "src"},
                          {"sourceTable", {{"name", table}, {"kind", "table"}}},
                          {"targetId", "dst"},
                          {"targetTable", {{"name", target_table.empty() ? table : target_table}, {"kind", "table"}}},
                          {"options", options}};
    const Reply reply = app.call("compare_data", Json{{"jobId", job}, {"request", request}}.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return Json::parse(reply.json);
  }
  Reply apply(const std::string& job) {
    return app.call("compare_apply", Json{{"jobId", job}, {"confirmProduction", false}}.dump());
  }
  static std::uint64_t differences(const Json& result) {
    return result["onlyInSource"].get<std::uint64_t>() + result["onlyInTarget"].get<std::uint64_t>() +
           result["different"].get<std::uint64_t>();
  }
  void change_target() {
    for (const std::string& statement :
         {std::string("UPDATE t SET note = NULL WHERE id = 1"), std::string("DELETE FROM t WHERE id = 2"),
          std::string("UPDATE t SET flag = NOT flag WHERE id = 3"), std::string("UPDATE t SET amount = 7 WHERE id = 4"),
          std::string("INSERT INTO t (id, note) VALUES (30000, 'only in target')")}) {
      ASSERT_TRUE(target_->execute(statement)) << statement;
    }
  }

  conn_io_test::TestFolder folder;
  std::vector<std::pair<Engine, std::string>> databases_;
  SqlDriver* source_ = nullptr;
  SqlDriver* target_ = nullptr;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<CompareResults> results = std::make_shared<CompareResults>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  static std::vector<CommandSpec> all_commands() {
    std::vector<CommandSpec> table = compare_commands();
    for (CommandSpec& spec : copy_commands()) table.push_back(std::move(spec));
    return table;
  }
  TestApp app{all_commands()};
};

TEST_P(CompareAcrossServers, EqualRowsThenDifferencesThenOneSyncMakesThemEqual) {
  const Json equal = compare("c1", "t");
  EXPECT_EQ(equal["chunks"], 3);
  EXPECT_EQ(equal["chunksMatched"], 3) << equal["differentRows"].dump();
  EXPECT_EQ(differences(equal), 0U);

  change_target();
  const Json changed = compare("c2", "t");
  EXPECT_EQ(changed["onlyInSource"], 1);
  EXPECT_EQ(changed["onlyInTarget"], 1);
  EXPECT_EQ(changed["different"], 3) << changed["differentRows"].dump();
  const Reply applied = apply("c2");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", 3}, {"inserted", 1}, {"deleted", 1}}));
  EXPECT_EQ(differences(compare("c3", "t")), 0U);
  EXPECT_EQ(apply("c2").outcome, Reply::Outcome::rejected);
}

TEST_P(CompareAcrossServers, EmptyTablesCompareEqual) {
  const Json result = compare("e1", "e");
  EXPECT_EQ(result["chunks"], 0);
  EXPECT_EQ(differences(result), 0U);
  EXPECT_TRUE(result["script"].is_null());
  EXPECT_EQ(result["warnings"], Json::array());
}

TEST_P(CompareAcrossServers, TextKeysUnderTwoCollationsMatchThroughThePendingRows) {
  const Json result = compare("k1", "k", {{"chunkRows", 1}});
  EXPECT_EQ(result["sourceRead"], 5);
  EXPECT_EQ(differences(result), 0U) << result.dump();
}

TEST_P(CompareAcrossServers, ARowChangedAfterTheCompareStopsTheSync) {
  change_target();
  const Json changed = compare("c1", "t");
  ASSERT_FALSE(changed["script"].is_null());
  ASSERT_TRUE(target_->execute("UPDATE t SET amount = 8 WHERE id = 4"));
  const Reply conflict = apply("c1");
  ASSERT_EQ(conflict.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(Json::parse(conflict.json)["kind"], "conflictOnCommit") << conflict.json;
  const Json after = compare("c2", "t");
  EXPECT_EQ(differences(after), differences(changed)) << "nothing committed";
  EXPECT_EQ(results->size(), 2U) << "the first sync is still there";
}

// The source's session killed by the server while the compare reads it: the
// job ends with the server's error, keeps no sync, and the next compare
// runs on a fresh session.
TEST_P(CompareAcrossServers, ASessionKilledMidCompareEndsTheJobWithItsError) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres) {
    GTEST_SKIP() << "one PostgreSQL pair is enough";
  }
  for (SqlDriver* side : {source_, target_}) {
    ASSERT_TRUE(
        side->execute("CREATE TABLE big AS SELECT g AS id, md5(g::text) AS label FROM "
                      "generate_series(1, 400000) g"));
    ASSERT_TRUE(side->execute("ALTER TABLE big ADD PRIMARY KEY (id)"));
  }
  auto admin = connect(Engine::postgres, "postgres");
  ASSERT_TRUE(admin) << admin.error().message;
  auto killer = (*admin)->open_session();
  ASSERT_TRUE(killer) << killer.error().message;
  // The read statement, not the counts, is what gets killed.
  const std::string kill = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                           databases_.front().second +
                           "' AND query LIKE 'SELECT %ORDER BY%' AND pid <> pg_backend_pid()";
  // Whether the kill lands before the read ends is up to the scheduler: a kill after it fails only the compare's
  // closing rollback, which the compare rightly shrugs off. Such an attempt is run again.
  Reply reply;
  bool killed_mid_read = false;
  for (int attempt = 1; attempt <= 5 && !killed_mid_read; ++attempt) {
    std::atomic<bool> done = false;
    std::thread compare_thread([&] {
      reply = app.call("compare_data", Json{{"jobId", "killed" + std::to_string(attempt)},
                                            {"request",
                                             {{"sourceId", "src"},
                                              {"sourceTable", {{"name", "big"}, {"kind", "table"}}},
                                              {"targetId", "dst"},
                                              {"targetTable", {{"name", "big"}, {"kind", "table"}}},
                                              {"options", {{"chunkRows", 100}}}}}}
                                           .dump());
      done = true;
    });
    bool killed = false;
    while (!done && !killed) {
      auto page = collect_results(**killer, kill);
      killed = page && !page->rows.empty();
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    compare_thread.join();
    killed_mid_read = killed && reply.outcome == Reply::Outcome::rejected;
  }
  ASSERT_TRUE(killed_mid_read) << "no attempt was killed while it read: " << reply.json;
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
  EXPECT_EQ(Json::parse(reply.json)["kind"], "connectionFailed") << reply.json;
  // libpq's words, with or without the server's own notice before them.
  EXPECT_THAT(Json::parse(reply.json)["message"].get<std::string>(),
              ::testing::AnyOf(::testing::HasSubstr("terminating connection due to administrator command"),
                               ::testing::HasSubstr("server closed the connection unexpectedly")))
      << reply.json;
  EXPECT_EQ(results->size(), 0U) << "no sync kept from a failed compare";
  EXPECT_EQ(differences(compare("after", "big", {{"chunkRows", 10000}})), 0U);
}

// Copied into a new table with the plan's types, then compared with the
// table it came from: equal.
TEST_P(CompareAcrossServers, CopyIntoANewTableComparesEqual) {
  if (GetParam().target == Engine::sqlite) GTEST_SKIP() << "SQLite has no unsigned 64-bit column";
  for (const std::string table : {"v", "t"}) {
    const Json source = {{"kind", "table"}, {"table", {{"name", table}, {"kind", "table"}}}};
    const Reply planned =
        app.call("copy_plan", Json{{"sourceId", "src"}, {"source", source}, {"targetId", "dst"}}.dump());
    ASSERT_EQ(planned.outcome, Reply::Outcome::resolved) << planned.json;
    const Json plan = Json::parse(planned.json);
    const Json request = datasync_test::new_table_request(plan, source, table + "_copy");
    const Reply copied = app.call("copy_start", Json{{"jobId", "copy_" + table},
                                                     {"sourceId", "src"},
                                                     {"targetId", "dst"},
                                                     {"request", request},
                                                     {"confirmProduction", false}}
                                                    .dump());
    ASSERT_EQ(copied.outcome, Reply::Outcome::resolved) << copied.json << "\n" << plan.dump();
    const Json result = compare("c_" + table, table, Json::object(), table + "_copy");
    EXPECT_EQ(differences(result), 0U) << result.dump();
    EXPECT_EQ(result["targetRows"], result["sourceRows"]);
  }
}

// Into an existing PostgreSQL table: where every column has the same
// built-in type the source's binary rows pass as they are; where one differs
// (int into bigint, text into varchar), whose binary forms differ, the rows
// take the loader's way, which a binary pass would fail. Either way the
// values arrive, or a refused row leaves the table as it was.
TEST_P(CompareAcrossServers, CopyIntoAnExistingPostgresTable) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres)
    GTEST_SKIP() << "binary rows pass between PostgreSQL servers only";
  ASSERT_TRUE(source_->execute("CREATE TABLE w (id int PRIMARY KEY, n int, s text, j jsonb)"));
  ASSERT_TRUE(source_->execute("INSERT INTO w VALUES (1, 10, E'a\\tb', '{\"a\": [1, 2]}'), (2, NULL, NULL, NULL)"));
  struct Case {
    const char* name;
    std::string_view columns;
    const char* mode;
    std::string_view error;  // empty: the copy succeeds
  };
  const std::vector<Case> cases = {
      {"same types", "id int PRIMARY KEY, n int, s text, j jsonb", "truncate", ""},
      {"other types", "id bigint PRIMARY KEY, n bigint, s varchar(20), j jsonb", "insert", ""},
      {"same types, a row refused", "id int PRIMARY KEY, n int, s text NOT NULL, j jsonb", "truncate",
       "Rows 2–2: null value in column \"s\""},
  };
  const std::string kept = "[[0,0,\"kept\",null]]";
  const std::string copied = "[[1,10,\"a\\tb\",{\"a\":[1,2]}],[2,null,null,null]]";
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.name);
    const std::string table = "w_into_" + std::to_string(index);
    ASSERT_TRUE(target_->execute("CREATE TABLE " + table + " (" + std::string(test.columns) + ")"));
    ASSERT_TRUE(target_->execute("INSERT INTO " + table + " VALUES (0, 0, 'kept', NULL)"));
    const Json request = {{"source", {{"kind", "table"}, {"table", {{"name", "w"}, {"kind", "table"}}}}},
                          {"table", {{"name", table}, {"kind", "table"}}},
                          {"mapping", Json::array({{{"source", 0}, {"target", "id"}},
                                                   {{"source", 1}, {"target", "n"}},
                                                   {{"source", 2}, {"target", "s"}},
                                                   {{"source", 3}, {"target", "j"}}})},
                          {"mode", test.mode}};
    const Reply reply = app.call("copy_start", Json{{"jobId", "into_" + std::to_string(index)},
                                                    {"sourceId", "src"},
                                                    {"targetId", "dst"},
                                                    {"request", request},
                                                    {"confirmProduction", false}}
                                                   .dump());
    if (test.error.empty()) {
      ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    } else {
      ASSERT_NE(reply.outcome, Reply::Outcome::resolved);
      EXPECT_THAT(message(reply), ::testing::HasSubstr(std::string(test.error)));
    }
    auto session = target_->open_session();
    ASSERT_TRUE(session);
    auto page = collect_results(**session, "SELECT id, n, s, j FROM " + table + " ORDER BY id");
    ASSERT_TRUE(page) << page.error().message;
    const std::string rows = Json(page->rows).dump();
    if (!test.error.empty()) {
      EXPECT_EQ(rows, kept);
    } else if (std::string_view(test.mode) == "truncate") {
      EXPECT_EQ(rows, copied);
    } else {
      EXPECT_EQ(rows, kept.substr(0, kept.size() - 1) + "," + copied.substr(1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompareAcrossServers,
                         ::testing::Values(PairCase{"PostgreSQL", Engine::postgres, Engine::postgres},
                                           PairCase{"MariaDB", Engine::mysql, Engine::mysql},
                                           PairCase{"PostgreSQLToMariaDB", Engine::postgres, Engine::mysql},
                                           PairCase{"MariaDBToPostgreSQL", Engine::mysql, Engine::postgres},
                                           PairCase{"MariaDBToSQLite", Engine::mysql, Engine::sqlite}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmar
