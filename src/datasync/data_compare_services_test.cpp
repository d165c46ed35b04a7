// The compare and its sync on the test PostgreSQL and MariaDB, on one
// engine and across engines (MariaDB against SQLite too): 25,000 equal rows
// settle by digests; the differences become a sync that makes the target
// equal; a text key ordered differently by two collations still matches; a
// row changed after the compare stops the sync with nothing committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
#include "sql_text/cell_text.hpp"
#include "sql_text/quoting.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using datasync_test::message;

using Json = nlohmann::json;

// Runs the compare, apply and copy commands through a test app against two databases made for the
// running test, then checks the JSON replies and what the target really holds. A parameter pair
// picks the engines; SetUp fills both sides, registers their drivers as "src" and "dst" and keeps
// plain pointers to them, so a test can change the tables behind the commands' back. A compare
// stores its sync under its job id, and an apply with the same id runs it, so the compare has to
// come first. The kill and cancel tests run a command on a second thread while the test thread
// disturbs it, and retry when the timing missed. TearDown drops the databases made on the servers.
struct PairCase {
  // GoogleTest finds this friend by argument-dependent lookup when it prints a parameter. Without
  // it the test listing would show the struct's raw bytes, which hold a pointer and so can change
  // from run to run.
  friend void PrintTo(const PairCase& param, std::ostream* out) { *out << param.name; }
  const char* name;
  Engine source;
  Engine target;
};

// Null means that the engine needs no server: SetUp asks for a service only where a name comes
// back, so a SQLite side runs on its file alone.
const char* port_variable(Engine engine) {
  return engine == Engine::postgres ? "PELMAR_PG_PORT" : engine == Engine::mysql ? "PELMAR_MY_PORT" : nullptr;
}

// The same logical rows in each engine's own types, so a compare across engines starts from equal
// tables. A change to one engine's rows has to be made in the others too, or the tests that expect
// no difference fail.
std::vector<std::string> table_statements(Engine engine) {
  switch (engine) {
    // The "C" collation sorts by bytes, so capitals come first and k reads back as B, D, a, c, e.
    // Table v holds 18446744073709551615, the largest unsigned 64-bit value, which needs
    // numeric(20,0) here because bigint is signed.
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
    // The case-insensitive collation reads k back as a, B, c, D, e, the same five keys in other
    // places than under PostgreSQL's "C". The rows of t come from MariaDB's sequence tables:
    // seq_1_to_25000 yields one row for each number without being created first.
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
    // SQLite gets no table v, since its integers are signed 64-bit and can't hold that table's
    // largest value; a test that uses v has to leave this engine out. NOCASE orders k like
    // MariaDB's collation does, and a recursive query counts up to 25,000 in place of a series
    // function.
    default:
      return {"CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, amount NUMERIC, at TEXT, doc TEXT, flag BOOLEAN)",
              "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 25000) INSERT INTO t SELECT "
              "g, 'row ' || g, g * 1.5, datetime('2024-05-01 10:00:00', '+' || g || ' seconds'), json_object('b', "
              "g, 'a', 'x'), g % 2 = 0 FROM s",
              "CREATE TABLE k (name TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)",
              "INSERT INTO k VALUES ('a', 1), ('B', 2), ('c', 3), ('D', 4), ('e', 5)"};
  }
}

// The server's own words for a session it killed, and the client's for the
// connection it lost (the test MariaDB's connections use TLS).
struct KilledTexts {
  std::string_view killed;
  std::vector<std::string_view> lost;
};
// Anything but PostgreSQL gets MariaDB's texts, so callers pass one of the two server engines.
// Several texts stand for a lost connection because the client's words depend on where in the
// exchange the socket closed.
KilledTexts killed_session_texts(Engine engine) {
  if (engine == Engine::postgres) {
    return {"terminating connection due to administrator command", {"server closed the connection unexpectedly"}};
  }
  return {"Connection was killed",
          {"Lost connection to server during query", "TLS/SSL error: unexpected eof while reading",
           "TLS/SSL error: shutdown while in init"}};
}
// A plain, case-sensitive substring search: one hit is enough, and an empty list gives false.
bool mentions_any(std::string_view message, const std::vector<std::string_view>& texts) {
  return std::ranges::any_of(texts,
                             [&](std::string_view text) { return message.find(text) != std::string_view::npos; });
}

// A session the server killed, as the driver reports it whichever side reads
// it: the server's own error (a query error with its code) when it reached
// the client before the socket closed, else the lost connection.
void expect_killed_session_error(Engine engine, const Json& error) {
  // Either outcome of the race is accepted, but each is checked fully: a query error must carry
  // the server's code and its exact message, and anything else must be a failed connection with
  // one of the client's texts.
  const KilledTexts texts = killed_session_texts(engine);
  if (error["kind"] == "queryError") {
    EXPECT_EQ(error["db"]["code"], engine == Engine::postgres ? "57P01" : "70100") << error;
    EXPECT_EQ(error["message"], texts.killed) << error;
  } else {
    EXPECT_EQ(error["kind"], "connectionFailed") << error;
    const std::string message = error["message"];
    // Just the first line of the message is searched. When there is no line break, find gives npos
    // and substr then takes the whole message, so one-line errors work as well.
    EXPECT_TRUE(mentions_any(message.substr(0, message.find('\n')), texts.lost)) << error;
  }
}

// GoogleTest builds a new fixture for each test, so each starts with newly filled databases, an
// empty set of kept results and its own folder. The database names repeat within one process,
// which is why a side is dropped before it is created.
class CompareAcrossServers : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    // Both services are asked for before anything is opened, so a pair with one server absent
    // leaves no half-made database behind. A pair of the same engine asks twice for the same port.
    for (const Engine engine : {GetParam().source, GetParam().target}) {
      if (const char* port = port_variable(engine)) PELMAR_REQUIRE_SERVICE(port);
    }
    auto source = open_side(GetParam().source, "src");
    auto target = open_side(GetParam().target, "dst");
    // open_side gives null when it can't connect, and the pointers are used right below. After a
    // fatal failure here GoogleTest skips the test's body but still runs TearDown, so a side that
    // was already created is dropped.
    ASSERT_TRUE(source && target);
    // The plain pointers are taken before the owners move into the registry below, which leaves
    // source and target null. From then on the registry's live connections own the drivers, so a
    // test that replaces a connection must not go on using the old pointer.
    source_ = source.get();
    target_ = target.get();
    registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(source)));
    registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(target)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(results);
    app.states().manage(jobs_);
    // The explicit type registers the recorder under its base, AuditLog, instead of under the
    // recorder's own type, which the argument alone would give.
    app.states().manage<AuditLog>(audit);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    ASSERT_TRUE(
        save_connections_file(store->connections_file(), {conn_io_test::profile("src", "Source", GetParam().source),
                                                          conn_io_test::profile("dst", "Target", GetParam().target)}));
  }

  // Runs while the registry still holds its live connections, as members are destroyed after
  // TearDown. A new connection does the dropping, since PostgreSQL refuses to drop the database a
  // session is connected to. A failed drop is ignored, so it can't turn a passed test into a
  // failed one.
  void TearDown() override {
    for (auto& [engine, name] : databases_) {
      auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
      if (admin) (void)(*admin)->execute(drop_database(engine, name));
    }
  }

  // Knows the two servers only: whatever isn't PostgreSQL is opened as MariaDB, so a SQLite side
  // has to be handled before this is called, as open_side does.
  static Result<std::unique_ptr<SqlDriver>> connect(Engine engine, const std::string& database) {
    return engine == Engine::postgres ? connect_postgres(test::service_connect_params(engine, database))
                                      : connect_mysql(test::service_connect_params(engine, database));
  }
  // FORCE ends the sessions still open in a PostgreSQL database, which would otherwise make the
  // drop fail; MariaDB drops a database in use without it. The name goes in unquoted, which holds
  // because open_side builds it from lower-case letters, digits and underscores.
  static std::string drop_database(Engine engine, const std::string& name) {
    return "DROP DATABASE IF EXISTS " + name + (engine == Engine::postgres ? " WITH (FORCE)" : "");
  }

  // Creates one side, fills it and hands over its driver; null means that the connection failed. A
  // statement that fails is reported but doesn't end the loop, so the driver comes back even then
  // and the test goes on with an incomplete side.
  std::unique_ptr<SqlDriver> open_side(Engine engine, const std::string& side) {
    std::unique_ptr<SqlDriver> driver;
    if (engine == Engine::sqlite) {
      ConnectParams params;
      params.engine = Engine::sqlite;
      params.database = (folder.path() / (side + ".db")).string();
      // A file of no bytes is a valid empty SQLite database, so the path exists before the
      // connection is opened.
      conn_io_test::write_file(params.database, "");
      auto connected = connect_sqlite(params);
      // The text after << is evaluated only when the expectation fails, so error() isn't reached
      // on a result that holds a driver. The null return below is still needed, because EXPECT
      // reports and carries on.
      EXPECT_TRUE(connected) << connected.error().message;
      if (!connected) return nullptr;
      driver = std::move(*connected);
    } else {
      // The process id keeps test processes that run at the same time apart: process 4711 uses
      // pelmar_cmp_src_4711 and pelmar_cmp_dst_4711. The drop that follows clears a database of
      // that name left by a run that ended before its TearDown.
      const std::string name = "pelmar_cmp_" + side + "_" + std::to_string(::getpid());
      auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
      EXPECT_TRUE(admin) << admin.error().message;
      if (!admin) return nullptr;
      (void)(*admin)->execute(drop_database(engine, name));
      // MariaDB needs utf8mb4 named for characters of four bytes in UTF-8, such as the turtle in
      // table v. PostgreSQL's database takes its encoding from the server's template.
      EXPECT_TRUE(
          (*admin)->execute("CREATE DATABASE " + name + (engine == Engine::mysql ? " CHARACTER SET utf8mb4" : "")));
      // Noted before the connection to it is tried, so TearDown drops the database even when
      // connecting fails. Noting one whose creation failed does no harm, as the drop says IF
      // EXISTS.
      databases_.emplace_back(engine, name);
      auto connected = connect(engine, name);
      EXPECT_TRUE(connected) << connected.error().message;
      if (!connected) return nullptr;
      driver = std::move(*connected);
    }
    std::vector<std::string> statements = table_statements(engine);
    // This statement is valid on all three engines as it stands, so it is added once here. The
    // table stays empty for the test of empty tables.
    statements.emplace_back("CREATE TABLE e (id int PRIMARY KEY, v varchar(10))");
    for (const std::string& statement : statements) {
      auto ran = driver->execute(statement);
      EXPECT_TRUE(ran) << statement << ": " << (ran ? "" : ran.error().message);
    }
    return driver;
  }

  // An empty target_table means the same name on both sides. The job id is what apply later names
  // to run this compare's sync. A rejected call is reported as a failure but still parsed, so what
  // comes back may be the error's JSON and not a result.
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
  // 400,000 rows keyed by id.
  static void make_big_table(SqlDriver& driver, Engine engine) {
    // ASSERT leaves just this helper, so a caller runs on after a failure here. Both engines
    // create the table from a query, which copies no key; the primary key is therefore added in a
    // second statement, after the 400,000 rows are in. Far fewer rows would give the kill and
    // cancel tests less time to catch a running statement.
    ASSERT_TRUE(driver.execute(engine == Engine::postgres
                                   ? "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS label FROM "
                                     "generate_series(1, 400000) g"
                                   : "CREATE TABLE big AS SELECT seq AS id, MD5(seq) AS label FROM seq_1_to_400000"));
    ASSERT_TRUE(driver.execute("ALTER TABLE big ADD PRIMARY KEY (id)"));
  }
  Reply copy(const std::string& job, const Json& request) { return datasync_test::copy_start_call(app, job, request); }
  Reply apply(const std::string& job) {
    return app.call("compare_apply", Json{{"jobId", job}, {"confirmProduction", false}}.dump());
  }
  // Reads through a session of its own, so it sees what is committed and not the state of a
  // command's session. The result is an array of rows, each an array of cells; on a failure it is
  // JSON null, which equals no expected rows.
  static Json rows(SqlDriver& driver, const std::string& sql) {
    auto session = driver.open_session();
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return Json();
    auto page = collect_results(**session, sql);
    EXPECT_TRUE(page) << sql << ": " << page.error().message;
    return page ? Json(page->rows) : Json();
  }
  // Adds the three counts and not the lengths of the example lists, because a compare keeps just a
  // limited number of examples of each kind.
  static std::uint64_t differences(const Json& result) {
    return result["onlyInSource"].get<std::uint64_t>() + result["onlyInTarget"].get<std::uint64_t>() +
           result["different"].get<std::uint64_t>();
  }
  // Gives five differences against the source: row 2 is only in the source, row 30000 only in the
  // target, and rows 1, 3 and 4 differ in one value each (row 4's amount goes from 6 to 7). The
  // tests' expected counts of 1, 1 and 3 come from here, so a statement added here changes them.
  void change_target() {
    for (const std::string& statement :
         {std::string("UPDATE t SET note = NULL WHERE id = 1"), std::string("DELETE FROM t WHERE id = 2"),
          std::string("UPDATE t SET flag = NOT flag WHERE id = 3"), std::string("UPDATE t SET amount = 7 WHERE id = 4"),
          std::string("INSERT INTO t (id, note) VALUES (30000, 'only in target')")}) {
      ASSERT_TRUE(target_->execute(statement)) << statement;
    }
  }

  // Runs `call` while another session kills, in the server of `engine` and its `database`, each session running a
  // statement LIKE `pattern` (never a count's), until a kill lands while the call runs and the call fails (5
  // attempts; `reset` undoes an attempt the kill came too late for).
  Reply run_while_killing(Engine engine, const std::string& database, const std::string& pattern,
                          const std::function<Reply(int)>& call, const std::function<void()>& reset, bool& killed) {
    // Cleared before the first early return, so a caller that asserts on it also fails when the
    // admin connection or its session couldn't be opened.
    killed = false;
    auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
    EXPECT_TRUE(admin) << admin.error().message;
    if (!admin) return Reply{};
    // One session serves all attempts, so a round costs one query and no new connection, which
    // matters when the statement to catch is short-lived. It belongs to another database than the
    // one searched, and the query leaves out its own session besides.
    auto killer = (*admin)->open_session();
    EXPECT_TRUE(killer) << killer.error().message;
    if (!killer) return Reply{};
    // The copy's own catalog probes (their reads go as COPY too) are not the read the test kills.
    const std::string kill =
        engine == Engine::postgres
            ? "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database +
                  "' AND state = 'active' AND query LIKE '" + pattern +
                  "' AND query NOT LIKE '%COUNT(*)%' AND query NOT LIKE '%pg_catalog.%' AND pid <> pg_backend_pid()"
            : "SELECT CAST(ID AS CHAR) FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                  "' AND COMMAND <> 'Sleep' AND INFO LIKE '" + pattern +
                  "' AND INFO NOT LIKE '%COUNT(*)%' AND ID <> CONNECTION_ID()";
    // MariaDB names the sessions; each is then killed.
    const auto kill_matching = [&] {
      // On PostgreSQL this query does the killing itself while it selects, so a returned row means
      // that a session matched and was signalled. On MariaDB it only lists the ids. A failed query
      // counts as no kill and the next round tries again.
      auto page = collect_results(**killer, kill);
      if (!page || page->rows.empty()) return false;
      if (engine == Engine::postgres) return true;
      bool any = false;
      for (const ResultRow& row : page->rows) {
        // The call stands before "|| any" so that it runs for each listed session; the other way
        // round the first success would keep the rest alive. A session that ended by itself in the
        // meantime makes its KILL fail, which doesn't count.
        any = collect_results(**killer, "KILL CONNECTION " + row.at(0).get<std::string>()).has_value() || any;
      }
      return any;
    };
    Reply reply;
    // The attempt's number is handed to the call so that it can build a new job id for each try.
    for (int attempt = 1; attempt <= 5 && !killed; ++attempt) {
      // The flag is atomic because both threads use it. The reply needs no lock: the calling
      // thread writes it, and this thread reads it after the join.
      std::atomic<bool> done = false;
      std::thread calling([&] {
        reply = call(attempt);
        done = true;
      });
      // Killing goes on until the call ends: a session the pool replaced after a kill reads again.
      bool landed = false;
      while (!done) {
        // kill_matching comes first so that it runs in every round, even after a kill has landed;
        // with landed first, the short circuit would end the killing and a replacement session
        // could finish the call.
        landed = kill_matching() || landed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      calling.join();
      // Both halves are needed. A call that resolved although a session was killed was hit too
      // late to matter, and a call rejected without a kill failed for another reason; either way
      // the attempt is undone and repeated. After the fifth one the last reply is returned with
      // killed still false.
      killed = landed && reply.outcome == Reply::Outcome::rejected;
      if (!killed) reset();
    }
    return reply;
  }

  // Declared before the store, whose initializer reads this path: members are initialized in the
  // order of their declaration. For the same reason the folder outlives the members that work with
  // files in it.
  conn_io_test::TestFolder folder;
  std::shared_ptr<JobRegistry> jobs_ = std::make_shared<JobRegistry>();
  // Filled in the order source, target, but by server sides only: a SQLite side adds no entry and
  // would shift the other one to index 0. Tests that use index 0 as the source or 1 as the target
  // first skip the pairs with SQLite.
  std::vector<std::pair<Engine, std::string>> databases_;
  // Not owned; valid as long as the registry keeps the connection it got in SetUp.
  SqlDriver* source_ = nullptr;
  SqlDriver* target_ = nullptr;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  // Shared with the app's states, so a test can count the syncs that are still kept after a failed
  // compare or an apply.
  std::shared_ptr<CompareResults> results = std::make_shared<CompareResults>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  // Static because it runs in app's member initializer. The copy commands are moved out of a
  // temporary list that lives until the loop ends, which gives the app one table with both sets.
  static std::vector<CommandSpec> all_commands() {
    std::vector<CommandSpec> table = compare_commands();
    for (CommandSpec& spec : copy_commands()) table.push_back(std::move(spec));
    return table;
  }
  TestApp app{all_commands()};
};

TEST_P(CompareAcrossServers, EqualRowsThenDifferencesThenOneSyncMakesThemEqual) {
  const Json equal = compare("c1", "t");
  // Three chunks for 25,000 rows follows from the default chunk size, as no option is given;
  // another default can change this number without anything being broken.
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
  // The sync mirrors the compare: the row only in the source is inserted, the one only in the
  // target deleted, and the three that differ are updated.
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", 3}, {"inserted", 1}, {"deleted", 1}}));
  EXPECT_EQ(differences(compare("c3", "t")), 0U);
  // A sync that went through is used up, so a second apply of the same job is rejected. After a
  // conflict it is kept instead, as the test of a row changed after the compare shows.
  EXPECT_EQ(apply("c2").outcome, Reply::Outcome::rejected);
}

// Documents compare by their exact value, whatever text each engine keeps of them: numbers past a double's digits,
// a string document against a number, escapes (also of a string document), members in another order; the sync then
// makes them equal.
TEST_P(CompareAcrossServers, DocumentsCompareByTheirExactValue) {
  struct DocumentCase {
    const char* source;
    const char* target;
    bool equal;
  };
  // The first two pairs would look equal if the numbers went through a double, which holds about
  // 17 significant digits: 1.000000000000000000001 becomes 1. The fourth pair keeps the text "1"
  // apart from the number 1. A case's place in this list, counted from 1, is its row's id in the
  // table.
  const std::vector<DocumentCase> cases = {
      {R"({"n": 12345678901234567890123})", R"({"n": 12345678901234567890124})", false},
      {"[1.000000000000000000001]", "[1]", false},
      {R"({"n": 1.50})", R"({"n": 1.5})", true},
      {R"("1")", "1", false},
      {R"("a string")", R"("a string")", true},
      {R"("caf\u00e9 \/")", "\"caf\u00e9 /\"", true},
      {R"({"s": "\u00e9\ud83d\udc22"})", "{\"s\": \"\u00e9\U0001F422\"}", true},
      {R"({"a": 1, "b": [true, null]})", R"({"b": [true, null], "a": 1})", true},
  };
  const auto document_type = [](Engine engine) {
    return engine == Engine::postgres ? "jsonb" : engine == Engine::mysql ? "json" : "TEXT";
  };
  for (SqlDriver* side : {source_, target_}) {
    const Engine engine = side == source_ ? GetParam().source : GetParam().target;
    ASSERT_TRUE(side->execute(std::string("CREATE TABLE docs (id int PRIMARY KEY, j ") + document_type(engine) + ")"));
    for (std::size_t at = 0; at < cases.size(); ++at) {
      const char* document = side == source_ ? cases[at].source : cases[at].target;
      const std::string insert = "INSERT INTO docs VALUES (" + std::to_string(at + 1) + ", " +
                                 quote_sql_string(document, side->engine()) + ")";
      ASSERT_TRUE(side->execute(insert)) << insert;
    }
  }
  const Json compared = compare("d1", "docs");
  std::vector<std::uint64_t> differing;
  // The first cell of a row is its id, which leads back to the case. The ids are sorted afterwards
  // so that the check doesn't depend on the order in which differences were found; wanted, built
  // from the list, is 1, 2, 4.
  for (const Json& row : compared["differentRows"]) differing.push_back(row["source"][0].get<std::uint64_t>());
  std::ranges::sort(differing);
  std::vector<std::uint64_t> wanted;
  for (std::size_t at = 0; at < cases.size(); ++at) {
    if (!cases[at].equal) wanted.push_back(at + 1);
  }
  EXPECT_EQ(differing, wanted) << compared["differentRows"].dump();
  const Reply applied = apply("d1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << compared["script"];
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", wanted.size()}, {"inserted", 0}, {"deleted", 0}}));
  EXPECT_EQ(differences(compare("d2", "docs")), 0U) << compare("d3", "docs")["differentRows"].dump();
}

TEST_P(CompareAcrossServers, EmptyTablesCompareEqual) {
  const Json result = compare("e1", "e");
  // No rows means no chunk at all, not one empty chunk; without differences the script is null and
  // not an empty string.
  EXPECT_EQ(result["chunks"], 0);
  EXPECT_EQ(differences(result), 0U);
  EXPECT_TRUE(result["script"].is_null());
  EXPECT_EQ(result["warnings"], Json::array());
}

TEST_P(CompareAcrossServers, TextKeysUnderTwoCollationsMatchThroughThePendingRows) {
  // With one row to a chunk the differing orders show. From PostgreSQL to MariaDB the sides give
  // B, D, a, c, e and a, B, c, D, e: taken in turn, the first chunks bring B and a, which both
  // wait; the target's B then settles the first and the source's a the second. All five pair up in
  // the end, with each source row read once. Pairs whose collations agree find their partners at
  // once.
  const Json result = compare("k1", "k", {{"chunkRows", 1}});
  EXPECT_EQ(result["sourceRead"], 5);
  EXPECT_EQ(differences(result), 0U) << result.dump();
}

TEST_P(CompareAcrossServers, ARowChangedAfterTheCompareStopsTheSync) {
  change_target();
  const Json changed = compare("c1", "t");
  // Makes sure that there is a sync to run; otherwise the rejection below could come from a
  // missing script and prove nothing about the conflict.
  ASSERT_FALSE(changed["script"].is_null());
  // The compare saw 7 in this row and the sync was built on that value, so the 8 no longer fits
  // what the sync expects to replace.
  ASSERT_TRUE(target_->execute("UPDATE t SET amount = 8 WHERE id = 4"));
  const Reply conflict = apply("c1");
  ASSERT_EQ(conflict.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(Json::parse(conflict.json)["kind"], "conflictOnCommit") << conflict.json;
  const Json after = compare("c2", "t");
  // The count is still five: row 4 differs as before, now with 8 against 6, and the sync's other
  // changes were rolled back along with the refused one.
  EXPECT_EQ(differences(after), differences(changed)) << "nothing committed";
  // Two are kept: the first compare's, which the conflict didn't use up, and the second compare's
  // own.
  EXPECT_EQ(results->size(), 2U) << "the first sync is still there";
}

// The source's session killed by the server while the compare reads it: the
// job ends with the error as the driver gave it, keeps no sync, and the next
// compare runs on a fresh session.
TEST_P(CompareAcrossServers, ASessionKilledMidCompareEndsTheJobWithItsError) {
  const Engine engine = GetParam().source;
  if (engine != GetParam().target || engine == Engine::sqlite) GTEST_SKIP() << "one pair of each server is enough";
  for (SqlDriver* side : {source_, target_}) make_big_table(*side, engine);
  // The read statement, not the counts, is what gets killed. Whether the kill lands before the read ends is up to
  // the scheduler: a kill after it fails only the compare's closing rollback, which the compare rightly shrugs off.
  bool killed_mid_read = false;
  // The first database is the source's, so the target's read of the same-named table isn't
  // touched. Chunks of 100 rows split the 400,000 into 4,000 steps, which keeps the read busy
  // longer. Nothing has to be undone between attempts, as a compare writes nothing to the tables.
  const Reply reply = run_while_killing(
      engine, databases_.front().second, "%SELECT %ORDER BY%",
      [&](int attempt) {
        return app.call("compare_data", Json{{"jobId", "killed" + std::to_string(attempt)},
                                             {"request",
                                              {{"sourceId", "src"},
                                               {"sourceTable", {{"name", "big"}, {"kind", "table"}}},
                                               {"targetId", "dst"},
                                               {"targetTable", {{"name", "big"}, {"kind", "table"}}},
                                               {"options", {{"chunkRows", 100}}}}}}
                                            .dump());
      },
      [] {}, killed_mid_read);
  ASSERT_TRUE(killed_mid_read) << "no attempt was killed while it read: " << reply.json;
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
  expect_killed_session_error(engine, Json::parse(reply.json));
  EXPECT_EQ(results->size(), 0U) << "no sync kept from a failed compare";
  // The tables were equal all along, so a full compare after the failure must find nothing. It
  // also shows that the killed session isn't handed out again.
  EXPECT_EQ(differences(compare("after", "big", {{"chunkRows", 10000}})), 0U);
}

// A session of a large copy killed by the server, the read's or the load's,
// on the way that passes PostgreSQL's rows and on the loader's: the copy
// fails with the read's error as the driver gave it, or the load's inside
// the loader's words for its batch; the table it created is gone and an
// existing one holds none of the rows.
TEST_P(CompareAcrossServers, ASessionKilledMidCopyLeavesNoRows) {
  const Engine engine = GetParam().source;
  if (engine != GetParam().target || engine == Engine::sqlite) GTEST_SKIP() << "one pair of each server is enough";
  const bool postgres = engine == Engine::postgres;
  make_big_table(*source_, engine);
  ASSERT_TRUE(target_->execute("CREATE TABLE kept (id int PRIMARY KEY, label text)"));
  // The kind of source decides the way the rows take on PostgreSQL: a table's rows can be passed
  // on unchanged, while a query's rows go through the loader. The cases below cover both, with the
  // read and the load killed on each.
  const Json table_source = {{"kind", "table"}, {"table", {{"name", "big"}, {"kind", "table"}}}};
  const Json query_source = {{"kind", "sql"}, {"sql", "SELECT id, label FROM big"}};
  const Json mapping = {{{"source", 0}, {"target", "id"}}, {{"source", 1}, {"target", "label"}}};
  const Json create = {{"name", "big_copy"},
                       {"columns",
                        {{{"name", "id"}, {"dataType", "integer"}, {"nullable", false}, {"isPk", true}},
                         {{"name", "label"}, {"dataType", "text"}, {"nullable", true}, {"isPk", false}}}}};
  // PostgreSQL passes a table's rows as they are; MariaDB always loads them.
  const struct {
    const char* name;
    bool kill_the_load;  // else the read
    const char* query;   // LIKE pattern of the statement killed
    bool into_new_table;
  } cases[] = {
      {"the read, a table into a new table", false, postgres ? "COPY %TO STDOUT%" : "SELECT * FROM %big%", true},
      {"the load, a table into a new table", true, postgres ? "COPY %FROM STDIN%" : "LOAD DATA %", true},
      {"the read, a query loaded into an existing table", false, "%SELECT id, label FROM big%", false},
      {"the load, a query loaded into an existing table", true, postgres ? "COPY %FROM STDIN%" : "LOAD DATA %", false},
  };
  // Runs on across cases and attempts. The attempt number starts again at 1 with each case, so job
  // ids built from it would repeat.
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = {{"source", c.into_new_table ? table_source : query_source}, {"mapping", mapping}};
    if (c.into_new_table) {
      request["create"] = create;
    } else {
      request["table"] = {{"name", "kept"}, {"kind", "table"}};
    }
    bool killed = false;
    // A load runs in the target's database and a read in the source's. On PostgreSQL that tells
    // them apart together with the direction of the COPY, and on a pair of one engine both
    // databases are on the same server.
    const Reply reply = run_while_killing(
        engine, databases_[c.kill_the_load ? 1 : 0].second, c.query,
        [&](int) {
          return app.call("copy_start", Json{{"jobId", "killed" + std::to_string(++job)},
                                             {"sourceId", "src"},
                                             {"targetId", "dst"},
                                             {"request", request},
                                             {"confirmProduction", false}}
                                            .dump());
        },
        [&] {
          // An attempt that went through left a full big_copy or 400,000 rows in kept, and the
          // next one would stumble over either. The ASSERTs leave this lambda, not the test. After
          // an attempt that was killed in time no reset runs, so the check at the end of the case
          // sees what the copy itself left.
          ASSERT_TRUE(target_->execute("DROP TABLE IF EXISTS big_copy"));
          ASSERT_TRUE(target_->execute("TRUNCATE kept"));
        },
        killed);
    ASSERT_TRUE(killed) << "no attempt was killed while it copied: " << reply.json;
    const Json error = Json::parse(reply.json);
    if (c.kill_the_load) {
      // The loader's words for the batch it was writing, the driver's error inside.
      EXPECT_EQ(error["kind"], "queryError") << reply.json;
      // The loader puts the driver's error inside its own message, so the structured server error
      // isn't there and the texts have to be looked for in the message.
      EXPECT_FALSE(error.contains("db")) << reply.json;
      EXPECT_THAT(error["message"].get<std::string>(), ::testing::StartsWith("Rows ")) << reply.json;
      KilledTexts texts = killed_session_texts(engine);
      // Inside the loader's message either text may stand, the server's or the client's, so the
      // first is added to the others and one search covers both.
      texts.lost.push_back(texts.killed);
      EXPECT_TRUE(mentions_any(error["message"].get<std::string>(), texts.lost)) << reply.json;
    } else {
      expect_killed_session_error(engine, error);
      EXPECT_EQ(error["detail"], "Reading the source failed.") << reply.json;
    }
    // One row answers both questions: whether the new table is gone and how many rows kept holds.
    // to_regclass gives NULL for an unknown name where a cast to regclass would raise an error.
    // PostgreSQL answers with true and MariaDB with 1, hence the two expected values.
    EXPECT_EQ(rows(*target_, postgres ? "SELECT to_regclass('big_copy') IS NULL, (SELECT count(*) FROM kept)"
                                      : "SELECT COUNT(*) = 0, (SELECT COUNT(*) FROM kept) FROM "
                                        "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                                        "'big_copy'"),
              Json({{postgres ? Json(true) : Json(1), 0}}));
  }
}

// Cancelled while the target loads the passed rows: the copy answers
// "Cancelled." and the target keeps none of them.
TEST_P(CompareAcrossServers, ACopyCancelledWhileLoadingCommitsNothing) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres) {
    GTEST_SKIP() << "PostgreSQL to PostgreSQL";
  }
  make_big_table(*source_, Engine::postgres);
  ASSERT_TRUE(target_->execute("CREATE TABLE kept (id int PRIMARY KEY, label text)"));
  auto admin = connect(Engine::postgres, "postgres");
  ASSERT_TRUE(admin) << admin.error().message;
  // Matches the load alone, so the cancel arrives while rows are on their way into the target and
  // not during planning or the first read.
  const std::string loading = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + databases_[1].second +
                              "' AND state = 'active' AND query LIKE 'COPY %FROM STDIN%'";
  const Json request = {{"source", {{"kind", "table"}, {"table", {{"name", "big"}, {"kind", "table"}}}}},
                        {"table", {{"name", "kept"}, {"kind", "table"}}},
                        {"mapping", {{{"source", 0}, {"target", "id"}}, {{"source", 1}, {"target", "label"}}}}};
  bool cancelled = false;
  for (int attempt = 1; attempt <= 5 && !cancelled; ++attempt) {
    const std::string job = "cancelled" + std::to_string(attempt);
    std::atomic<bool> done = false;
    Reply reply;
    std::thread calling([&] {
      reply = copy(job, request);
      done = true;
    });
    bool landed = false;
    while (!done && !landed) {
      // The job is cancelled only once a load is seen running, since the right side of && isn't
      // evaluated before. The loop ends when the registry accepts the cancel or the copy is
      // through. The owner "main" is the one the connections are registered for.
      landed = rows(**admin, loading) != Json({{0}}) && jobs_->cancel_owned_job(job, "main");
    }
    calling.join();
    // A cancel can be accepted and still come after the commit; the copy then resolves and the
    // attempt doesn't count.
    cancelled = landed && reply.outcome == Reply::Outcome::rejected;
    if (cancelled) {
      EXPECT_TRUE(message(reply).starts_with("Cancelled.")) << reply.json;
    }
    // Checked for missed attempts too: the target holds none of the rows or all 400,000, and
    // nothing in between would pass.
    EXPECT_EQ(rows(*target_, "SELECT count(*) FROM kept"), Json({{cancelled ? 0 : 400000}}));
    if (!cancelled) {
      ASSERT_TRUE(target_->execute("TRUNCATE kept"));
    }
  }
  EXPECT_TRUE(cancelled) << "no attempt was cancelled while it loaded";
}

// Copied into a new table with the plan's types, then compared with the
// table it came from: equal.
TEST_P(CompareAcrossServers, CopyIntoANewTableComparesEqual) {
  if (GetParam().target == Engine::sqlite) GTEST_SKIP() << "SQLite has no unsigned 64-bit column";
  // A SQLite source has no table v. On the others v brings the hard values: binary data, the
  // largest unsigned 64-bit number, NULLs, a document and text outside ASCII.
  const std::vector<std::string> tables =
      GetParam().source == Engine::sqlite ? std::vector<std::string>{"t"} : std::vector<std::string>{"v", "t"};
  for (const std::string& table : tables) {
    const Json source = {{"kind", "table"}, {"table", {{"name", table}, {"kind", "table"}}}};
    const Reply planned =
        app.call("copy_plan", Json{{"sourceId", "src"}, {"source", source}, {"targetId", "dst"}}.dump());
    ASSERT_EQ(planned.outcome, Reply::Outcome::resolved) << planned.json;
    const Json plan = Json::parse(planned.json);
    // The request is built from the plan's reply, so the new table's column types are those the
    // plan proposed. The test thus covers the plan as well as the copy: a type too narrow for a
    // value would show as a failed copy or a difference.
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
    // Zero differences alone would also hold if both sides had been read as empty; the equal row
    // counts are a second check on the copy.
    EXPECT_EQ(result["targetRows"], result["sourceRows"]);
  }
}

// A table and columns whose names need quoting (blanks, capitals, quotes, a
// reserved word), without a key: copied into a new table, refilled from a
// query with parameters, compared on a chosen key and synced until equal.
TEST_P(CompareAcrossServers, NamesNeedingQuotesWithoutAKey) {
  // Names go into the requests as they are and are quoted here just for the SQL the test writes
  // itself. Quoting them in a request too would make the quotes part of the name.
  const std::string table = "Odd \"T\" 'n'";
  const std::vector<std::string> columns = {"Key Id", "Mixed Case", "it's \"q\"", "order"};
  const auto quoted = [](Engine engine, const std::string& name) {
    return engine == Engine::mysql ? quote_ident_backtick(name) : quote_ident_double(name);
  };
  const Engine engine = GetParam().source;
  const std::string t = quoted(engine, table);
  const std::string k = quoted(engine, columns[0]);
  const std::string m = quoted(engine, columns[1]);
  const std::string q = quoted(engine, columns[2]);
  const std::string o = quoted(engine, columns[3]);
  ASSERT_TRUE(source_->execute("CREATE TABLE " + t + " (" + k + " int NOT NULL, " + m + " text, " + q +
                               " varchar(20), " + o + " int)"));
  const std::string insert = "INSERT INTO " + t + " SELECT ";
  // Fifty rows, where the third column is NULL for odd numbers and holds a quote for even ones:
  // row 4 is 4, v4, q'4, 8. Row 5, which is changed later, therefore starts out as NULL.
  ASSERT_TRUE(source_->execute(
      engine == Engine::postgres
          ? insert + "g, 'v' || g, CASE WHEN g % 2 = 0 THEN 'q''' || g END, g * 2 FROM generate_series(1, 50) g"
      : engine == Engine::mysql
          ? insert + "seq, CONCAT('v', seq), IF(seq % 2 = 0, CONCAT('q''', seq), NULL), seq * 2 FROM seq_1_to_50"
          : "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 50) " + insert +
                "g, 'v' || g, CASE WHEN g % 2 = 0 THEN 'q''' || g END, g * 2 FROM s"));
  const Json from = {{"kind", "table"}, {"table", {{"name", table}, {"kind", "table"}}}};
  const Reply planned = app.call("copy_plan", Json{{"sourceId", "src"}, {"source", from}, {"targetId", "dst"}}.dump());
  ASSERT_EQ(planned.outcome, Reply::Outcome::resolved) << planned.json;
  const Reply created = copy("q1", datasync_test::new_table_request(Json::parse(planned.json), from, table));
  ASSERT_EQ(created.outcome, Reply::Outcome::resolved) << created.json;
  // The table has no primary key, so the compare is told which column to match the rows by.
  const Json on_key = {{"keyColumns", {columns[0]}}};
  const Json equal = compare("c1", table, on_key);
  EXPECT_EQ(equal["targetRows"], 50);
  EXPECT_EQ(differences(equal), 0U) << equal.dump();

  // Named parameters carry their value as text along with a type. The two conditions together let
  // rows 1 to 20 through, as every text in the second column begins with v.
  const Json query = {{"kind", "sql"},
                      {"sql", "SELECT " + k + ", " + m + ", " + q + ", " + o + " FROM " + t + " WHERE " + k +
                                  " <= :last AND " + m + " LIKE :pattern"},
                      {"params",
                       {{{"name", ":last"}, {"value", "20"}, {"type", "int"}},
                        {{"name", ":pattern"}, {"value", "v%"}, {"type", "text"}}}}};
  Json mapping = Json::array();
  for (std::size_t index = 0; index < columns.size(); ++index) {
    mapping.push_back({{"source", index}, {"target", columns[index]}});
  }
  // Truncate replaces the fifty rows of the first copy by the query's twenty. Added to them
  // instead, the target would hold 70 rows, since no key refuses a repeated id.
  const Reply refilled = copy(
      "q2",
      {{"source", query}, {"table", {{"name", table}, {"kind", "table"}}}, {"mapping", mapping}, {"mode", "truncate"}});
  ASSERT_EQ(refilled.outcome, Reply::Outcome::resolved) << refilled.json;
  EXPECT_EQ(Json::parse(refilled.json)["inserted"], 20);
  const Engine target_engine = GetParam().target;
  ASSERT_TRUE(target_->execute("UPDATE " + quoted(target_engine, table) + " SET " + quoted(target_engine, columns[2]) +
                               " = 'x' WHERE " + quoted(target_engine, columns[0]) + " = 5"));
  const Json changed = compare("c2", table, on_key);
  // Rows 21 to 50 are missing from the target since it was refilled, which makes 30; the one that
  // differs is row 5, where the source has NULL and the target x.
  EXPECT_EQ(changed["onlyInSource"], 30);
  EXPECT_EQ(changed["different"], 1) << changed.dump();
  const Reply applied = apply("c2");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
  EXPECT_EQ(Json::parse(applied.json), Json({{"updated", 1}, {"inserted", 30}, {"deleted", 0}}));
  EXPECT_EQ(differences(compare("c3", table, on_key)), 0U);
}

// A column with a time zone against one without (MariaDB has none; SQLite's
// texts carry "Z" or "+00:00"): the same instants compare equal, one second
// apart differs, and the sync writes the zoned value into the plain column.
TEST_P(CompareAcrossServers, TimestampsWithAndWithoutZone) {
  const Engine source = GetParam().source;
  const Engine target = GetParam().target;
  // Runs for the pairs with PostgreSQL on a side and for MariaDB into SQLite, whose texts carry
  // the zone.
  if (source != Engine::postgres && target != Engine::postgres && target != Engine::sqlite) {
    GTEST_SKIP() << "no zone on either side";
  }
  const auto side = [&](SqlDriver& driver, Engine engine, bool is_target) {
    // PostgreSQL gets the zoned type except as the target of another PostgreSQL: there the
    // target's column is plain, so that this pair also compares a zoned column with one without.
    const bool zoned = engine == Engine::postgres && !(is_target && source == Engine::postgres);
    const std::string type = engine == Engine::postgres ? (zoned ? "timestamptz" : "timestamp(6)")
                             : engine == Engine::mysql  ? "datetime(6)"
                                                        : "TEXT";
    ASSERT_TRUE(driver.execute("CREATE TABLE z (id int PRIMARY KEY, at " + type + ")"));
    // The third time is the one real difference, 10:00:01 in the source against 10:00:00 in the
    // target. The second has a fraction of two digits, shorter than the six the server columns can
    // hold.
    const std::vector<std::string> times = {"10:00:00", "10:00:00.12", is_target ? "10:00:00" : "10:00:01", "10:00:00"};
    for (std::size_t index = 0; index < times.size(); ++index) {
      std::string text = "2024-05-01 " + times[index];
      // Row 4 is written as 12:00:00+02, which is 10:00:00 in UTC: the same instant as the other
      // side's, though its text differs in hour and offset. The offsets are explicit, so the
      // session's own zone has no effect on what is stored.
      if (zoned) text = index == 3 ? "2024-05-01 12:00:00+02" : text + "+00";
      // Replaces the text built above for SQLite: rows 1 and 3 end in Z, rows 2 and 4 in +00:00,
      // so both ways of writing UTC are covered.
      if (engine == Engine::sqlite) text = "2024-05-01T" + times[index] + (index % 2 == 0 ? "Z" : "+00:00");
      ASSERT_TRUE(driver.execute("INSERT INTO z VALUES (" + std::to_string(index + 1) + ", '" + text + "')"));
    }
  };
  side(*source_, source, false);
  side(*target_, target, true);
  const Json changed = compare("z1", "z");
  EXPECT_EQ(changed["different"], 1) << changed.dump();
  EXPECT_EQ(changed["differentRows"][0]["source"][0], 3) << changed.dump();
  const Reply applied = apply("z1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
  const Json again = compare("z2", "z");
  EXPECT_EQ(differences(again), 0U) << again.dump();
}

// Money under a German server's lc_monetary ("." groups thousands: 1234.56 reads as 123456,00 €): the sync script,
// replayed by psql and applied by the program, leaves no difference and the source's amounts, in columns of money,
// of a domain over it and arrays of either.
TEST_P(CompareAcrossServers, MoneySyncsItsAmountsUnderAGermanLcMonetary) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres)
    GTEST_SKIP() << "money is PostgreSQL's";
  // The amounts are written as numeric and then cast, because money reads a string by the
  // session's locale. Row 1 differs from the target's, row 2 exists only here, row 3 is the same
  // on both sides and the target has a row 4 of its own. Row 2 holds the ends of the range of
  // money, whose 64-bit count of cents stops at -92233720368547758.08 and 92233720368547758.07.
  const std::string source_rows =
      "INSERT INTO w VALUES (1, 1234.56::numeric::money, '{1234.56,NULL}'::numeric[]::money[], 1234.56, "
      "'{0.5}'::numeric[]), "
      "(2, (-92233720368547758.08)::numeric::money, '{}', 92233720368547758.07, '{92233720368547758.07}'::numeric[]), "
      "(3, 0.5::numeric::money, NULL, 0.01, NULL)";
  const std::string target_rows =
      "INSERT INTO w VALUES (1, 1::numeric::money, '{1}'::numeric[]::money[], 2, '{2}'::numeric[]), "
      "(3, 0.5::numeric::money, NULL, 0.01, NULL), (4, 5::numeric::money, NULL, 5, NULL)";
  std::vector<std::unique_ptr<SqlDriver>> sides;
  for (const auto& [engine, name] : databases_) {
    // A setting made on the database takes effect for sessions opened later, so each side is
    // connected again afterwards. The target's old connection can alter both databases because
    // both are on one server.
    ASSERT_TRUE(target_->execute("ALTER DATABASE " + name + " SET lc_monetary = 'de_DE.utf8'"));
    auto reopened = connect(engine, name);
    ASSERT_TRUE(reopened) << reopened.error().message;
    // Relies on the order of databases_: the first pass handles the source and the second, when
    // one side is already stored, the target.
    const bool is_target = sides.size() == 1;
    for (const std::string& statement :
         {std::string("CREATE DOMAIN price AS money CHECK (VALUE > 0::money)"),
          std::string("CREATE TABLE w (id int PRIMARY KEY, m money, ms money[], p price, ps price[])"),
          is_target ? target_rows : source_rows})
      ASSERT_TRUE((*reopened)->execute(statement)) << statement;
    sides.push_back(std::move(*reopened));
  }
  const std::string target_database = databases_[1].second;
  // Puts the new connections under the keys the commands look up, so they run in sessions with the
  // German setting. The test uses neither source_ nor target_ after this point, as both belong to
  // the connections opened before it.
  registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(sides[0])));
  registry->insert_live_connection(scoped_key_for_owner("main", "dst"), LiveConnection(std::move(sides[1])));
  // -X leaves out the user's psqlrc and -At prints bare values, so the output depends on the data
  // alone; ON_ERROR_STOP ends a script at its first error instead of running the rest. The
  // password goes through the environment, as psql has no option for it.
  const auto psql = [&](const std::string& database, const std::string& arguments) {
    const ConnectParams params = test::service_connect_params(Engine::postgres, database);
    return readback::output_of("env PGPASSWORD=" + readback::shell_quoted(params.password.value_or("")) +
                               " psql -X -At -v ON_ERROR_STOP=1 -h " + readback::shell_quoted(params.host) + " -p " +
                               std::to_string(params.port) + " -U " + readback::shell_quoted(params.user_name) +
                               " -d " + database + " " + arguments);
  };
  // Casting to numeric makes the output independent of lc_monetary, so the two databases' texts
  // can be compared directly.
  const std::string amounts =
      readback::shell_quoted("SELECT id, m::numeric, ms::numeric[], p::numeric, ps::numeric[] FROM w ORDER BY id");
  const std::string wanted = psql(databases_[0].second, "-c " + amounts);
  // Shows that wanted holds real rows, so that the comparison at the end can't pass because psql
  // printed nothing on both sides. The smallest amount also has to come back with its last cent.
  ASSERT_NE(wanted.find("-92233720368547758.08"), std::string::npos) << wanted;

  for (const bool by_psql : {true, false}) {
    SCOPED_TRACE(by_psql ? "psql" : "the program");
    // Puts the target back to its first state, since the round before has already made it equal to
    // the source.
    psql(target_database, "-c " + readback::shell_quoted("DELETE FROM w; " + target_rows));
    const std::string job = by_psql ? "m1" : "m2";
    const Json changed = compare(job, "w");
    EXPECT_EQ(changed["onlyInSource"], 1) << changed.dump();
    EXPECT_EQ(changed["onlyInTarget"], 1) << changed.dump();
    EXPECT_EQ(changed["different"], 1) << changed.dump();
    ASSERT_TRUE(changed["script"].is_string()) << changed.dump();
    if (by_psql) {
      // The script is replayed from a file by a separate client, so it must stand on its own: the
      // amounts in it have to be read correctly in a session with the German setting, without the
      // program's help.
      const auto script = folder.path() / "sync.sql";
      conn_io_test::write_file(script, changed["script"].get<std::string>());
      psql(target_database, "-f " + readback::shell_quoted(script.string()));
    } else {
      const Reply applied = apply(job);
      ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
    }
    EXPECT_EQ(differences(compare(job + "again", "w")), 0U);
    EXPECT_EQ(psql(target_database, "-c " + amounts), wanted);
  }
}

// An edge table of each server's own types: the target's rows 2 to 4 each
// differ from the source's in one value the window shows by a type marker
// or alike (MariaDB's shapes by their type only, a point's SRID not at all).
std::vector<std::string> edge_row_statements(Engine engine, bool is_target) {
  // Picks the source's or the target's literal, so that the two tables share one statement and
  // differ in the marked places only. Row 1 has no such place and has to compare equal.
  const auto pick = [is_target](const char* source, const char* target) {
    return std::string(is_target ? target : source);
  };
  if (engine == Engine::postgres) {
    return {"CREATE TYPE edge_mood AS ENUM ('ok', 'sad')", "CREATE TYPE edge_cm AS (n integer, m edge_mood)",
            "CREATE TABLE edge_rows (id int PRIMARY KEY, d date, lsn pg_lsn, c edge_cm)",
            "INSERT INTO edge_rows VALUES (1, 'infinity', '0/1', ROW(1, 'ok')), (2, " +
                pick("'infinity'", "'-infinity'") + ", '0/1', ROW(1, 'ok')), (3, 'infinity', " +
                pick("'0/1'", "'0/2'") + ", ROW(1, 'ok')), (4, 'infinity', '0/1', " +
                pick("ROW(1, 'ok')", "ROW(1, 'sad')") + ")"};
  }
  // The empty sql_mode applies to this one INSERT and lets in dates a strict mode refuses, such as
  // 0000-00-00 and 2024-00-15. The target's row 2 differs by a day, row 3 by 0.0000000001 in one
  // coordinate and row 4 by the SRID alone.
  return {"CREATE TABLE edge_rows (id int PRIMARY KEY, d date, g geometry)",
          "SET STATEMENT sql_mode = '' FOR INSERT INTO edge_rows VALUES (1, '0000-00-00', "
          "ST_GeomFromText('POINT(1 2)')), (2, " +
              pick("'2024-00-15'", "'2024-00-16'") + ", ST_GeomFromText('POINT(1 2)')), (3, '0000-00-00', " +
              pick("ST_GeomFromText('POINT(1 2)')", "ST_GeomFromText('POINT(1 2.0000000001)')") +
              "), (4, '0000-00-00', " + pick("ST_GeomFromText('POINT(1 2)')", "ST_GeomFromText('POINT(1 2)', 4326)") +
              ")"};
}

// Values the window shows by one type marker differ by what they are: a
// compare finds each changed one.
TEST_P(CompareAcrossServers, ValuesShownAlikeInTheWindowCompareByWhatTheyAre) {
  const Engine engine = GetParam().source;
  if (engine != GetParam().target || engine == Engine::sqlite) GTEST_SKIP() << "a server's own types on both sides";
  // Source first, then target, each in its own database, so the PostgreSQL types with the same
  // names don't collide.
  for (const bool is_target : {false, true}) {
    SqlDriver& driver = is_target ? *target_ : *source_;
    for (const std::string& statement : edge_row_statements(engine, is_target))
      ASSERT_TRUE(driver.execute(statement)) << statement;
  }
  const Json changed = compare("e1", "edge_rows");
  // Rows 2, 3 and 4. The counts show that the values were told apart, and the length of the list
  // that each difference is also kept as an example.
  EXPECT_EQ(changed["different"], 3) << changed.dump();
  EXPECT_EQ(changed["differentRows"].size(), 3U) << changed.dump();
  // The sync writes each value as its server reads it back, after which the tables compare equal.
  const Reply applied = apply("e1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
  const Json again = compare("e2", "edge_rows");
  EXPECT_EQ(differences(again), 0U) << again.dump();
}

// PostGIS's shapes, which the window shows by their type's marker, compare by
// their EWKT: a moved corner, another SRID and another Z each differ, the
// same shapes (an empty point among them) don't, and the sync makes them equal.
TEST_P(CompareAcrossServers, PostgisShapesCompareByTheirEwkt) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres)
    GTEST_SKIP() << "PostGIS on both sides";
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_POSTGIS");
  // The first of each pair goes to the source, the second to the target. Row 1 is equal; rows 2, 3
  // and 4 differ in the geometry, and in row 5 the empty point is the same while the geography
  // beside it moved from 2 to 2.5. That makes four differences.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"'SRID=4326;POINT(1 2)', 'POINT(-71.06 42.36)'", "'SRID=4326;POINT(1 2)', 'POINT(-71.06 42.36)'"},
      {"'POLYGON((0 0,10 0,10 10,0 0))', NULL", "'POLYGON((0 0,10 0,10 10.5,0 0))', NULL"},
      {"'POINT(1 2)', NULL", "'SRID=3857;POINT(1 2)', NULL"},
      {"'POINT Z (1 2 3)', NULL", "'POINT Z (1 2 4)', NULL"},
      {"'POINT EMPTY', 'POINT(1 2)'", "'POINT EMPTY', 'POINT(1 2.5)'"},
  };
  for (const bool is_target : {false, true}) {
    SqlDriver& driver = is_target ? *target_ : *source_;
    // An extension belongs to one database and both sides are newly created, so it is installed in
    // each.
    ASSERT_TRUE(driver.execute("CREATE EXTENSION IF NOT EXISTS postgis"));
    ASSERT_TRUE(driver.execute("CREATE TABLE shapes (id int PRIMARY KEY, g geometry, gg geography)"));
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const std::string& values = is_target ? rows[index].second : rows[index].first;
      ASSERT_TRUE(driver.execute("INSERT INTO shapes VALUES (" + std::to_string(index + 1) + ", " + values + ")"));
    }
  }
  const Json changed = compare("s1", "shapes");
  EXPECT_EQ(changed["different"], 4) << changed.dump();
  EXPECT_EQ(changed["differentRows"].size(), 4U) << changed.dump();
  const Reply applied = apply("s1");
  ASSERT_EQ(applied.outcome, Reply::Outcome::resolved) << applied.json << "\n" << changed["script"];
  const Json again = compare("s2", "shapes");
  EXPECT_EQ(differences(again), 0U) << again.dump();
}

// Into an existing PostgreSQL table: from PostgreSQL, where every column
// has the same built-in type the source's binary rows pass as they are;
// where one differs (int into bigint, text into varchar), whose binary forms
// differ, the rows take the loader's way, which a binary pass would fail;
// from MariaDB always the loader's. Either way the values arrive, or a
// refused row leaves the table as it was.
TEST_P(CompareAcrossServers, CopyIntoAnExistingPostgresTable) {
  if (GetParam().target != Engine::postgres) GTEST_SKIP() << "into PostgreSQL";
  const bool from_postgres = GetParam().source == Engine::postgres;
  ASSERT_TRUE(source_->execute(std::string("CREATE TABLE w (id int PRIMARY KEY, n int, s text, j ") +
                               (from_postgres ? "jsonb)" : "json)")));
  // Three ways to write a text with a real tab: PostgreSQL reads \t only in an E'' literal,
  // MariaDB in a plain one, and SQLite knows no backslash escapes and needs char(9). A tab is
  // worth testing because it separates the columns in text loads.
  const std::string tab_text = GetParam().source == Engine::sqlite ? "'a' || char(9) || 'b'"
                               : from_postgres                     ? "E'a\\tb'"
                                                                   : "'a\\tb'";
  ASSERT_TRUE(
      source_->execute("INSERT INTO w VALUES (1, 10, " + tab_text + ", '{\"a\": [1, 2]}'), (2, NULL, NULL, NULL)"));
  struct Case {
    const char* name;
    std::string_view columns;
    const char* mode;
    std::string_view error;  // after the rows it names; empty: the copy succeeds
    bool loaded = false;     // the loader's way from any source, which names its batch
  };
  // The third case fails at row 2, whose text is NULL. The last one can't turn a document into a
  // bigint, and as the column types differ it takes the loader's way even from PostgreSQL, which
  // its last field marks.
  const std::vector<Case> cases = {
      {"same types", "id int PRIMARY KEY, n int, s text, j jsonb", "truncate", ""},
      {"other types", "id bigint PRIMARY KEY, n bigint, s varchar(20), j jsonb", "insert", ""},
      {"same types, a row refused", "id int PRIMARY KEY, n int, s text NOT NULL, j jsonb", "truncate",
       ": null value in column \"s\""},
      // The server's message names the type and the value, its context the column.
      {"a document into a number", "id int PRIMARY KEY, n int, s text, j bigint", "truncate",
       ", column “j”: invalid input syntax for type bigint", true},
  };
  const std::string kept = "[[0,0,\"kept\",null]]";
  const std::string copied = "[[1,10,\"a\\tb\",{\"a\":[1,2]}],[2,null,null,null]]";
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.name);
    const std::string table = "w_into_" + std::to_string(index);
    ASSERT_TRUE(target_->execute("CREATE TABLE " + table + " (" + std::string(test.columns) + ")"));
    // A row that was there before the copy. It tells the outcomes apart: gone after a truncate
    // that worked, still there after an insert, and back after a copy that failed, which shows
    // that the truncate was undone as well.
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
      // The loader names its batch, the passed rows the row itself.
      EXPECT_THAT(message(reply), ::testing::HasSubstr((from_postgres && !test.loaded ? "Rows 2–2" : "Rows 1–2") +
                                                       std::string(test.error)));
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
      // Joins the two expected arrays into one: kept without its closing bracket, a comma, and
      // copied without its opening one, which gives the rows 0, 1 and 2.
      EXPECT_EQ(rows, kept.substr(0, kept.size() - 1) + "," + copied.substr(1));
    }
  }
}

// A column of a type the server can't send in binary (PostGIS's box2d) takes
// the rows' ordinary way instead of a binary pass, which would fail.
TEST_P(CompareAcrossServers, RowsOfATypeWithoutABinaryFormArriveAsTheirText) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres) {
    GTEST_SKIP() << "PostgreSQL to PostgreSQL";
  }
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_POSTGIS");
  for (SqlDriver* driver : {source_, target_}) {
    ASSERT_TRUE(driver->execute("CREATE EXTENSION IF NOT EXISTS postgis"));
    ASSERT_TRUE(driver->execute("CREATE TABLE boxes (id int PRIMARY KEY, b box2d)"));
  }
  ASSERT_TRUE(source_->execute("INSERT INTO boxes VALUES (1, 'BOX(0 0,2 3)'), (2, NULL)"));
  const Json request = {
      {"source", {{"kind", "table"}, {"table", {{"name", "boxes"}, {"kind", "table"}}}}},
      {"table", {{"name", "boxes"}, {"kind", "table"}}},
      {"mapping", Json::array({{{"source", 0}, {"target", "id"}}, {{"source", 1}, {"target", "b"}}})}};
  const Reply reply = copy("boxes", request);
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  // Read as text on both sides, so the comparison uses the server's own output of the box and not
  // the driver's idea of an uncommon type.
  const std::string select = "SELECT id, b::text FROM boxes ORDER BY id";
  EXPECT_EQ(rows(*target_, select), rows(*source_, select));
}

// Rows of only integers, booleans and texts pass as COPY text: every value
// arrives as it was, and a refused row is named as in the binary form.
TEST_P(CompareAcrossServers, TextOnlyRowsPassExactly) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::postgres) {
    GTEST_SKIP() << "PostgreSQL to PostgreSQL";
  }
  const std::string columns = "id bigint PRIMARY KEY, n smallint, i integer, f boolean, s text, v varchar(8)";
  ASSERT_TRUE(source_->execute("CREATE TABLE plain (" + columns + ")"));
  // The values sit at the ends of each integer type and on the marks of COPY's text format: tab,
  // line break, carriage return and backslash need escaping, an unescaped \N would arrive as NULL,
  // and \. ends the data in a COPY stream. The empty string and the NULL in the last column must
  // stay apart.
  ASSERT_TRUE(source_->execute(
      R"(INSERT INTO plain VALUES (-9223372036854775808, 32767, -2147483648, true, E'a\tb\nc\rd\\e', '\N'),
         (0, NULL, 0, false, E'\\.', ''), (9223372036854775807, -32768, 2147483647, NULL, '', NULL),
         (1, 1, 1, true, E'\u017c\u20ac\U0001F600', '\.'))"));
  const std::string select = "SELECT id::text, n, i, f, s, v FROM ";
  const Json expected = rows(*source_, select + "plain ORDER BY id");
  // Without this a failed or empty read of the source would equal an equally empty target.
  ASSERT_EQ(expected.size(), 4u);
  struct Case {
    const char* name;
    std::string columns;
    std::string_view error;  // empty: the copy succeeds
  };
  // The second case refuses NULL in v. The third row inserted is the one that has it, hence rows 3
  // to 3 in the message, and the count of 0 afterwards shows that the two rows before it didn't
  // stay.
  const std::vector<Case> cases = {
      {"same types", columns, ""},
      {"a row refused", "id bigint PRIMARY KEY, n smallint, i integer, f boolean, s text, v varchar(8) NOT NULL",
       "Rows 3–3: null value in column \"v\""},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.name);
    const std::string table = "plain_into_" + std::to_string(index);
    ASSERT_TRUE(target_->execute("CREATE TABLE " + table + " (" + test.columns + ")"));
    const Json request = {{"source", {{"kind", "table"}, {"table", {{"name", "plain"}, {"kind", "table"}}}}},
                          {"table", {{"name", table}, {"kind", "table"}}},
                          {"mapping", Json::array({{{"source", 0}, {"target", "id"}},
                                                   {{"source", 1}, {"target", "n"}},
                                                   {{"source", 2}, {"target", "i"}},
                                                   {{"source", 3}, {"target", "f"}},
                                                   {{"source", 4}, {"target", "s"}},
                                                   {{"source", 5}, {"target", "v"}}})}};
    const Reply reply = copy("text_" + std::to_string(index), request);
    if (test.error.empty()) {
      ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
      EXPECT_EQ(rows(*target_, select + table + " ORDER BY id"), expected);
    } else {
      ASSERT_NE(reply.outcome, Reply::Outcome::resolved);
      EXPECT_THAT(message(reply), ::testing::HasSubstr(std::string(test.error)));
      EXPECT_EQ(rows(*target_, "SELECT count(*) FROM " + table), Json({{0}}));
    }
  }
}

// PostgreSQL's dates and times into MariaDB, the source's sessions in a zone
// other than UTC: a zoned value arrives as its instant in the MariaDB
// session's zone (UTC), a plain one as written, fractions cut to the
// column's precision; into a new table (which then compares equal) and onto
// an existing one of other precisions and a TIMESTAMP.
TEST_P(CompareAcrossServers, DatesAndTimesIntoMariaDb) {
  if (GetParam().source != Engine::postgres || GetParam().target != Engine::mysql) {
    GTEST_SKIP() << "PostgreSQL into MariaDB";
  }
  const std::string database = databases_.front().second;
  // Works for sessions opened later, so the source is connected again and its registered
  // connection replaced; the check of SHOW TimeZone makes sure that the new one really runs in
  // that zone.
  ASSERT_TRUE(source_->execute("ALTER DATABASE " + database + " SET TimeZone = 'America/St_Johns'"));
  auto zoned = connect(Engine::postgres, database);
  ASSERT_TRUE(zoned) << zoned.error().message;
  // Taken before the unique_ptr moves into the registry, and before the old connection leaves it,
  // so the pointer doesn't stay on a driver the registry has given up.
  source_ = zoned->get();
  registry->remove_live_connection(scoped_key_for_owner("main", "src"));
  registry->insert_live_connection(scoped_key_for_owner("main", "src"), LiveConnection(std::move(*zoned)));
  ASSERT_EQ(rows(*source_, "SHOW TimeZone"), Json({{"America/St_Johns"}}));
  ASSERT_TRUE(source_->execute(
      "CREATE TABLE dt (id int PRIMARY KEY, tz timestamptz, tz0 timestamptz(0), ts timestamp, ts3 timestamp(3), d "
      "date, tm time)"));
  // The zone would show in the result: 12:30 at +02 is 10:30 in UTC, but 07:00 in a St. John's
  // session. A copy that took over the text of the source's session would store 07:00.
  ASSERT_TRUE(source_->execute(
      "INSERT INTO dt VALUES (1, '2024-03-01 12:30:00.123456+02', '2024-03-01 12:30:00+02', '2024-03-01 "
      "12:30:00.5', '2024-03-01 12:30:00.125', '2024-02-29', '23:59:59.999999'), (2, '2024-01-01 01:00:00.5+05', "
      "'2024-07-01 00:00:00-03:30', '1999-12-31 23:59:59.999999', '2000-01-01 00:00:00', '1970-01-01', "
      "'00:00:00'), (3, NULL, NULL, NULL, NULL, NULL, NULL)"));
  // Cast to text, so the number of decimals a column holds is visible and no driver conversion of
  // dates comes in between.
  const std::string read_back =
      "SELECT id, CAST(tz AS CHAR), CAST(tz0 AS CHAR), CAST(ts AS CHAR), CAST(ts3 AS CHAR), CAST(d AS CHAR), "
      "CAST(tm AS CHAR) FROM ";
  const Json source = {{"kind", "table"}, {"table", {{"name", "dt"}, {"kind", "table"}}}};
  const Reply planned =
      app.call("copy_plan", Json{{"sourceId", "src"}, {"source", source}, {"targetId", "dst"}}.dump());
  ASSERT_EQ(planned.outcome, Reply::Outcome::resolved) << planned.json;
  const Reply created = copy("dt1", datasync_test::new_table_request(Json::parse(planned.json), source, "dt"));
  ASSERT_EQ(created.outcome, Reply::Outcome::resolved) << created.json;
  EXPECT_EQ(rows(*target_, read_back + "dt ORDER BY id"), Json::parse(R"([
      [1, "2024-03-01 10:30:00.123456", "2024-03-01 10:30:00.000000", "2024-03-01 12:30:00.500000",
          "2024-03-01 12:30:00.125000", "2024-02-29", "23:59:59.999999"],
      [2, "2023-12-31 20:00:00.500000", "2024-07-01 03:30:00.000000", "1999-12-31 23:59:59.999999",
          "2000-01-01 00:00:00.000000", "1970-01-01", "00:00:00.000000"],
      [3, null, null, null, null, null, null]])"))
      << planned.json;
  const Json equal = compare("dt2", "dt");
  EXPECT_EQ(differences(equal), 0U) << equal.dump();

  // Each column is narrower than its source or of another kind, to show the cutting to a column's
  // precision and the conversion into a TIMESTAMP, which MariaDB keeps as an instant.
  ASSERT_TRUE(target_->execute(
      "CREATE TABLE dt_into (id int PRIMARY KEY, tz datetime(3), tz0 timestamp(6) NULL, ts datetime, ts3 "
      "datetime(2), d date, tm time(3))"));
  Json mapping = Json::array();
  for (const char* name : {"id", "tz", "tz0", "ts", "ts3", "d", "tm"}) {
    // mapping.size() is read before the new entry is added, so it is the index of the source
    // column: 0 for id up to 6 for tm.
    mapping.push_back({{"source", mapping.size()}, {"target", name}});
  }
  const Reply onto =
      copy("dt3", {{"source", source}, {"table", {{"name", "dt_into"}, {"kind", "table"}}}, {"mapping", mapping}});
  ASSERT_EQ(onto.outcome, Reply::Outcome::resolved) << onto.json;
  // Fractions are cut and not rounded: .125 becomes .12 in two digits, and 1999-12-31
  // 23:59:59.999999 stays in 1999, where rounding would carry it into 2000.
  EXPECT_EQ(rows(*target_, read_back + "dt_into ORDER BY id"), Json::parse(R"([
      [1, "2024-03-01 10:30:00.123", "2024-03-01 10:30:00.000000", "2024-03-01 12:30:00", "2024-03-01 12:30:00.12",
          "2024-02-29", "23:59:59.999"],
      [2, "2023-12-31 20:00:00.500", "2024-07-01 03:30:00.000000", "1999-12-31 23:59:59", "2000-01-01 00:00:00.00",
          "1970-01-01", "00:00:00.000"],
      [3, null, null, null, null, null, null]])"));
  // Compares the seconds since 1970 as each server counts them, which would differ if the value
  // had merely been displayed the same in two zones.
  EXPECT_EQ(rows(*target_, "SELECT CAST(UNIX_TIMESTAMP(tz0) AS SIGNED) FROM dt_into WHERE id = 1"),
            rows(*source_, "SELECT extract(epoch FROM tz0)::bigint FROM dt WHERE id = 1"))
      << "the TIMESTAMP holds the same instant";
}

// A 16 MiB text and a 16 MiB binary value copied into a new table between
// PostgreSQL and MariaDB, either way: the same bytes on both sides (by their
// digests and lengths), and the compare finds the tables equal.
TEST_P(CompareAcrossServers, SixteenMiBValuesArriveByteForByte) {
  const Engine from = GetParam().source;
  const Engine into = GetParam().target;
  if (from == into || from == Engine::sqlite || into == Engine::sqlite) GTEST_SKIP() << "PostgreSQL and MariaDB";
  // 2796202 times 6 bytes: 16777212 bytes, just under MariaDB's packet limit.
  ASSERT_TRUE(source_->execute(from == Engine::postgres
                                   ? "CREATE TABLE huge (id int PRIMARY KEY, t text, b bytea)"
                                   : "CREATE TABLE huge (id int PRIMARY KEY, t longtext, b longblob)"));
  // Each repeat unit is six bytes. The text has a letter of two bytes, a tab, a backslash, a line
  // break and an A; the binary one has a zero byte, a line break, a backslash, a tab, ff and 41.
  // These are the bytes a load has to escape or must not take for text. Row 3 adds an empty
  // string, which must not become NULL, and a single zero byte.
  ASSERT_TRUE(source_->execute(
      from == Engine::postgres ? "INSERT INTO huge VALUES (1, repeat(E'\u017c\\t\\\\\\nA', 2796202), NULL), (2, NULL, "
                                 "decode(repeat('000a5c09ff41', 2796202), 'hex')), (3, '', '\\x00')"
                               : "INSERT INTO huge VALUES (1, REPEAT('\u017c\\t\\\\\\nA', 2796202), NULL), (2, NULL, "
                                 "REPEAT(x'000A5C09FF41', 2796202)), (3, '', x'00')"));
  // Leaves the hashing to the servers, so the large values don't travel to the test. Lengths are
  // counted in bytes on both engines and given as text, so both return the same JSON and one
  // expected value serves for either.
  const auto digests = [](SqlDriver& driver, Engine engine, const std::string& table) {
    const std::string sql =
        engine == Engine::postgres
            ? "SELECT id, md5(t), md5(b), octet_length(t)::text, octet_length(b)::text FROM " + table + " ORDER BY id"
            : "SELECT id, MD5(t), MD5(b), CAST(LENGTH(t) AS CHAR), CAST(LENGTH(b) AS CHAR) FROM " + table +
                  " ORDER BY id";
    return rows(driver, sql);
  };
  const Json expected = digests(*source_, from, "huge");
  // 2796202 times 6 is 16777212, four below 16 MiB. Checked on the source first, so that a value
  // the server cut short or turned into NULL isn't taken as the standard for the copy.
  ASSERT_EQ(expected[0][3], "16777212");
  ASSERT_EQ(expected[1][4], "16777212");
  const Json source = {{"kind", "table"}, {"table", {{"name", "huge"}, {"kind", "table"}}}};
  const Reply planned =
      app.call("copy_plan", Json{{"sourceId", "src"}, {"source", source}, {"targetId", "dst"}}.dump());
  ASSERT_EQ(planned.outcome, Reply::Outcome::resolved) << planned.json;
  const Reply copied = copy("h1", datasync_test::new_table_request(Json::parse(planned.json), source, "huge_copy"));
  ASSERT_EQ(copied.outcome, Reply::Outcome::resolved) << copied.json;
  EXPECT_EQ(digests(*target_, into, "huge_copy"), expected);
  const Json equal = compare("h2", "huge", Json::object(), "huge_copy");
  // The message is cut to 2,000 characters, because the result of a failed compare can contain the
  // 16 MiB values themselves.
  EXPECT_EQ(differences(equal), 0U) << equal.dump().substr(0, 2000);
}

// Each test runs once for each pair, and those that don't fit a pair skip themselves. The pair's
// name becomes part of the test's name, so it has to be unique and made of letters and digits. At
// least one side of each pair is a server, so none of them runs without a service.
INSTANTIATE_TEST_SUITE_P(Pairs, CompareAcrossServers,
                         ::testing::Values(PairCase{"PostgreSQL", Engine::postgres, Engine::postgres},
                                           PairCase{"MariaDB", Engine::mysql, Engine::mysql},
                                           PairCase{"PostgreSQLToMariaDB", Engine::postgres, Engine::mysql},
                                           PairCase{"MariaDBToPostgreSQL", Engine::mysql, Engine::postgres},
                                           PairCase{"MariaDBToSQLite", Engine::mysql, Engine::sqlite},
                                           PairCase{"SQLiteToPostgreSQL", Engine::sqlite, Engine::postgres},
                                           PairCase{"SQLiteToMariaDB", Engine::sqlite, Engine::mysql}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmar
