// The whole road on the test PostgreSQL and MariaDB: compare two databases
// of this process's own, apply the migration (then the source and target
// match), apply its down script (then the first plan comes back), and a
// failing step: PostgreSQL leaves the target as it was, MariaDB names the
// steps it had committed; the driver's error fields survive. On SQL Server
// the TDS test server's log shows the framing of the run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_verify.hpp"
#include "commands/test_support.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "migrate/diff_commands.hpp"
#include "migrate/risk_preview.hpp"
#include "read_tx/read_only_tx.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

struct EngineCase {
  friend void PrintTo(const EngineCase& param, std::ostream* out) { *out << param.port_variable; }
  Engine engine;
  const char* port_variable;
  const char* admin_database;
  std::vector<std::string> source;  // the target starts with its first table only
  std::string duplicate_error_code;
};

Result<std::unique_ptr<SqlDriver>> connect(Engine engine, const std::string& database) {
  const ConnectParams params = test::service_connect_params(engine, database);
  return engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
}

class DiffApplyOnServers : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE(GetParam().port_variable);
    auto admin = connect(GetParam().engine, GetParam().admin_database);
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    for (const std::string& side : {source_, target_}) {
      (void)admin_->execute(drop_database(side));
      ASSERT_TRUE(admin_->execute("CREATE DATABASE " + side));
    }
    auto source = connect(GetParam().engine, source_);
    auto target = connect(GetParam().engine, target_);
    ASSERT_TRUE(source && target);
    for (const std::string& statement : GetParam().source) ASSERT_TRUE((*source)->execute(statement)) << statement;
    ASSERT_TRUE((*target)->execute(GetParam().source.front()));
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(*source)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(*target)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    app.states().manage<AuditLog>(audit);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    ASSERT_TRUE(
        save_connections_file(store->connections_file(), {conn_io_test::profile("dst", "Target", GetParam().engine)}));
  }

  void TearDown() override {
    if (!admin_) return;
    for (const std::string& side : {source_, target_}) (void)admin_->execute(drop_database(side));
  }

  std::string drop_database(const std::string& name) const {
    return "DROP DATABASE IF EXISTS " + name + (GetParam().engine == Engine::postgres ? " WITH (FORCE)" : "");
  }

  Json call(std::string_view name, const Json& arguments) {
    const Reply reply = app.call(name, arguments.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << name << ": " << reply.json;
    return Json::parse(reply.json);
  }
  Json compare() {
    return call("diff_schema", {{"source", {{"kind", "connection"}, {"id", "src"}}},
                                {"target", {{"kind", "connection"}, {"id", "dst"}}},
                                {"includeDrops", false}});
  }
  static std::vector<std::string> summaries(const Json& plan) { return plan["summary"]; }

  std::string source_ = "pelmar_mig_src_" + std::to_string(::getpid());
  std::string target_ = "pelmar_mig_dst_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  TestApp app{migrate_commands()};
};

TEST_P(DiffApplyOnServers, MigrationThenDownScriptRoundTrip) {
  const Json first = compare();
  ASSERT_FALSE(first["items"].empty());
  const Json script = call("diff_script", {{"diffId", first["diffId"]}, {"selected", nullptr}});
  ASSERT_TRUE(script["refused"].is_null()) << script["refused"];
  ASSERT_TRUE(script["applyToken"].is_string()) << script.dump(2);
  const Json applied = call("diff_apply", {{"token", script["applyToken"]}, {"confirmProduction", false}});
  EXPECT_EQ(applied["statements"], script["statements"]);
  EXPECT_EQ(applied["transactional"], GetParam().engine != Engine::mysql);
  EXPECT_EQ(compare()["items"], Json::array());

  ASSERT_TRUE(script["downToken"].is_string());
  (void)call("diff_apply", {{"token", script["downToken"]}, {"confirmProduction", false}});
  EXPECT_EQ(summaries(compare()), summaries(first));
  const auto entries = audit->settled_entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].outcome, AuditOutcome::ok);
  EXPECT_NE(entries[1].event.detail->find("schema diff down script: "), std::string::npos);
}

TEST_P(DiffApplyOnServers, FailingStepRollsBackOrNamesTheCommittedSteps) {
  const Json before = compare();
  const std::vector<CheckedStatement> steps = {{"CREATE TABLE made_1 (id int);", false},
                                               {"CREATE TABLE made_2 (id int);", false},
                                               {"CREATE TABLE made_1 (id int);", false}};
  const SqlEngine engine = GetParam().engine == Engine::postgres ? SqlEngine::postgres : SqlEngine::mysql;
  const std::string token =
      *issue_apply_token(*results, "main", KeptDiff{{}, "dst", engine}, steps, ApplyDirection::migration);
  const Reply failed = app.call("diff_apply", Json{{"token", token}}.dump());
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  const Json error = Json::parse(failed.json);
  const std::string message = error["message"];
  EXPECT_EQ(error["db"]["code"], GetParam().duplicate_error_code) << error.dump();
  if (GetParam().engine == Engine::postgres) {
    EXPECT_TRUE(message.starts_with("Step 3 of 3 failed — everything was rolled back, nothing changed: ")) << message;
    EXPECT_EQ(summaries(compare()), summaries(before));
  } else {
    EXPECT_TRUE(message.starts_with("Step 3 of 3 failed; MySQL had already committed the 2 step(s) before it: "))
        << message;
    EXPECT_EQ(compare()["items"].size(), before["items"].size() + 2);  // made_1 and made_2 stayed
  }
  EXPECT_EQ(audit->settled_entries().at(0).outcome, AuditOutcome::error);
}

// The apply's session killed while it waits on a lock: a clear error, and
// the target as it was.
TEST_P(DiffApplyOnServers, SessionKilledMidApplyLeavesTheTargetUnchanged) {
  if (GetParam().engine != Engine::postgres) GTEST_SKIP() << "pg_terminate_backend is PostgreSQL's";
  const Json before = compare();
  auto locker = connect(Engine::postgres, target_);
  ASSERT_TRUE(locker);
  auto session = (*locker)->open_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(run_for_effect(**session, "BEGIN"));
  ASSERT_TRUE(run_for_effect(**session, "LOCK TABLE parent IN ACCESS EXCLUSIVE MODE"));
  const std::string token =
      *issue_apply_token(*results, "main", KeptDiff{{}, "dst", SqlEngine::postgres},
                         std::vector<CheckedStatement>{{"CREATE TABLE made_1 (id int);", false},
                                                       {"ALTER TABLE parent ADD COLUMN extra int;", false}},
                         ApplyDirection::migration);
  auto applying = std::async(std::launch::async, [&] { return app.call("diff_apply", Json{{"token", token}}.dump()); });
  auto killer = admin_->open_session();
  ASSERT_TRUE(killer);
  std::optional<std::string> killed;
  for (int attempt = 0; attempt < 500 && !(killed && *killed == "true"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto value = read_one_value(**killer, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                              target_ + "' AND query LIKE 'ALTER TABLE parent%'");
    if (value) killed = *value;
  }
  (void)run_for_effect(**session, "ROLLBACK");
  const Reply failed = applying.get();
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected) << failed.json;
  const std::string message = Json::parse(failed.json)["message"];
  EXPECT_TRUE(message.starts_with("Step 2 of 2 failed — everything was rolled back, nothing changed: ")) << message;
  EXPECT_EQ(summaries(compare()), summaries(before));
}

// What the audit log holds when a MariaDB migration dies after its third
// statement: held there on a lock, the run's start and its three committed
// steps are on the chain, and verification says it did not finish.
TEST_P(DiffApplyOnServers, AMigrationCutShortShowsItsStartAndItsSteps) {
  if (GetParam().engine != Engine::mysql) GTEST_SKIP() << "only MariaDB keeps the steps before a kill";
  auto chained = audit::open_audit_log(folder.path());
  TestApp audited{migrate_commands()};
  audited.states().manage(store);
  audited.states().manage(registry);
  audited.states().manage(results);
  audited.states().manage<AuditLog>(chained);
  auto locker = connect(Engine::mysql, target_);
  ASSERT_TRUE(locker);
  auto session = (*locker)->open_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(run_for_effect(**session, "BEGIN"));
  ASSERT_TRUE(run_for_effect(**session, "SELECT * FROM parent FOR UPDATE"));
  const std::vector<CheckedStatement> steps = {{"CREATE TABLE made_1 (id int);", false},
                                               {"CREATE TABLE made_2 (id int);", false},
                                               {"CREATE TABLE made_3 (id int);", false},
                                               {"ALTER TABLE parent ADD COLUMN extra int;", false}};
  const std::string token =
      *issue_apply_token(*results, "main", KeptDiff{{}, "dst", SqlEngine::mysql}, steps, ApplyDirection::migration);
  auto applying = std::async(std::launch::async, [&] {
    return audited.call("diff_apply", Json{{"token", token}}.dump());
  });
  const auto audit_folder = folder.path() / "audit";
  std::vector<audit::Record> records;
  for (int attempt = 0; attempt < 1000 && records.size() < 4; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto read = audit::read_audit_records(audit_folder, std::nullopt, [](const audit::Record&) { return true; });
    if (read) records = std::move(*read);
  }
  auto report = audit::verify_audit_chain(audit_folder);
  (void)run_for_effect(**session, "ROLLBACK");
  ASSERT_EQ(applying.get().outcome, Reply::Outcome::resolved);

  ASSERT_EQ(records.size(), 4u);  // newest first
  EXPECT_EQ(records[3].outcome, AuditOutcome::started);
  EXPECT_EQ(records[3].detail, "schema diff migration: 4 statement(s), not transactional");
  for (std::size_t step = 1; step <= 3; ++step) {
    const audit::Record& record = records[3 - step];
    EXPECT_EQ(record.sql, fmt::format("CREATE TABLE made_{} (id int);", step));
    EXPECT_EQ(record.detail, fmt::format("a step of record 1: step {} of 4 ran", step));
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(report->unfinished, std::vector<std::uint64_t>{1});
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_TRUE(report->problems[0].find("diff_apply on Target did not finish") != std::string::npos)
      << report->problems[0];

  auto after = audit::verify_audit_chain(audit_folder);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok) << after->problems.front();
}

TEST_P(DiffApplyOnServers, PreviewCountsSeededRowsAndStopsALongCheckOnTheServer) {
  auto seeder = connect(GetParam().engine, target_);
  ASSERT_TRUE(seeder);
  ASSERT_TRUE((*seeder)->execute("INSERT INTO parent (id) VALUES (1), (2), (3), (4)"));
  PlanItem item;
  item.id = "alter:parent";
  item.summary = "parent: add a check";
  item.risks = {PlanRisk{"rows that break it", "SELECT count(*) FROM parent WHERE id > 1", "row(s)"}};
  const SqlEngine engine = GetParam().engine == Engine::postgres ? SqlEngine::postgres : SqlEngine::mysql;
  const std::string diff_id = keep_schema_diff(*results, "main", KeptDiff{{item}, "dst", engine});
  const Json previewed = call("diff_preview_risks", {{"diffId", diff_id}, {"selected", {"alter:parent"}}});
  EXPECT_EQ(previewed["risks"][0]["count"], 3) << previewed.dump();
  if (GetParam().engine != Engine::postgres) return;

  const std::string long_check = "SELECT count(*) FROM generate_series(1, 100000000000) AS g";
  item.risks = {PlanRisk{"slow", long_check, "row(s)"}};
  const RiskPreviewReply slow =
      preview_risks(app.app().runtime(), seeder->get(), engine, {item}, {"alter:parent"}, std::chrono::seconds(1));
  ASSERT_EQ(slow.risks.size(), 1U);
  EXPECT_EQ(slow.risks[0].error, std::optional<std::string>("the query took longer than 1 seconds and was cancelled — "
                                                            "narrow it down (WHERE, LIMIT, aggregate)"));
  auto watcher = admin_->open_session();
  ASSERT_TRUE(watcher);
  std::optional<std::string> running;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto value = read_one_value(
        **watcher, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT count(*) FROM generate_series%'");
    if (value) running = *value;
    if (running == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running, std::optional<std::string>("0"));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DiffApplyOnServers,
    ::testing::Values(
        EngineCase{
            Engine::postgres,
            "PELMAR_PG_PORT",
            "postgres",
            {"CREATE TABLE parent (id int PRIMARY KEY)", "ALTER TABLE parent ADD COLUMN name text NOT NULL DEFAULT ''",
             "CREATE TABLE child (id int PRIMARY KEY, parent_id int REFERENCES parent (id))",
             "CREATE INDEX child_parent ON child (parent_id)"},
            "42P07"},
        EngineCase{Engine::mysql,
                   "PELMAR_MY_PORT",
                   "",
                   {"CREATE TABLE parent (id int PRIMARY KEY)",
                    "ALTER TABLE parent ADD COLUMN name varchar(40) NOT NULL DEFAULT ''",
                    "CREATE TABLE child (id int PRIMARY KEY, parent_id int, CONSTRAINT child_parent_fk FOREIGN KEY "
                    "(parent_id) REFERENCES parent (id))",
                    "CREATE INDEX child_parent ON child (parent_id)"},
                   "42S01"}),
    [](const auto& info) { return info.param.engine == Engine::postgres ? "PostgreSQL" : "MariaDB"; });

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// The batches the TDS test server logged on the connection that sent
// `marker`, in order, from the run's first (the session's own reads before
// it are the driver's).
std::vector<std::string> batches_around(std::string_view marker) {
  std::vector<nlohmann::json> batches;
  for (nlohmann::json& entry : test::tds_logged_requests()) {
    if (entry.value("kind", "") == "batch") batches.push_back(std::move(entry));
  }
  const auto sent =
      std::find_if(batches.begin(), batches.end(), [&](const auto& entry) { return entry["sql"] == marker; });
  if (sent == batches.end()) return {};
  std::vector<std::string> texts;
  for (const auto& entry : batches) {
    if (entry["connection"] == (*sent)["connection"]) texts.push_back(entry["sql"]);
  }
  texts.erase(texts.begin(), std::find(texts.begin(), texts.end(), "SET XACT_ABORT ON"));
  return texts;
}

// The background ROLLBACK comes after the reply.
std::vector<std::string> settled_batches(std::string_view marker, std::size_t count) {
  std::vector<std::string> texts;
  for (int attempt = 0; attempt < 400 && texts.size() < count; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    texts = batches_around(marker);
  }
  return texts;
}

class DiffApplyOnSqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto driver = connect_mssql(test::tds_params());
    ASSERT_TRUE(driver) << driver.error().message;
    registry->insert_live_connection(scoped_key_for_owner("main", "ms"), LiveConnection(std::move(*driver)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    ASSERT_TRUE(save_connections_file(store->connections_file(), {conn_io_test::profile("ms", "SQL", Engine::mssql)}));
  }

  Reply apply(std::vector<std::string> statements) {
    std::vector<CheckedStatement> checked;
    for (std::string& text : statements) checked.push_back({std::move(text), false});
    const std::string token =
        *issue_apply_token(*results, "main", KeptDiff{{}, "ms", SqlEngine::mssql}, checked, ApplyDirection::migration);
    return app.call("diff_apply", nlohmann::json{{"token", token}}.dump());
  }

  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  TestApp app{migrate_commands()};
};

TEST_F(DiffApplyOnSqlServer, RunsInsideXactAbortAndATransaction) {
  const std::string create = "CREATE TABLE [dbo].[mig_a] ([id] int);";
  const std::string index = "CREATE INDEX [ix_mig_a] ON [dbo].[mig_a] ([id]);";
  const Reply applied = apply({create, index});
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json;
  EXPECT_EQ(nlohmann::json::parse(applied.json)["statements"], 2);
  EXPECT_EQ(settled_batches(create, 7),
            (std::vector<std::string>{"SET XACT_ABORT ON", "BEGIN TRANSACTION", create, index, "COMMIT TRANSACTION",
                                      "SET XACT_ABORT OFF", "ROLLBACK"}));
}

TEST_F(DiffApplyOnSqlServer, FailingStepRollsBack) {
  const std::string create = "CREATE TABLE [dbo].[mig_b] ([id] int);";
  const std::string taken = "CREATE TABLE [dbo].[mig_taken] ([id] int);";
  const Reply failed = apply({create, taken});
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  const nlohmann::json error = nlohmann::json::parse(failed.json);
  const std::string message = error["message"];
  EXPECT_TRUE(message.starts_with("Step 2 of 2 failed — everything was rolled back, nothing changed: ")) << message;
  EXPECT_NE(message.find("There is already an object named 'mig_taken' in the database."), std::string::npos);
  EXPECT_EQ(error["db"]["number"], 2714);
  EXPECT_EQ(settled_batches(create, 7),
            (std::vector<std::string>{"SET XACT_ABORT ON", "BEGIN TRANSACTION", create, taken, "ROLLBACK",
                                      "SET XACT_ABORT OFF", "ROLLBACK"}));
}

}  // namespace
}  // namespace pelmar
