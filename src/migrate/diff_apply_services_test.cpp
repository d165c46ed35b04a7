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
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit/audit_log.hpp"
#include "audit/audit_reader.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/audit_verify.hpp"
#include "commands/test_support.hpp"
#include "datamap/map_cache_test_support.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "migrate/diff_commands.hpp"
#include "migrate/risk_preview.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// One row of the parameterised suite. The port variable names the service the case needs and is
// also what gtest prints for the parameter.
struct EngineCase {
  friend void PrintTo(const EngineCase& param, std::ostream* out) { *out << param.port_variable; }
  Engine engine;
  const char* port_variable;
  const char* admin_database;
  std::vector<std::string> source;  // the target starts with its first table only
  // What the driver reports when CREATE TABLE meets a name already in use; it shows that the
  // server's own code survives the rewritten message.
  std::string duplicate_error_code;
};

// Anything but PostgreSQL goes to the MySQL driver, which also serves MariaDB, so this helper is
// not for SQL Server.
Result<std::unique_ptr<SqlDriver>> connect(Engine engine, const std::string& database) {
  const ConnectParams params = test::service_connect_params(engine, database);
  return engine == Engine::postgres ? connect_postgres(params) : connect_mysql(params);
}

// Two databases of this process's own, open as "src" and "dst" in the main window.
class MigrationSides : public ::testing::Test {
 protected:
  // Drops leftovers, creates both databases, fills them, then registers the two connections and
  // the managed states. An ASSERT here ends only this helper, so a test that calls it wraps the
  // call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void open_sides(Engine engine, const std::string& admin_database, const std::vector<std::string>& source,
                  const std::vector<std::string>& target) {
    // Set before the first drop_database call, which reads it to choose the syntax.
    engine_ = engine;
    auto admin = connect(engine, admin_database);
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    for (const std::string& side : {source_, target_}) {
      (void)admin_->execute(drop_database(side));
      ASSERT_TRUE(admin_->execute("CREATE DATABASE " + side));
    }
    auto from = connect(engine, source_);
    auto to = connect(engine, target_);
    ASSERT_TRUE(from && to);
    for (const std::string& statement : source) ASSERT_TRUE((*from)->execute(statement)) << statement;
    for (const std::string& statement : target) ASSERT_TRUE((*to)->execute(statement)) << statement;
    // The drivers move into the registry only after the setup statements, since from and to are
    // empty from here on.
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(*from)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(*to)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    app.states().manage<AuditLog>(audit);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    // Only the target needs a saved profile: the apply reads it for its write guard, while the
    // source is just compared.
    ASSERT_TRUE(save_connections_file(store->connections_file(), {conn_io_test::profile("dst", "Target", engine)}));
  }

  // A test skipped or stopped before the admin connection opened has nothing to drop. The drop
  // runs from the admin connection because PostgreSQL refuses to drop the database a session is
  // connected to.
  void TearDown() override {
    if (!admin_) return;
    for (const std::string& side : {source_, target_}) (void)admin_->execute(drop_database(side));
  }

  // PostgreSQL refuses to drop a database that still has sessions, and the registry still holds
  // drivers connected to both sides when TearDown runs. FORCE ends those sessions.
  std::string drop_database(const std::string& name) const {
    return "DROP DATABASE IF EXISTS " + name + (engine_ == Engine::postgres ? " WITH (FORCE)" : "");
  }

  // A rejected reply marks the test as failed but does not stop it, and the error's JSON is
  // returned to the caller. Tests that expect a rejection use app.call directly.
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
  // Lets two plans be compared by their readable lines alone, leaving out the diff id and the
  // other fields.
  static std::vector<std::string> summaries(const Json& plan) { return plan["summary"]; }

  // The default selection's script, past its final check.
  Json checked_script(const Json& plan) {
    Json script = call("diff_script", {{"diffId", plan["diffId"]}, {"selected", nullptr}});
    EXPECT_TRUE(script["refused"].is_null()) << script["refused"];
    EXPECT_TRUE(script["applyToken"].is_string()) << script.dump(2);
    return script;
  }

  // Compares, applies the default selection and compares again.
  Json migrate() {
    const Json first = compare();
    const Json script = checked_script(first);
    // Without a token there is nothing to apply, so the first plan goes back and the caller's
    // check for an empty plan fails on its items.
    if (!script["applyToken"].is_string()) return first;
    (void)call("diff_apply", {{"token", script["applyToken"]}, {"confirmProduction", false}});
    return compare();
  }

  Engine engine_ = Engine::postgres;
  // The process id keeps test processes that run side by side on one server out of each other's
  // databases.
  std::string source_ = "pelmar_mig_src_" + std::to_string(::getpid());
  std::string target_ = "pelmar_mig_dst_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
  // Declared before store, which is built from its path: members are initialised in the order they
  // are declared.
  conn_io_test::TestFolder folder;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<DiffResults> results = std::make_shared<DiffResults>();
  // Keeps the settled entries in memory, so a test can read the outcome and detail of each apply.
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  TestApp app{migrate_commands()};
};

class DiffApplyOnServers : public MigrationSides, public ::testing::WithParamInterface<EngineCase> {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE(GetParam().port_variable);
    // The target gets just the first source statement, so the plan consists of what the remaining
    // statements add.
    open_sides(GetParam().engine, GetParam().admin_database, GetParam().source, {GetParam().source.front()});
  }
};

// Applies the plan, expects no difference, applies the down script and expects the first plan
// again. The checks in between cover the reply, the map cache and the audit entries.
TEST_P(DiffApplyOnServers, MigrationThenDownScriptRoundTrip) {
  const Json first = compare();
  // With an empty plan the round trip would prove nothing.
  ASSERT_FALSE(first["items"].empty());
  const Json script = checked_script(first);
  ASSERT_TRUE(script["applyToken"].is_string());
  auto maps = std::make_shared<MapCache>();
  app.states().manage(maps);
  // Planted under the target's key so that the apply has a map to drop; the check after the call
  // shows it is gone.
  datamap_testing::keep_empty_map(*maps, "main:dst");
  const Json applied = call("diff_apply", {{"token", script["applyToken"]}, {"confirmProduction", false}});
  EXPECT_FALSE(datamap_testing::keeps_map(*maps, "main:dst"));
  EXPECT_EQ(applied["statements"], script["statements"]);
  // MySQL is the one engine whose reply says the run was not transactional.
  EXPECT_EQ(applied["transactional"], GetParam().engine != Engine::mysql);
  EXPECT_EQ(compare()["items"], Json::array());

  ASSERT_TRUE(script["downToken"].is_string());
  (void)call("diff_apply", {{"token", script["downToken"]}, {"confirmProduction", false}});
  // Summaries are compared here, not whole plans, because a fresh compare may carry other ids.
  EXPECT_EQ(summaries(compare()), summaries(first));
  const auto entries = audit->settled_entries();
  // Two applies ran, so there are two entries, and the second belongs to the down script.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].outcome, AuditOutcome::ok);
  EXPECT_NE(entries[1].event.detail->find("schema diff down script: "), std::string::npos);
}

TEST_P(DiffApplyOnServers, FailingStepRollsBackOrNamesTheCommittedSteps) {
  const Json before = compare();
  // The third statement repeats the first, so the failure comes at step 3 on both engines, after
  // two statements that worked.
  const std::vector<CheckedStatement> steps = {{"CREATE TABLE made_1 (id int);", false},
                                               {"CREATE TABLE made_2 (id int);", false},
                                               {"CREATE TABLE made_1 (id int);", false}};
  const SqlEngine engine = GetParam().engine == Engine::postgres ? SqlEngine::postgres : SqlEngine::mysql;
  // Issued straight into the results, without a compare, so the test decides exactly which
  // statements run. The kept diff has no items; the apply takes its statements from the token.
  const std::string token =
      *issue_apply_token(*results, "main", KeptDiff{{}, "dst", engine}, steps, ApplyDirection::migration);
  // Leaves out confirmProduction, which the handler treats as not confirmed.
  const Reply failed = app.call("diff_apply", Json{{"token", token}}.dump());
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  const Json error = Json::parse(failed.json);
  const std::string message = error["message"];
  EXPECT_EQ(error["db"]["code"], GetParam().duplicate_error_code) << error.dump();
  if (GetParam().engine == Engine::postgres) {
    EXPECT_TRUE(message.starts_with("Step 3 of 3 failed — everything was rolled back, nothing changed: ")) << message;
    // With the same plan as before, neither made_1 nor made_2 can have stayed.
    EXPECT_EQ(summaries(compare()), summaries(before));
  } else {
    EXPECT_TRUE(message.starts_with("Step 3 of 3 failed; MySQL had already committed the 2 step(s) before it: "))
        << message;
    EXPECT_EQ(compare()["items"].size(), before["items"].size() + 2);  // made_1 and made_2 stayed
  }
  // A failed run still settles its audit entry, with the error outcome.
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
  // The lock lasts as long as this transaction, so the session must stay open until the ROLLBACK
  // further down.
  ASSERT_TRUE(run_for_effect(**session, "BEGIN"));
  // This mode conflicts with every other table lock, so the ALTER in step 2 has to wait while step
  // 1 goes through.
  ASSERT_TRUE(run_for_effect(**session, "LOCK TABLE parent IN ACCESS EXCLUSIVE MODE"));
  const std::string token =
      *issue_apply_token(*results, "main", KeptDiff{{}, "dst", SqlEngine::postgres},
                         std::vector<CheckedStatement>{{"CREATE TABLE made_1 (id int);", false},
                                                       {"ALTER TABLE parent ADD COLUMN extra int;", false}},
                         ApplyDirection::migration);
  // The call blocks on the lock, so it runs on a thread of its own. The lambda refers to locals of
  // this test, which must live until get() returns.
  auto applying = std::async(std::launch::async, [&] { return app.call("diff_apply", Json{{"token", token}}.dump()); });
  auto killer = admin_->open_session();
  ASSERT_TRUE(killer);
  std::optional<std::string> killed;
  // Tries up to 500 times with 10 ms between, about 5 seconds. Until the ALTER has reached the
  // server the query finds no row, so killed is not yet "true" and the loop goes on.
  for (int attempt = 0; attempt < 500 && !(killed && *killed == "true"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The pattern matches the start of the waiting ALTER. The locker's LOCK TABLE and this SELECT
    // itself begin differently, so neither is terminated.
    auto value = read_one_value(**killer, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                              target_ + "' AND query LIKE 'ALTER TABLE parent%'");
    if (value) killed = *value;
  }
  (void)run_for_effect(**session, "ROLLBACK");
  // Waits only after the locker has rolled back. Had no attempt hit the session, the ALTER could
  // then finish and this call would return instead of hanging.
  const Reply failed = applying.get();
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected) << failed.json;
  const std::string message = Json::parse(failed.json)["message"];
  EXPECT_TRUE(message.starts_with("Step 2 of 2 failed — everything was rolled back, nothing changed: ")) << message;
  // The server drops an open transaction when its session ends, so step 1 is undone even though
  // the client's own ROLLBACK had no live session to run on.
  EXPECT_EQ(summaries(compare()), summaries(before));
}

// What the audit log holds when a MariaDB migration dies after its third
// statement: held there on a lock, the run's start and its three committed
// steps are on the chain, and verification says it did not finish.
TEST_P(DiffApplyOnServers, AMigrationCutShortShowsItsStartAndItsSteps) {
  if (GetParam().engine != Engine::mysql) GTEST_SKIP() << "only MariaDB keeps the steps before a kill";
  // A real chained log on disk takes the place of the recording one, as this test reads the
  // records and verifies the chain.
  auto chained = audit::open_audit_log(folder.path(), audit::testing_support::keyed());
  // A second app, because the fixture's app already manages the recording log under AuditLog.
  // Store, registry and results are shared, so the token issued below is found.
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
  // The table has no rows to lock, but a transaction that has read it holds its metadata lock
  // until it ends, and ALTER TABLE waits for that.
  ASSERT_TRUE(run_for_effect(**session, "SELECT * FROM parent FOR UPDATE"));
  // The three CREATE statements touch other tables and commit; the fourth is the one held up.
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
  // Four records are the start and three steps. The wait is at most 1000 times 10 ms, about 10
  // seconds, plus the reads.
  for (int attempt = 0; attempt < 1000 && records.size() < 4; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto read = audit::read_audit_records(audit_folder, std::nullopt, [](const audit::Record&) { return true; });
    if (read) records = std::move(*read);
  }
  // Has to run before the locker rolls back: while the ALTER waits, the chain holds a start
  // without an end, just as after a killed run.
  auto report = audit::verify_audit_chain(audit_folder, std::nullopt, audit::testing_support::test_verify_key());
  (void)run_for_effect(**session, "ROLLBACK");
  // With the lock gone the held ALTER goes through, so this run ends well; the cut was only seen
  // from the log's side.
  ASSERT_EQ(applying.get().outcome, Reply::Outcome::resolved);

  ASSERT_EQ(records.size(), 4u);  // newest first
  EXPECT_EQ(records[3].outcome, AuditOutcome::started);
  EXPECT_EQ(records[3].detail, "schema diff migration: 4 statement(s), not transactional");
  for (std::size_t step = 1; step <= 3; ++step) {
    // Newest first means step 1 is at index 2, step 2 at index 1 and step 3 at index 0, with the
    // start at index 3.
    const audit::Record& record = records[3 - step];
    EXPECT_EQ(record.sql, fmt::format("CREATE TABLE made_{} (id int);", step));
    EXPECT_EQ(record.detail, fmt::format("a step of record 1: step {} of 4 ran", step));
  }
  ASSERT_TRUE(report);
  // The start was the first record written, so it has number 1, the number the step details refer
  // to.
  EXPECT_EQ(report->unfinished, std::vector<std::uint64_t>{1});
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_TRUE(report->problems[0].find("diff_apply on Target did not finish") != std::string::npos)
      << report->problems[0];

  // The finished run has closed its start record, so the same chain now verifies with no problem
  // left.
  auto after = audit::verify_audit_chain(audit_folder, std::nullopt, audit::testing_support::test_verify_key());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok) << after->problems.front();
}

// Checks the risk counts against real rows first, then that a check over its time limit is stopped
// on the server and not merely given up by the client.
TEST_P(DiffApplyOnServers, PreviewCountsSeededRowsAndStopsALongCheckOnTheServer) {
  auto seeder = connect(GetParam().engine, target_);
  ASSERT_TRUE(seeder);
  // Four rows with ids 1 to 4, of which 2, 3 and 4 match id > 1, hence the count of 3 below.
  ASSERT_TRUE((*seeder)->execute("INSERT INTO parent (id) VALUES (1), (2), (3), (4)"));
  PlanItem item;
  item.id = "alter:parent";
  item.summary = "parent: add a check";
  item.risks = {PlanRisk{"rows that break it", "SELECT count(*) FROM parent WHERE id > 1", "row(s)"}};
  const SqlEngine engine = GetParam().engine == Engine::postgres ? SqlEngine::postgres : SqlEngine::mysql;
  const std::string diff_id = keep_schema_diff(*results, "main", KeptDiff{{item}, "dst", engine});
  const Json previewed = call("diff_preview_risks", {{"diffId", diff_id}, {"selected", {"alter:parent"}}});
  EXPECT_EQ(previewed["risks"][0]["count"], 3) << previewed.dump();
  // The long check needs generate_series and pg_stat_activity, so the rest is for PostgreSQL.
  if (GetParam().engine != Engine::postgres) return;

  // Counting a hundred billion generated rows cannot end within the one-second limit.
  const std::string long_check = "SELECT count(*) FROM generate_series(1, 100000000000) AS g";
  item.risks = {PlanRisk{"slow", long_check, "row(s)"}};
  // Called directly, not through the command, so that the limit can be set to one second.
  const RiskPreviewReply slow =
      preview_risks(app.app().runtime(), seeder->get(), engine, {item}, {"alter:parent"}, std::chrono::seconds(1));
  ASSERT_EQ(slow.risks.size(), 1U);
  EXPECT_EQ(slow.risks[0].error, std::optional<std::string>("the query took longer than 1 seconds and was cancelled — "
                                                            "narrow it down (WHERE, LIMIT, aggregate)"));
  auto watcher = admin_->open_session();
  ASSERT_TRUE(watcher);
  std::optional<std::string> running;
  for (int attempt = 0; attempt < 300; ++attempt) {
    // pg_stat_activity keeps showing a session's last query once it is idle, so a count of 0 also
    // means that the session has closed or moved on. The watcher's own text starts differently and
    // is not counted.
    auto value = read_one_value(
        **watcher, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT count(*) FROM generate_series%'");
    if (value) running = *value;
    // Leaves as soon as the check is gone; otherwise the loop gives up after about 3 seconds and
    // the last count fails the expectation.
    if (running == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running, std::optional<std::string>("0"));
}

// Checks for the service only. The tests call open_sides themselves, as each needs its own schemas
// and rows.
class PostgresMigration : public MigrationSides {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT"); }
};

TEST_F(PostgresMigration, NewSchemaAndSerialColumnsApply) {
  const std::vector<std::string> target = {"CREATE SCHEMA shop", "CREATE TABLE shop.customers (id int PRIMARY KEY)"};
  // The source starts as a copy of the target, so the plan holds exactly the statements added
  // below.
  std::vector<std::string> source = target;
  for (const char* statement :
       {"CREATE SCHEMA shop_v2",
        "CREATE TABLE shop_v2.sales (id serial PRIMARY KEY, customer_id int REFERENCES shop.customers (id), "
        "line bigserial, code int GENERATED ALWAYS AS IDENTITY)",
        "CREATE TABLE shop.sales (id serial PRIMARY KEY)", "ALTER TABLE shop.customers ADD COLUMN seq_no serial"})
    source.emplace_back(statement);
  // Stops the test if the setup fails; without the wrapper it would go on with databases half
  // filled.
  ASSERT_NO_FATAL_FAILURE(open_sides(Engine::postgres, "postgres", source, target));
  const Json first = compare();
  // Manual notes are never run, so a manual item here would leave the schemas apart after the
  // apply.
  for (const Json& item : first["items"]) EXPECT_FALSE(item["manual"].get<bool>()) << item.dump(2);
  const Json script = checked_script(first);
  ASSERT_TRUE(script["applyToken"].is_string() && script["downToken"].is_string());
  (void)call("diff_apply", {{"token", script["applyToken"]}, {"confirmProduction", false}});
  const Json again = compare();
  EXPECT_EQ(again["items"], Json::array()) << again.dump(2);
  // The down script takes the tables, their sequences and the new schema away again.
  (void)call("diff_apply", {{"token", script["downToken"]}, {"confirmProduction", false}});
  EXPECT_EQ(summaries(compare()), summaries(first));
}

// A view over a public table applied onto a database whose search_path finds
// another table of that name first: the migration runs under the path its
// texts were read under, so the view reads the public table, as the
// source's does, and a database's own path changes nothing it compares.
TEST_F(PostgresMigration, AViewAppliesOverItsOwnTableWhateverTheTargetsSearchPath) {
  // Row 1 is in the public table and row 2 in app's, so the value read through the view tells
  // which table it was bound to.
  const std::vector<std::string> target = {"CREATE SCHEMA app", "CREATE TABLE public.rental (id int)",
                                           "CREATE TABLE app.rental (id int)", "INSERT INTO public.rental VALUES (1)",
                                           "INSERT INTO app.rental VALUES (2)"};
  std::vector<std::string> source = target;
  source.emplace_back("CREATE VIEW public.rentals AS SELECT id FROM public.rental");
  ASSERT_NO_FATAL_FAILURE(open_sides(Engine::postgres, "postgres", source, target));
  // The first path finds app.rental before public.rental; the second has no such trap and shows
  // that the path makes no difference.
  for (const std::string_view path : {"app, public", "public"}) {
    SCOPED_TRACE(path);
    // A database's setting reaches only sessions opened later, which is why the target is
    // connected again below.
    ASSERT_TRUE(admin_->execute("ALTER DATABASE " + target_ + " SET search_path = " + std::string(path)));
    auto to = connect(Engine::postgres, target_);
    ASSERT_TRUE(to) << to.error().message;
    // Removes the view made in the previous round, so each round has something to migrate.
    ASSERT_TRUE((*to)->execute("DROP VIEW IF EXISTS public.rentals"));
    // Registered under the target's key so that the compare and the apply work through a
    // connection opened with the new path.
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(*to)));
    const Json again = migrate();
    EXPECT_EQ(again["items"], Json::array()) << again.dump(2);
    // Another new connection, whose session has the database's own path and nothing left over from
    // the migration.
    auto check = connect(Engine::postgres, target_);
    ASSERT_TRUE(check) << check.error().message;
    auto session = (*check)->open_session();
    ASSERT_TRUE(session) << session.error().message;
    auto read = read_one_value(**session, "SELECT string_agg(id::text, ',') FROM public.rentals");
    ASSERT_TRUE(read) << read.error().message;
    // A view bound to app.rental would give 2.
    EXPECT_EQ(*read, std::optional<std::string>("1"));
  }
}

// pg_dump's schema of a database without its comments, settings and blank lines.
std::string normalised_schema_dump(const std::string& database) {
  const ConnectParams params = test::service_connect_params(Engine::postgres, database);
  // pg_dump reads the password from this variable, so it stays out of the command line that the
  // failure messages print. The variable remains set for the rest of the process.
  if (params.password) ::setenv("PGPASSWORD", params.password->c_str(), 1);
  const std::string command = "pg_dump --schema-only --no-owner -h " + params.host + " -p " +
                              std::to_string(params.port) + " -U " + params.user_name + " " + database;
  std::string dump;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return dump;
  std::array<char, 4096> buffer{};
  // fgets returns at most 4095 characters, so a longer line comes in pieces, each filtered by its
  // own beginning and appended in order.
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    const std::string_view line(buffer.data());
    // Lines that start with a backslash, psql's own commands, are left out as well.
    if (line.starts_with("--") || line.starts_with("\\") || line.starts_with("SET ") ||
        line.starts_with("SELECT pg_catalog.set_config") || line == "\n")
      continue;
    dump += line;
  }
  // pclose gives the command's exit status. A pg_dump that failed halfway would otherwise pass for
  // a short schema.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return dump;
}

TEST_F(PostgresMigration, EnumValuesAndDomainChangesApplyInPlace) {
  // The rows use both types, so the changes have to work on types in use. Their quantities 5 and 7
  // also satisfy the new rules: not null, at least 0 and below 100.
  const std::vector<std::string> target = {
      "CREATE TYPE mood AS ENUM ('sad', 'happy')",
      "CREATE DOMAIN qty AS integer DEFAULT 1 CONSTRAINT qty_positive CHECK (VALUE > 0)",
      "CREATE TABLE entries (id int PRIMARY KEY, m mood NOT NULL, q qty)",
      "INSERT INTO entries VALUES (1, 'sad', 5), (2, 'happy', 7)"};
  const std::vector<std::string> source = {
      "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy', 'ecstatic')",
      "CREATE DOMAIN qty AS integer DEFAULT 2 NOT NULL CONSTRAINT qty_positive CHECK (VALUE >= 0) CONSTRAINT "
      "qty_small CHECK (VALUE < 100)",
      "CREATE TABLE entries (id int PRIMARY KEY, m mood NOT NULL, q qty)"};
  ASSERT_NO_FATAL_FAILURE(open_sides(Engine::postgres, "postgres", source, target));
  const Json first = compare();
  ASSERT_EQ(summaries(first), (std::vector<std::string>{"~ type public.mood (definition changed)",
                                                        "~ type public.qty (definition changed)"}));
  const Json script = checked_script(first);
  // Each new label is placed after its left neighbour in the source's order: sad, ok, happy,
  // ecstatic.
  EXPECT_NE(
      script["script"].get<std::string>().find("ALTER TYPE \"public\".\"mood\" ADD VALUE 'ok' AFTER 'sad';\n\n"
                                               "ALTER TYPE \"public\".\"mood\" ADD VALUE 'ecstatic' AFTER 'happy';"),
      std::string::npos)
      << script["script"];
  // migrate compares and issues a token of its own; the script fetched above is only read for its
  // text.
  const Json again = migrate();
  EXPECT_EQ(again["items"], Json::array()) << again.dump(2);
  // pg_dump is a second witness that does not rely on this program's own compare, so a difference
  // the plan overlooks still shows.
  EXPECT_EQ(normalised_schema_dump(target_), normalised_schema_dump(source_));
}

// The server refuses a NOT NULL that a row breaks: nothing of the change stays.
TEST_F(PostgresMigration, RefusedDomainChangeLeavesTheTargetAsItWas) {
  // The row's NULL passes the old domain, since a CHECK that yields NULL counts as met, but it
  // breaks the new NOT NULL.
  const std::vector<std::string> target = {"CREATE DOMAIN qty AS integer CONSTRAINT qty_positive CHECK (VALUE > 0)",
                                           "CREATE TABLE entries (id int PRIMARY KEY, q qty)",
                                           "INSERT INTO entries VALUES (1, NULL)"};
  // Two changes make two steps. Setting the default works and NOT NULL is refused, so step 2 of 2
  // fails with something already done to roll back.
  const std::vector<std::string> source = {
      "CREATE DOMAIN qty AS integer DEFAULT 3 NOT NULL CONSTRAINT qty_positive CHECK (VALUE > 0)",
      "CREATE TABLE entries (id int PRIMARY KEY, q qty)"};
  ASSERT_NO_FATAL_FAILURE(open_sides(Engine::postgres, "postgres", source, target));
  const Json first = compare();
  const Json script = checked_script(first);
  ASSERT_TRUE(script["applyToken"].is_string());
  const Reply failed =
      app.call("diff_apply", Json{{"token", script["applyToken"]}, {"confirmProduction", false}}.dump());
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected) << failed.json;
  const std::string message = Json::parse(failed.json)["message"];
  EXPECT_TRUE(message.starts_with("Step 2 of 2 failed — everything was rolled back, nothing changed: ")) << message;
  // Whole items are compared here, so a default of 3 left behind would show.
  EXPECT_EQ(compare()["items"], first["items"]);
}

class MariadbMigration : public MigrationSides {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT"); }

  // Each statement on one session of `database` under `mode`, as a user's own client would.
  void run_under_mode(const std::string& database, const std::string& mode, const std::vector<std::string>& sql) {
    // A driver of its own, so the changed sql_mode stays away from the connections the registry
    // holds.
    auto driver = connect(Engine::mysql, database);
    ASSERT_TRUE(driver);
    auto session = (*driver)->open_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(run_for_effect(**session, "SET SESSION sql_mode = '" + mode + "'"));
    // All on the one session that has the mode set: MariaDB stores the session's sql_mode with a
    // routine or trigger when it is created.
    for (const std::string& statement : sql) ASSERT_TRUE(run_for_effect(**session, statement)) << statement;
  }

  // What the objects compute, read on one session of `database`.
  std::vector<std::string> computed(const std::string& database) {
    auto driver = connect(Engine::mysql, database);
    EXPECT_TRUE(driver);
    // The ASSERT macros need a void function, so this one reports the failure and returns an empty
    // list, which matches no expected result.
    if (!driver) return {};
    auto session = (*driver)->open_session();
    EXPECT_TRUE(session);
    if (!session) return {};
    // The insert fires the trigger that fills c. With 2 and 3, a || b is 1 as OR and 23 as
    // concatenation.
    EXPECT_TRUE(run_for_effect(**session, "INSERT INTO t (id, a, b) VALUES (1, '2', '3')"));
    // @r lives in the session, so the SELECT that reads it has to follow on this one.
    EXPECT_TRUE(run_for_effect(**session, "CALL p_or(2, 3, @r)"));
    std::vector<std::string> values;
    for (const char* query :
         {"SELECT f_or(2, 3)", "SELECT @r", "SELECT c FROM t WHERE id = 1", "SELECT x FROM v WHERE id = 1"}) {
      auto value = read_one_value(**session, query);
      // A failed read and a NULL both become "?", so neither can pass for a computed value.
      values.push_back(value && *value ? **value : std::string("?"));
    }
    // Removes the row again, so the helper leaves the table empty on either side.
    EXPECT_TRUE(run_for_effect(**session, "DELETE FROM t"));
    return values;
  }
};

// Objects whose `||` is OR under their own sql_mode compute the same on the
// migrated side; the session that migrates them concatenates.
TEST_F(MariadbMigration, ObjectsKeepTheirSqlMode) {
  const std::vector<std::string> table = {
      "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(10), b VARCHAR(10), c "
      "VARCHAR(20))"};
  // The table is the same on both sides, so the plan consists of the function, procedure, trigger
  // and view made below.
  ASSERT_NO_FATAL_FAILURE(open_sides(Engine::mysql, "", table, table));
  // PIPES_AS_CONCAT is not in this mode, so || means OR in the objects created under it.
  const std::string mode = "STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION";
  ASSERT_NO_FATAL_FAILURE(
      run_under_mode(source_, mode,
                     {"CREATE FUNCTION f_or(a INT, b INT) RETURNS INT DETERMINISTIC RETURN a || b",
                      "CREATE PROCEDURE p_or(IN a INT, IN b INT, OUT r INT) SET r = a || b",
                      "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.c = NEW.a || NEW.b",
                      "CREATE VIEW v AS SELECT id, a || b AS x FROM t"}));
  const std::vector<std::string> wanted = computed(source_);
  // Checked on the source first: four values of 1 prove that OR was in force, so the comparison
  // with the target means something.
  EXPECT_EQ(wanted, (std::vector<std::string>{"1", "1", "1", "1"}));
  const Json again = migrate();
  EXPECT_EQ(again["items"], Json::array()) << again.dump(2);
  EXPECT_EQ(computed(target_), wanted);

  // The same text created under the migrating session's mode is a change.
  ASSERT_NO_FATAL_FAILURE(run_under_mode(
      target_, "PIPES_AS_CONCAT," + mode,
      {"DROP FUNCTION f_or", "CREATE FUNCTION f_or(a INT, b INT) RETURNS INT DETERMINISTIC RETURN a || b"}));
  // The function's text is the same as before and only its stored mode differs, yet it must count
  // as a change.
  EXPECT_EQ(summaries(compare()), (std::vector<std::string>{"~ function f_or (definition changed)"}));
}

// The first source statement doubles as the target's starting schema, so it has to stay first and
// stand on its own. The other statements become the plan.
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
  // Picks the batch entries out of the log, finds the connection that sent the marker and returns
  // that connection's texts in log order.
  std::vector<nlohmann::json> batches;
  for (nlohmann::json& entry : test::tds_logged_requests()) {
    if (entry.value("kind", "") == "batch") batches.push_back(std::move(entry));
  }
  // The first match decides the connection, so a marker must be a text that no other test sends;
  // hence the differing table names mig_a and mig_b.
  const auto sent =
      std::find_if(batches.begin(), batches.end(), [&](const auto& entry) { return entry["sql"] == marker; });
  // The marker may not be logged yet. The empty result makes settled_batches try again.
  if (sent == batches.end()) return {};
  std::vector<std::string> texts;
  for (const auto& entry : batches) {
    if (entry["connection"] == (*sent)["connection"]) texts.push_back(entry["sql"]);
  }
  // Cuts off what came before the run. If the opening is not in the list, find gives the end and
  // the result is empty.
  texts.erase(texts.begin(), std::find(texts.begin(), texts.end(), "SET XACT_ABORT ON"));
  return texts;
}

// The background ROLLBACK comes after the reply.
std::vector<std::string> settled_batches(std::string_view marker, std::size_t count) {
  std::vector<std::string> texts;
  // Polls up to 400 times with 10 ms between, about 4 seconds. On a timeout it returns what was
  // logged so far, so the comparison prints what is missing.
  for (int attempt = 0; attempt < 400 && texts.size() < count; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    texts = batches_around(marker);
  }
  return texts;
}

// Registers one SQL Server connection with a saved profile. There is no source side, because the
// tests issue their statements directly and never compare.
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

  // Issues a token for the given statements and spends it at once. The reply is returned
  // unchecked, since one test expects a rejection.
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
  // Seven batches: the two openings, two statements, the commit and the reset, then the ROLLBACK
  // sent in the background. The count passed to settled_batches must include that last one, or the
  // list could be read too early.
  EXPECT_EQ(settled_batches(create, 7),
            (std::vector<std::string>{"SET XACT_ABORT ON", "BEGIN TRANSACTION", create, index, "COMMIT TRANSACTION",
                                      "SET XACT_ABORT OFF", "ROLLBACK"}));
}

// The first statement works and the second meets a name the test server reports as taken, so the
// failure comes with an open transaction.
TEST_F(DiffApplyOnSqlServer, FailingStepRollsBack) {
  const std::string create = "CREATE TABLE [dbo].[mig_b] ([id] int);";
  const std::string taken = "CREATE TABLE [dbo].[mig_taken] ([id] int);";
  const Reply failed = apply({create, taken});
  ASSERT_EQ(failed.outcome, Reply::Outcome::rejected);
  const nlohmann::json error = nlohmann::json::parse(failed.json);
  const std::string message = error["message"];
  EXPECT_TRUE(message.starts_with("Step 2 of 2 failed — everything was rolled back, nothing changed: ")) << message;
  EXPECT_NE(message.find("There is already an object named 'mig_taken' in the database."), std::string::npos);
  // The server's own error number for an object that already exists, kept beside the rewritten
  // message.
  EXPECT_EQ(error["db"]["number"], 2714);
  // No commit is sent. The rollback comes before XACT_ABORT is switched off, and the background
  // ROLLBACK follows, so this run has seven batches too.
  EXPECT_EQ(settled_batches(create, 7),
            (std::vector<std::string>{"SET XACT_ABORT ON", "BEGIN TRANSACTION", create, taken, "ROLLBACK",
                                      "SET XACT_ABORT OFF", "ROLLBACK"}));
}

}  // namespace
}  // namespace pelmar
