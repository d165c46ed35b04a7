// SQL files run on the test PostgreSQL and MariaDB, and on the scripted TDS
// test server (SQL Server): wrapping, notes, failures and what stayed
// applied, pg_dump's COPY format, and dumps made by each server's own dump
// tool replayed into an empty database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "atomic_file/test_folder.hpp"
#include "commands/script_import.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "support/readback.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace script_import_services_test {

using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;
using Json = nlohmann::json;
using readback::output_of;
using readback::shell_quoted;

// The process id keeps test processes that run at the same time on one machine from dropping each
// other's databases.
const std::string kDatabase = "pelmar_script_test_" + std::to_string(::getpid());
const std::string kFixture = "pelmar_script_fixture_" + std::to_string(::getpid());

// The fallback is for an unset variable; one that is set but empty gives the empty text.
std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Gives each test two new databases on the server of its parameter: kDatabase, where scripts run
// and a table t waits, and kFixture, the source for the dump test. Tests that hold on both servers
// belong here, with pg() choosing where the two differ.
class ScriptOnServer : public ::testing::TestWithParam<Engine> {
 protected:
  bool pg() const { return GetParam() == Engine::postgres; }

  void SetUp() override {
    PELMAR_REQUIRE_SERVICE(pg() ? "PELMAR_PG_PORT" : "PELMAR_MY_PORT");
    for (const std::string& name : {kDatabase, kFixture}) fresh_database(name);
    driver = connect(kDatabase);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->execute("CREATE TABLE t (id int PRIMARY KEY, name varchar(20))"));
  }
  void TearDown() override {
    // The driver's own connections go first, as PostgreSQL refuses to drop a database that is in
    // use. WITH (FORCE) ends the sessions that still remain, such as those of a test's second
    // driver.
    driver.reset();
    if (auto admin = connect(pg() ? "postgres" : "")) {
      for (const std::string& name : {kDatabase, kFixture})
        (void)admin->execute("DROP DATABASE IF EXISTS " + name + (pg() ? " WITH (FORCE)" : ""));
    }
  }

  // PostgreSQL can't drop the database a session is connected to, so this works through its
  // "postgres" database. DROP and CREATE are separate calls because neither may run in a
  // transaction block there, and several statements sent as one text would form one.
  void fresh_database(const std::string& name) {
    auto admin = connect(pg() ? "postgres" : "");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->execute("DROP DATABASE IF EXISTS " + name + (pg() ? " WITH (FORCE)" : "")));
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + name));
  }
  // A failed connection is recorded as a test failure and returned as null, so callers check the
  // pointer before they use it.
  std::unique_ptr<SqlDriver> connect(const std::string& database) {
    auto params = test::service_connect_params(GetParam(), database);
    auto made = pg() ? connect_postgres(params) : connect_mysql(params);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }
  // Reads on a session opened for this query, not on the one the import used, so what it sees is
  // what the import left committed. A failed read gives null JSON, which doesn't equal an expected
  // array.
  static Json rows(SqlDriver& on, std::string_view sql) {
    auto session = on.open_session();
    EXPECT_TRUE(session);
    auto page = collect_results(**session, sql);
    EXPECT_TRUE(page) << sql << ": " << (page ? "" : page.error().message);
    return page ? Json(page->rows) : Json();
  }
  // Goes through a real file, as import_sql_file takes a path. Each call overwrites the same
  // script.sql.
  Result<ScriptImportResult> run(SqlDriver& on, const std::string& script) {
    const std::filesystem::path path = folder.path() / "script.sql";
    write_bytes(path, script);
    return import_sql_file(runtime, on, path);
  }
  // The command ends in a space, so a caller appends further options, the database name and the
  // redirection. The password is quoted for the shell, as it may hold characters the shell would
  // read.
  std::string dump_command() const {
    if (pg()) {
      return "env PGPASSWORD=" + shell_quoted(env("PELMAR_PG_PASSWORD", "")) + " pg_dump -h " +
             env("PELMAR_PG_HOST", "127.0.0.1") + " -p " + env("PELMAR_PG_PORT", "5432") + " -U " +
             env("PELMAR_PG_USER", "postgres") + " --no-owner --no-privileges ";
    }
    return "mariadb-dump --skip-ssl -h " + env("PELMAR_MY_HOST", "127.0.0.1") + " -P " + env("PELMAR_MY_PORT", "3306") +
           " -u " + env("PELMAR_MY_USER", "root") + " -p" + shell_quoted(env("PELMAR_MY_PASSWORD", "")) + " ";
  }

  TaskRuntime runtime{2, 4};
  TestFolder folder;
  std::unique_ptr<SqlDriver> driver;
};

TEST_P(ScriptOnServer, RunsWrappedWhereTheEngineAllows) {
  auto ran = run(*driver, "INSERT INTO t VALUES (1, 'a');\nINSERT INTO t VALUES (2, 'b');\n");
  ASSERT_TRUE(ran) << ran.error().message;
  // Both counts are of statements. Here they would equal the rows as well, since each INSERT adds
  // one.
  EXPECT_EQ(ran->inserted, 2U);
  EXPECT_EQ(ran->statements, 2U);
  EXPECT_EQ(ran->transactional, pg());
  if (pg()) {
    EXPECT_FALSE(ran->note);
  } else {
    EXPECT_EQ(ran->note,
              "MySQL commits each schema statement immediately, so the import ran without a wrapping transaction.");
  }
  EXPECT_EQ(rows(*driver, "SELECT id, name FROM t ORDER BY id"), Json::parse(R"([[1,"a"],[2,"b"]])"));
}

TEST_P(ScriptOnServer, AFailureSaysWhatStayedApplied) {
  // VACUUM keeps PostgreSQL from wrapping; MariaDB never wraps.
  const std::string first = pg() ? "VACUUM t" : "SELECT 1";
  // The third of five statements repeats key 1 and fails. The two before it stay, the fourth is
  // not reached, and so the table ends with the single id 1 and no 3.
  auto ran = run(*driver, first +
                              ";\nINSERT INTO t VALUES (1, 'a');\nINSERT INTO t VALUES (1, 'dup');\n"
                              "INSERT INTO t VALUES (3, 'c');\nSELECT 2;");
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message.starts_with("Statement 3 of 5 failed: ")) << ran.error().message;
  EXPECT_TRUE(ran.error().message.ends_with(" — the 2 statements before it stayed applied.")) << ran.error().message;
  // The detail is the failing statement's text without its semicolon.
  EXPECT_EQ(ran.error().detail, "INSERT INTO t VALUES (1, 'dup')");
  EXPECT_EQ(rows(*driver, "SELECT id FROM t ORDER BY id"), Json::parse("[[1]]"));
}

TEST_P(ScriptOnServer, DumpsOfTheServersOwnToolReplayIntoAnEmptyDatabase) {
  auto fixture = connect(kFixture);
  ASSERT_TRUE(fixture);
  const std::string text_type = pg() ? "text" : "varchar(40)";
  // The rows hold what a careless split or replay would damage: a doubled quote, a semicolon and a
  // line break inside strings, and NULL beside an empty string.
  for (const std::string& sql : {"CREATE TABLE shop (id int PRIMARY KEY, name " + text_type +
                                     " NOT NULL, price decimal(8,2), note " + text_type + ")",
                                 std::string("INSERT INTO shop VALUES (1, 'bolt', 0.25, NULL), (2, 'it''s; a nut', "
                                             "1.50, 'line\nbreak'), (3, 'washer', NULL, '')")}) {
    ASSERT_TRUE(fixture->execute(sql));
  }
  const std::filesystem::path dump = folder.path() / "fixture.sql";
  // pg_dump needs --inserts, since its default COPY format is refused; mariadb-dump writes INSERT
  // statements by itself.
  output_of(dump_command() + (pg() ? "--inserts " : "") + kFixture + " > " + shell_quoted(dump.string()));
  // Recreating the database removes the table t of SetUp and cuts the connections of the fixture's
  // driver on PostgreSQL, so the replay uses a new driver.
  fresh_database(kDatabase);
  auto empty = connect(kDatabase);
  ASSERT_TRUE(empty);
  auto ran = import_sql_file(runtime, *empty, dump);
  ASSERT_TRUE(ran) << ran.error().message << "\n" << ran.error().detail.value_or("");
  const std::string query = "SELECT id, name, price, note FROM shop ORDER BY id";
  // The replayed rows are compared with the source's rows as the same server returns them, so the
  // test needs no expected text for each engine's decimals.
  EXPECT_EQ(rows(*empty, query), rows(*fixture, query));
}

INSTANTIATE_TEST_SUITE_P(Servers, ScriptOnServer, ::testing::Values(Engine::postgres, Engine::mysql),
                         [](const auto& info) { return info.param == Engine::postgres ? "Postgres" : "Mariadb"; });

// A parameterized test runs for each value its suite is instantiated with, so tests for PostgreSQL
// alone need a suite of their own. Set-up and helpers are inherited.
class ScriptOnPostgres : public ScriptOnServer {};

TEST_P(ScriptOnPostgres, WrappedFailureLeavesNothing) {
  auto ran = run(*driver,
                 "INSERT INTO t VALUES (1, 'a');\nINSERT INTO t VALUES (2, 'b');\n"
                 "INSERT INTO t VALUES (1, 'dup');\nSELECT 1;\nSELECT 2;");
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message.starts_with("Statement 3 of 5 failed: duplicate key value")) << ran.error().message;
  EXPECT_TRUE(ran.error().message.ends_with(" — nothing was imported (the transaction was rolled back)."));
  // Statements 1 and 2 had succeeded before the duplicate key, so a count of 0 shows that the
  // rollback took them back.
  EXPECT_EQ(rows(*driver, "SELECT count(*) FROM t"), Json::parse("[[0]]"));
}

TEST_P(ScriptOnPostgres, StatementsThatRefuseATransactionRunUnwrapped) {
  struct Case {
    std::string script;
    std::string quoted;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'a');\nVACUUM t;", "VACUUM t"},
      {"INSERT INTO t VALUES (1, 'a');\nCREATE INDEX CONCURRENTLY t_name ON t (name);",
       "CREATE INDEX CONCURRENTLY t_name ON t (name)"},
  };
  for (const Case& test : cases) {
    // Each script inserts key 1 and keeps it, as nothing wraps the run. Without this DELETE the
    // second case would fail on a duplicate key.
    ASSERT_TRUE(driver->execute("DELETE FROM t"));
    auto ran = run(*driver, test.script);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->transactional, false);
    EXPECT_EQ(ran->note, "“" + test.quoted + "” can't run inside a transaction, so the import ran without one.");
  }
  EXPECT_EQ(rows(*driver, "SELECT count(*) FROM t"), Json::parse("[[1]]"));
}

TEST_P(ScriptOnPostgres, PgDumpsDefaultFormatIsRefusedBeforeAnythingRuns) {
  ASSERT_TRUE(driver->execute("INSERT INTO t VALUES (1, 'a')"));
  const std::filesystem::path dump = folder.path() / "copy.sql";
  output_of(dump_command() + kDatabase + " > " + shell_quoted(dump.string()));
  // The dump holds the CREATE TABLE for t, so t still being absent after the import shows that no
  // earlier statement of the file ran.
  ASSERT_TRUE(driver->execute("DROP TABLE t"));
  auto ran = import_sql_file(runtime, *driver, dump);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kCopyFromStdin);
  // Just the end is compared, which leaves room for the comments pg_dump writes before the COPY.
  EXPECT_TRUE(ran.error().detail.value_or("").ends_with("COPY public.t (id, name) FROM stdin"))
      << ran.error().detail.value_or("");
  EXPECT_EQ(rows(*driver, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), Json::parse("[[0]]"));

  struct Case {
    std::string statement;
    bool refused;
  };
  const Case cases[] = {
      {"  copy t FROM STDIN", true},
      {"--\n-- Data for t\n/* rows */\nCOPY t FROM stdin", true},
      {"COPY t (id, name) FROM stdin WITH (FORMAT csv)", true},
      {"copy t from '/tmp/file.csv'", false},
  };
  // The table t is gone by now, so the COPY from a server file fails as well, but with the
  // server's message. That is why each case must fail and the message tells them apart.
  for (const Case& test : cases) {
    auto checked = run(*driver, test.statement + ";");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message == kCopyFromStdin, test.refused) << checked.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ScriptOnPostgres, ::testing::Values(Engine::postgres),
                         [](const auto&) { return "Postgres"; });

// SQL Server: the scripted server answers the wrapping statements and logs
// the batches in the order they came.
class ScriptOnTds : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(test::tds_params());
    ASSERT_TRUE(connected) << connected.error().message;
    driver = std::move(*connected);
  }
  Result<ScriptImportResult> run(const std::string& script) {
    const std::filesystem::path path = folder.path() / "script.sql";
    write_bytes(path, script);
    // Taken after connecting and right before the import, so batches() leaves out what earlier
    // tests and cases sent.
    logged_before = test::tds_logged_requests().size();
    return import_sql_file(runtime, *driver, path);
  }
  // Gives the SQL batches logged since the last run() in the order they were sent, without
  // requests of other kinds.
  std::vector<std::string> batches() const {
    std::vector<std::string> sent;
    const auto all = test::tds_logged_requests();
    for (std::size_t at = logged_before; at < all.size(); ++at)
      // The session's own SELECT @@SPID on opening is not the script's.
      if (all[at].value("kind", "") == "batch" && all[at].value("sql", "") != "SELECT @@SPID")
        sent.push_back(all[at].value("sql", ""));
    return sent;
  }

  TaskRuntime runtime{2, 4};
  TestFolder folder;
  std::unique_ptr<SqlDriver> driver;
  std::size_t logged_before = 0;
};

TEST_F(ScriptOnTds, WrapsCommitsAndRollsBack) {
  struct Case {
    std::string script;
    std::vector<std::string> batches;
    std::string error;  // the message's start; empty: it succeeds
  };
  const std::string one = "INSERT INTO [dbo].[script_t] VALUES (1, N'a')";
  const std::string two = "INSERT INTO [dbo].[script_t] VALUES (2, N'b')";
  const std::string dup = "INSERT INTO [dbo].[script_t] VALUES (1, N'again')";
  const std::string backup = "BACKUP DATABASE shop TO DISK = 'shop.bak'";
  // The cases are a commit, a rollback and an unwrapped run. In the second, the batch after the
  // failing one must be missing from the log. In the third, SQL Server doesn't allow BACKUP
  // DATABASE inside a transaction, so neither BEGIN TRANSACTION nor COMMIT is sent.
  const Case cases[] = {
      {one + "\nGO\n" + two + "\nGO\n", {"BEGIN TRANSACTION", one, two, "COMMIT"}, ""},
      {one + "\nGO\n" + dup + "\nGO\n" + two,
       {"BEGIN TRANSACTION", one, dup, "IF @@TRANCOUNT > 0 ROLLBACK"},
       "Statement 2 of 3 failed: "},
      {backup + "\nGO\n" + one, {backup, one}, ""},
  };
  for (const Case& test : cases) {
    auto ran = run(test.script);
    if (test.error.empty()) {
      ASSERT_TRUE(ran) << ran.error().message;
    } else {
      ASSERT_FALSE(ran);
      EXPECT_TRUE(ran.error().message.starts_with(test.error)) << ran.error().message;
      EXPECT_TRUE(ran.error().message.ends_with(" — nothing was imported (the transaction was rolled back)."));
    }
    // The comparison is of the whole list, so an extra, missing or reordered batch fails the case.
    EXPECT_EQ(batches(), test.batches);
  }
}

}  // namespace script_import_services_test
}  // namespace pelmar
