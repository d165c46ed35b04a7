// Statements whose effects outlive a read-only transaction, on a read-only
// connection of the test server. Run as the commands run them (the
// statement check, then the read-only session), each is refused and the
// server keeps the value the case watches; run without the check on a
// connection the server alone holds read-only, in autocommit, each changes
// that value, which shows the server itself does not stop it (the session
// rolls back what its statements leave, so it is not the witness here). Checkpoints and reloads act on the whole
// server, which other tests may use at the same time, so these tests run alone (RUN_SERIAL).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "drivers/postgres/pg_client.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "pg_test_support.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using test::run_collect;

constexpr std::string_view kChannel = "pelmar_read_only";

// Where a piece of SQL runs: the test's own writable connection, the
// read-only session under test, or a connection listening on kChannel.
enum class On { admin, session, listener };

struct Sql {
  On on;
  std::string text;
};

struct EscapeCase {
  // The name the guard's refusal gives; none where the statement does not
  // classify as a read and the plain read-only refusal answers.
  std::optional<std::string> construct;
  std::string statement;
  std::vector<Sql> setup;
  // One value the statement changes; on the listener, the count of
  // notifications received.
  Sql witness;
  std::vector<Sql> cleanup;
};

std::string expected_refusal(const std::optional<std::string>& construct) {
  if (!construct) return std::string(kReadOnlyRefusal);
  return "This connection is read-only, and “" + *construct +
         "” has effects outside a read (sessions, locks, sequences, settings, files or remote servers), so the "
         "statement is blocked. The name counts even inside a string or comment.";
}

// A BRIN index with one summarized range (the first, made when the index was
// built on the empty table) or, `summarized`, all of them.
std::vector<Sql> brin_setup(bool summarized) {
  std::vector<Sql> setup = {
      {On::admin, "DROP TABLE IF EXISTS brin_t"},
      {On::admin, "CREATE TABLE brin_t (id int) WITH (autovacuum_enabled = off)"},
      {On::admin, "CREATE INDEX brin_t_id ON brin_t USING brin (id) WITH (pages_per_range = 1)"},
      {On::admin, "INSERT INTO brin_t SELECT generate_series(1, 3000)"},
  };
  if (summarized) setup.push_back({On::admin, "SELECT brin_summarize_new_values('brin_t_id')"});
  return setup;
}

Sql brin_summaries() {
  return {On::admin,
          "SELECT count(*) FROM brin_page_items(get_raw_page('brin_t_id', 2), 'brin_t_id') WHERE blknum IS NOT NULL"};
}

// A dblink server that reaches the test database again, as the test's user.
std::vector<Sql> loopback_server(const PgConnectOptions& options) {
  return {
      {On::admin, "CREATE SERVER IF NOT EXISTS pelmar_loop FOREIGN DATA WRAPPER dblink_fdw OPTIONS (host " +
                      postgres_string_literal(options.host) + ", port " +
                      postgres_string_literal(std::to_string(options.port)) + ", dbname " +
                      postgres_string_literal(options.database) + ", sslmode " +
                      postgres_string_literal(options.sslmode) + ")"},
      {On::admin, "CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER pelmar_loop OPTIONS (user " +
                      postgres_string_literal(options.user) + ", password " +
                      postgres_string_literal(options.password) + ")"},
  };
}

std::vector<EscapeCase> escape_cases(const PgConnectOptions& options) {
  const std::string notify = "SELECT pg_notify(" + postgres_string_literal(kChannel) + ", 'x')";
  return {
      // Maintenance that a read-only transaction lets through.
      {"checkpoint", "CHECKPOINT", {}, {On::admin, "SELECT checkpoint_lsn FROM pg_control_checkpoint()"}, {}},
      {"listen",
       "LISTEN pelmar_read_only",
       {},
       {On::session, "SELECT count(*) FROM pg_listening_channels()"},
       {{On::session, "UNLISTEN *"}}},
      {"brin_summarize_new_values",
       "SELECT brin_summarize_new_values('brin_t_id')",
       brin_setup(false),
       brin_summaries(),
       {}},
      {"brin_summarize_range", "SELECT brin_summarize_range('brin_t_id', 5)", brin_setup(false), brin_summaries(), {}},
      {"brin_desummarize_range",
       "SELECT brin_desummarize_range('brin_t_id', 5)",
       brin_setup(true),
       brin_summaries(),
       {}},
      {"gin_clean_pending_list",
       "SELECT gin_clean_pending_list('gin_t_tags')",
       {{On::admin, "CREATE TABLE gin_t (tags int[]) WITH (autovacuum_enabled = off)"},
        {On::admin, "CREATE INDEX gin_t_tags ON gin_t USING gin (tags) WITH (fastupdate = on)"},
        {On::admin, "INSERT INTO gin_t SELECT ARRAY[g] FROM generate_series(1, 100) g"}},
       {On::admin, "SELECT n_pending_tuples FROM gin_metapage_info(get_raw_page('gin_t_tags', 0))"},
       {}},
      {"heap_force_kill",
       "SELECT heap_force_kill('kill_t', ARRAY['(0,1)']::tid[])",
       {{On::admin, "CREATE TABLE kill_t (id int) WITH (autovacuum_enabled = off)"},
        {On::admin, "INSERT INTO kill_t SELECT generate_series(1, 10)"}},
       {On::admin, "SELECT count(*) FROM kill_t"},
       {}},
      {"heap_force_freeze",
       "SELECT heap_force_freeze('freeze_t', ARRAY['(0,1)']::tid[])",
       {{On::admin, "CREATE TABLE freeze_t (id int) WITH (autovacuum_enabled = off)"},
        {On::admin, "INSERT INTO freeze_t VALUES (1)"}},
       {On::admin, "SELECT t_xmin FROM heap_page_items(get_raw_page('freeze_t', 0)) WHERE lp = 1"},
       {}},
      {"pg_truncate_visibility_map",
       "SELECT pg_truncate_visibility_map('vm_t')",
       {{On::admin, "CREATE TABLE vm_t (id int) WITH (autovacuum_enabled = off)"},
        {On::admin, "INSERT INTO vm_t SELECT generate_series(1, 1000)"},
        {On::admin, "VACUUM vm_t"}},
       {On::admin, "SELECT all_visible FROM pg_visibility_map_summary('vm_t')"},
       {}},
      // Written through a 16 MB ring of buffers, the table is only partly in
      // shared buffers until it is prewarmed.
      {"pg_prewarm",
       "SELECT pg_prewarm('prewarm_t')",
       {{On::admin,
         "CREATE TABLE prewarm_t WITH (autovacuum_enabled = off) AS "
         "SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 100000) g"}},
       {On::admin,
        "SELECT count(*) FROM pg_buffercache WHERE relfilenode = pg_relation_filenode('prewarm_t') "
        "AND reldatabase = (SELECT oid FROM pg_database WHERE datname = current_database())"},
       {}},
      {"autoprewarm_dump_now",
       "SELECT autoprewarm_dump_now()",
       {{On::admin, "SELECT pg_file_unlink('autoprewarm.blocks')"}},
       {On::admin, "SELECT (pg_stat_file('autoprewarm.blocks', true)).size IS NOT NULL"},
       {{On::admin, "SELECT pg_file_unlink('autoprewarm.blocks')"}}},

      // Statements the guard refuses as not reading, although a read-only
      // transaction runs them.
      {std::nullopt,
       "VACUUM vacuum_t",
       {{On::admin, "CREATE TABLE vacuum_t (id int) WITH (autovacuum_enabled = off)"},
        {On::admin, "INSERT INTO vacuum_t SELECT generate_series(1, 1000)"}},
       {On::admin, "SELECT all_visible FROM pg_visibility_map_summary('vacuum_t')"},
       {}},
      {std::nullopt,
       "ANALYZE analyze_t",
       {{On::admin, "CREATE TABLE analyze_t (id int) WITH (autovacuum_enabled = off)"},
        {On::admin, "INSERT INTO analyze_t SELECT generate_series(1, 1000)"}},
       {On::admin, "SELECT count(*) FROM pg_stats WHERE tablename = 'analyze_t'"},
       {}},
      {std::nullopt,
       "REINDEX TABLE reindex_t",
       {{On::admin, "CREATE TABLE reindex_t (id int PRIMARY KEY)"}},
       {On::admin, "SELECT pg_relation_filenode('reindex_t_pkey')"},
       {}},
      {std::nullopt,
       "CLUSTER cluster_t USING cluster_t_pkey",
       {{On::admin, "CREATE TABLE cluster_t (id int PRIMARY KEY)"}},
       {On::admin, "SELECT pg_relation_filenode('cluster_t')"},
       {}},
      {std::nullopt, "NOTIFY " + quote_ident_double(kChannel), {}, {On::listener, ""}, {}},
      {std::nullopt,
       "LOAD 'auto_explain'",
       {},
       {On::session, "SELECT current_setting('auto_explain.log_min_duration', true)"},
       {}},

      // Locks, notifications, settings, other sessions, files and remote
      // servers.
      {"pg_advisory_lock",
       "SELECT pg_advisory_lock(74201)",
       {},
       {On::admin, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 74201"},
       {{On::session, "SELECT pg_advisory_unlock_all()"}}},
      {"pg_notify", notify, {}, {On::listener, ""}, {}},
      {"set_config",
       "SELECT set_config('work_mem', '7MB', false)",
       {},
       {On::session, "SELECT current_setting('work_mem')"},
       {{On::session, "RESET work_mem"}}},
      {"pg_reload_conf",
       "SELECT pg_reload_conf()",
       {{On::admin, "ALTER SYSTEM SET log_autovacuum_min_duration = '7s'"}},
       {On::admin, "SELECT current_setting('log_autovacuum_min_duration')"},
       {{On::admin, "ALTER SYSTEM RESET log_autovacuum_min_duration"}, {On::admin, "SELECT pg_reload_conf()"}}},
      {"pg_terminate_backend",
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pelmar_victim'",
       {},
       {On::admin, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pelmar_victim'"},
       {}},
      {"pg_create_physical_replication_slot",
       "SELECT pg_create_physical_replication_slot('pelmar_read_only')",
       {{On::admin,
         "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = 'pelmar_read_only'"}},
       {On::admin, "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'pelmar_read_only'"},
       {{On::admin, "SELECT pg_drop_replication_slot('pelmar_read_only')"}}},
      {"lo_from_bytea",
       "SELECT lo_from_bytea(0, 'x')",
       {},
       {On::admin, "SELECT count(*) FROM pg_largeobject_metadata"},
       {}},
      {"pg_stat_reset_single_table_counters",
       "SELECT pg_stat_reset_single_table_counters('counted_t'::regclass)",
       {{On::admin, "CREATE TABLE counted_t (id int)"},
        {On::admin, "SELECT count(*) FROM counted_t"},
        {On::admin, "SELECT pg_stat_force_next_flush()"}},
       {On::admin, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'counted_t'"},
       {}},
      {"pg_file_write",
       "SELECT pg_file_write('pelmar_read_only.txt', 'x', false)",
       {},
       {On::admin, "SELECT (pg_stat_file('pelmar_read_only.txt', true)).size IS NOT NULL"},
       {{On::admin, "SELECT pg_file_unlink('pelmar_read_only.txt')"}}},
      {"dblink_exec",
       "SELECT dblink_exec('pelmar_loop', 'CREATE TABLE made_through_dblink ()')",
       loopback_server(options),
       {On::admin, "SELECT count(*) FROM pg_class WHERE relname = 'made_through_dblink'"},
       {}},
  };
}

class PgReadOnlyEscapesTest : public testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("pgro");
    test::recreate_pg_database(
        database_, {"CREATE EXTENSION adminpack", "CREATE EXTENSION dblink", "CREATE EXTENSION pageinspect",
                    "CREATE EXTENSION pg_buffercache", "CREATE EXTENSION pg_prewarm", "CREATE EXTENSION pg_surgery",
                    "CREATE EXTENSION pg_visibility"});
    admin_ = connect();
    listener_ = connect();
    victim_ = connect();
    bare_ = connect();
    ASSERT_TRUE(admin_ && listener_ && victim_ && bare_);
    ASSERT_TRUE(bare_->exec("SET default_transaction_read_only = on"));
    ASSERT_TRUE(listener_->exec("LISTEN " + quote_ident_double(kChannel)));
    ASSERT_TRUE(victim_->exec("SET application_name = 'pelmar_victim'"));
    driver_ = test::pg_test_driver(database_, true);
    ASSERT_TRUE(driver_);
    ASSERT_TRUE(driver_->startup_read_only());
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  std::unique_ptr<PostgresConnection> connect() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto connection = PostgresConnection::connect(test::pg_test_options(database_), deadline);
    EXPECT_TRUE(connection) << connection.error().message;
    return connection ? std::move(*connection) : nullptr;
  }

  bool run(const Sql& sql) {
    if (sql.on == On::session && unguarded_) {
      auto result = bare_->exec(sql.text);
      EXPECT_TRUE(result) << sql.text << ": " << result.error().message;
      return bool(result);
    }
    if (sql.on == On::session) {
      auto record = run_collect(*session_, sql.text);
      EXPECT_TRUE(record.outcome) << sql.text << ": " << record.outcome.error().message;
      return bool(record.outcome);
    }
    auto result = (sql.on == On::admin ? *admin_ : *listener_).exec(sql.text);
    EXPECT_TRUE(result) << sql.text << ": " << result.error().message;
    return bool(result);
  }

  std::string observe(const Sql& witness) {
    if (witness.on == On::listener) return std::to_string(notifications_received());
    if (witness.on == On::session && unguarded_) {
      auto value = bare_->query_text(witness.text);
      EXPECT_TRUE(value) << witness.text << ": " << value.error().message;
      return value ? value->value_or("NULL") : "";
    }
    if (witness.on == On::session) {
      auto record = run_collect(*session_, witness.text);
      EXPECT_TRUE(record.outcome) << witness.text << ": " << record.outcome.error().message;
      return record.outcome && !record.rows().empty() ? record.rows()[0][0].dump() : "";
    }
    auto value = admin_->query_text(witness.text);
    EXPECT_TRUE(value) << witness.text << ": " << value.error().message;
    return value ? value->value_or("NULL") : "";
  }

  // Some effects arrive a moment later (notifications, a reloaded
  // configuration, a terminated backend): waits up to ten seconds.
  std::string observe_change(const Sql& witness, const std::string& before) {
    std::string now = observe(witness);
    for (int attempt = 0; attempt < 200 && now == before; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = observe(witness);
    }
    return now;
  }

  int notifications_received() {
    PQconsumeInput(listener_->raw());
    using Notification = std::unique_ptr<PGnotify, decltype([](PGnotify* notify) { PQfreemem(notify); })>;
    while (Notification notification{PQnotifies(listener_->raw())}) ++notifications_;
    return notifications_;
  }

  // The order of the command path on a read-only connection: the
  // statement check, then the read-only session.
  Result<void> guarded_run(std::string_view sql) {
    if (auto refusal = check_read_only_sql(sql, Engine::postgres)) return fail(AppError::query(std::move(*refusal)));
    return run_collect(*session_, sql).outcome;
  }

  void check(const EscapeCase& escape) {
    unguarded_ = false;
    for (const Sql& step : escape.setup) {
      if (!run(step)) return;
    }
    const std::string before = observe(escape.witness);
    Result<void> guarded = guarded_run(escape.statement);
    if (guarded) {
      ADD_FAILURE() << "not refused";
      return;
    }
    EXPECT_EQ(guarded.error().message, expected_refusal(escape.construct));
    EXPECT_EQ(observe(escape.witness), before) << "changed behind the guard";

    // What a session-side witness read before, read on the bare connection.
    unguarded_ = true;
    const std::string bare_before = observe(escape.witness);
    auto unguarded = bare_->exec(escape.statement);
    EXPECT_TRUE(unguarded) << unguarded.error().message;
    EXPECT_NE(observe_change(escape.witness, bare_before), bare_before) << "no effect without the guard";
  }

  std::string database_;
  std::unique_ptr<PostgresConnection> admin_;
  std::unique_ptr<PostgresConnection> listener_;
  std::unique_ptr<PostgresConnection> victim_;
  // Read-only by the server's setting alone, in autocommit: what the
  // server itself lets through.
  std::unique_ptr<PostgresConnection> bare_;
  // The case's unguarded half: session-side steps and witnesses are the
  // bare connection's.
  bool unguarded_ = false;
  int notifications_ = 0;
  std::unique_ptr<PostgresDriver> driver_;
  std::unique_ptr<SqlSession> session_;
};

TEST_F(PgReadOnlyEscapesTest, TheGuardRefusesWhatTheReadOnlySessionLetsThrough) {
  for (const EscapeCase& escape : escape_cases(test::pg_test_options(database_))) {
    SCOPED_TRACE(escape.statement);
    check(escape);
    for (const Sql& step : escape.cleanup) run(step);
  }
}

}  // namespace
}  // namespace pelmar
