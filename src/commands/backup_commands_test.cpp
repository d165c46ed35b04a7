// backup_start, restore_start, backup_tools and backup_script without the
// test servers: SQLite through VACUUM INTO, and stand-in client tools on
// PATH for pg_dump, psql and mysql that record what they receive. The
// refusals of a restore as a table, the grant used once, the messages of a
// missing, hanging or failing tool, cancel, and the private folder gone
// after every end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "atomic_file/test_folder.hpp"
#include "backup/tool_command.hpp"
#include "commands/test_support.hpp"
#include "credentials/memory_store.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"
#include "tunnel/tunnel_map.hpp"

namespace pelmar::commands_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the bytes as they are. A file that can't be opened gives an empty string, so a test that
// cares about a missing file has to ask fs::exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own database, output folder, tools folder and states. PATH is pointed at the
// tools folder while a test runs, so the client tools it meets there are the ones it wrote with
// tool().
class Backups : public CommandsFixture {
 protected:
  Backups() {
    app.states().manage(save_grants);
    app.states().manage(open_grants);
    app.states().manage(jobs);
    app.states().manage(tunnels);
    // Cast to the interface, because the commands ask for a CredentialStore and not for the
    // in-memory class behind it.
    app.states().manage(std::shared_ptr<CredentialStore>(credentials));
    sqlite_testing::write_fixture(database, R"(
      CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
      INSERT INTO items VALUES (1, 'bolt'), (2, 'nut');)");
    // Each profile below stands for one path through the commands: a real file, a plain server,
    // production, read-only, the MySQL side, no database, a name that needs escaping, and an
    // engine without client backups.
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    auto pg = profile("pg", "Shop", Engine::postgres);
    pg.database = "shop";
    pg.username = "app";
    auto prod = profile("prod", "Live shop", Engine::postgres);
    prod.database = "shop";
    prod.is_production = true;
    auto locked = profile("locked", "Locked", Engine::postgres);
    locked.database = "shop";
    locked.read_only = true;
    auto my = profile("my", "Maria", Engine::mysql);
    my.database = "shop";
    auto nodb = profile("nodb", "No database", Engine::postgres);
    auto sql_server = profile("ms", "Reports", Engine::mssql);
    // The closing bracket and the space exercise both rules of the SQL Server script: doubling
    // inside the brackets and the underscore in the file name.
    sql_server.database = "sales]2024 q1";
    save_profiles({lite, pg, prod, locked, my, nodb, sql_server, profile("cache", "Cache", Engine::redis)});
    // The passwords share the word Secret, so a test can search a log, an event or an error text
    // for a leak with one short word.
    credentials->put("pg", "pg-Secret:1");
    credentials->put("prod", "pg-Secret:1");
    credentials->put("my", "my-Secret\"2");
    // The only connection on a real database file, since VACUUM INTO has to run for real. All the
    // profiles are connected, so a refusal comes from the guard under test and not from a missing
    // connection.
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    for (const char* id : {"pg", "prod", "locked", "nodb"}) connect(id);
    connect("my", SqlEngine::mysql);
    connect("ms", SqlEngine::mssql);
    connect_redis("cache");
    // Kept for the destructor, which puts it back so that later tests in the same process find
    // their programs again. An unset PATH is restored as an empty one.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", tools.path().c_str(), 1);
  }
  ~Backups() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("PGPASSWORD");
    ::unsetenv("MYSQL_PWD");
  }

  // A stand-in tool: records its arguments, environment and the modes of
  // its option file and folder, then runs `body`.
  void tool(const std::string& name, const std::string& body) {
    // The script calls stat, dirname, env and sed by absolute path because PATH holds nothing but
    // the tools folder. It appends to its log, so several runs of one tool, such as a version
    // probe and then the dump, stand in order in one file.
    const fs::path path = tools.path() / name;
    const std::string log = (tools.path() / (name + ".log")).string();
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable and can be started.
    std::ofstream(path)
        << "#!/bin/sh\n"
        << "for a in \"$@\"; do echo \"arg:$a\"; case \"$a\" in --defaults-extra-file=*) "
           "f=\"${a#--defaults-extra-file=}\"; echo \"mode:$(/usr/bin/stat -c %a \"$f\")\"; "
           "echo \"dir:$(/usr/bin/dirname \"$f\")\"; echo \"dirmode:$(/usr/bin/stat -c %a \"$(/usr/bin/dirname "
           "\"$f\")\")\";; "
           "esac; done >> '"
        << log << "'\n/usr/bin/env | /bin/sed 's/^/env:/' >> '" << log
        << "'\nif [ -n \"$PGPASSFILE\" ]; then echo \"mode:$(/usr/bin/stat -c %a \"$PGPASSFILE\")\" >> '" << log
        << "'; echo \"dir:$(/usr/bin/dirname \"$PGPASSFILE\")\" >> '" << log << "'; fi\n"
        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string log_of(const std::string& name) { return read_text(tools.path() / (name + ".log")); }
  // Returns the matching lines without their prefix, in log order: with "arg:", the line
  // "arg:--port=5432" gives "--port=5432".
  std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
  }

  // Plays the Save dialog: the path is granted but no file is made. A grant serves one backup, so
  // a test that backs up twice calls this twice.
  std::string saved(std::string_view name) {
    const fs::path path = out.path() / name;
    save_grants->remember(path);
    return path.string();
  }
  // Plays the Open dialog: writes the file first, then grants one read of it.
  std::string opened(std::string_view name, std::string_view content) {
    const fs::path path = out.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    open_grants->remember(path);
    return path.string();
  }
  // A null options value reaches backup_start as an empty optional, the same as a caller that
  // sends no format, and so means a plain dump.
  Reply backup(std::string id, std::string path, Json options = nullptr, std::string job = "b1") {
    return call("backup_start", {{"id", id}, {"path", path}, {"options", options}, {"jobId", job}});
  }
  // Null for production means not confirmed, since restore_start takes a missing value as false.
  Reply restore(std::string id, std::string path, std::string name, Json production = nullptr) {
    return call(
        "restore_start",
        {{"id", id}, {"path", path}, {"confirmName", name}, {"confirmProduction", production}, {"jobId", "r1"}});
  }
  // Looks at settled entries and filters by action, so a test can count the records of backups and
  // restores separately.
  std::vector<AuditEntry> audits(std::string_view action) {
    std::vector<AuditEntry> found;
    for (auto& entry : audit->settled_entries())
      if (entry.event.action == action) found.push_back(entry);
    return found;
  }

  conn_io_test::TestFolder data;
  atomic_file::testing_support::TestFolder out;
  atomic_file::testing_support::TestFolder tools;
  std::string saved_path;
  // Initialised from data, so it has to stay declared after it: members are built in declaration
  // order.
  fs::path database = data.path() / "shop.db";
  std::shared_ptr<SaveGrants> save_grants = std::make_shared<SaveGrants>();
  std::shared_ptr<OpenGrants> open_grants = std::make_shared<OpenGrants>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
  std::shared_ptr<TunnelMap> tunnels = std::make_shared<TunnelMap>();
  // Held as the concrete class so that the constructor can put passwords into it.
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
};

TEST_F(Backups, SqliteCopiesThroughVacuumInto) {
  // The apostrophe in the folder's name breaks the SQL statement unless write_part_file doubles
  // it.
  const fs::path folder = out.path() / "it's here";
  fs::create_directories(folder);
  const fs::path target = folder / "copy.db";
  save_grants->remember(target);
  // A leftover part file: the backup succeeds only if backup_start removes it first, because the
  // private file is created with O_EXCL.
  std::ofstream(target.string() + ".part") << "left over";
  const Reply reply = backup("lite", target.string());
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const Json result = parsed(reply);
  EXPECT_EQ(result["file"], "copy.db");
  EXPECT_EQ(result["tool"], "VACUUM INTO");
  EXPECT_EQ(result["bytes"], fs::file_size(target));
  // The mode was set when the part file was created, and the rename carried it over to the target.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  // Opens the copy with a driver of its own and asks SQLite about it, so a file that merely has
  // the right name and size wouldn't pass.
  auto copy = sqlite_testing::connect_driver(target.string());
  auto session = copy->open_session();
  ASSERT_TRUE(session);
  auto page = collect_results(**session, "PRAGMA integrity_check");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.at(0).at(0), "ok");
  auto rows = collect_results(**session, "SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id)");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.at(0).at(0), "bolt,nut");
  const auto records = audits("backup");
  ASSERT_EQ(records.size(), 1u);
  // No format suffix for SQLite, and only the file's name, not its folder.
  EXPECT_EQ(records[0].event.detail, "VACUUM INTO \u2192 file copy.db");
  EXPECT_EQ(records[0].outcome, AuditOutcome::ok);
  // The grant was used: the same path again is refused.
  expect_error(
      backup("lite", target.string()), "queryError",
      "Refusing to write " + target.string() + ": files can only be saved to a location chosen in the Save dialog.");
}

TEST_F(Backups, PgDumpGetsNoPasswordOnItsCommandLineOrEnvironment) {
  ::setenv("PGPASSWORD", "inherited-pg", 1);
  ::setenv("MYSQL_PWD", "inherited-my", 1);
  // Writes exactly ten bytes to the path given by --file, which is the number the result has to
  // report.
  tool("pg_dump", "for a in \"$@\"; do case \"$a\" in --file=*) printf 'PGDMP-data' > \"${a#--file=}\";; esac; done");
  // Prints a MariaDB version on each run, since flavour_of_tool asks the tool itself; the dump
  // goes to --result-file instead of --file.
  tool("mysqldump",
       "echo 'mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB'; for a in \"$@\"; do case \"$a\" in --result-file=*) "
       "echo '-- dump' > \"${a#--result-file=}\";; esac; done");
  const std::string path = saved("shop.dump");
  const Reply reply = backup("pg", path, {{"format", "custom"}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  EXPECT_EQ(parsed(reply), Json({{"bytes", 10}, {"file", "shop.dump"}, {"tool", "pg_dump"}}));
  EXPECT_EQ(read_text(path), "PGDMP-data");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string seen = log_of("pg_dump");
  // The log holds arguments and environment together, so one search covers both. The inherited
  // variables were set above to show that they are dropped as well.
  EXPECT_EQ(seen.find("pg-Secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("inherited"), std::string::npos) << seen;
  // The whole list in order, so an added or moved option fails the test. The tool is given the
  // part path, not the path the user picked.
  EXPECT_EQ(
      lines_with(seen, "arg:"),
      (std::vector<std::string>{"--no-password", "--host=127.0.0.1", "--port=5432", "--username=app",
                                "--dbname=dbname='shop'", "--format=custom", "--no-sync", "--file=" + path + ".part"}));
  // One line means one run: PostgreSQL's tool isn't probed for its version here. The password file
  // is readable by its owner alone.
  EXPECT_EQ(lines_with(seen, "mode:"), std::vector<std::string>{"600"});
  ASSERT_EQ(lines_with(seen, "dir:").size(), 1u);
  EXPECT_FALSE(fs::exists(lines_with(seen, "dir:")[0])) << "the password folder outlived the run";

  const std::string my_path = saved("maria.sql");
  // Asks for the custom format on purpose: MySQL has none, and the audit detail checked below
  // carries no format suffix.
  const Reply maria = backup("my", my_path, {{"format", "custom"}}, "b2");
  ASSERT_EQ(maria.outcome, Reply::Outcome::resolved) << maria.json;
  const std::string my_seen = log_of("mysqldump");
  EXPECT_EQ(my_seen.find("my-Secret"), std::string::npos);
  EXPECT_EQ(my_seen.find("inherited"), std::string::npos);
  const auto args = lines_with(my_seen, "arg:");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--set-gtid-purged=OFF"), 0) << "MariaDB refuses it";
  // The log also holds the version probe, so the last argument is that of the dump run.
  EXPECT_EQ(args.back(), "shop");
  // A single entry although the tool ran more than once, because only the dump run is given an
  // option file.
  EXPECT_EQ(lines_with(my_seen, "mode:"), (std::vector<std::string>{"600"}));
  EXPECT_EQ(lines_with(my_seen, "dirmode:"), (std::vector<std::string>{"700"}));
  EXPECT_FALSE(fs::exists(lines_with(my_seen, "dir:").at(0)));

  const auto records = audits("backup");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event.detail, "pg_dump (custom) \u2192 file shop.dump");
  EXPECT_EQ(records[1].event.detail, "mysqldump \u2192 file maria.sql");
  // Events sent to the window, such as job progress, must not carry either password.
  for (const auto& event : app_shell().events()) EXPECT_EQ(event.payload.dump().find("Secret"), std::string::npos);
}

TEST_F(Backups, FailingToolLeavesTheOlderFileAndMasksTheEcho) {
  // Leaves a partial file, repeats the password on stderr and exits with 1, so cleanup, masking
  // and the error message are tested in one run.
  tool("pg_dump",
       "for a in \"$@\"; do case \"$a\" in --file=*) echo partial > \"${a#--file=}\";; esac; done\n"
       "echo 'pg_dump: error: connection to server failed: password pg-Secret:1 rejected' >&2\n"
       "echo 'pg_dump: error: aborting because of server version mismatch' >&2\nexit 1");
  const std::string path = saved("shop.sql");
  std::ofstream(path) << "older backup";
  // The capital C matters: the format is compared exactly, so this is a plain dump in the
  // arguments and in the audit record.
  const Reply reply = backup("pg", path, {{"format", "Custom"}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected);
  const Json error = parsed(reply);
  EXPECT_EQ(error["message"], "pg_dump failed (exit code: 1)");
  const std::string detail = error["detail"];
  EXPECT_EQ(detail.find("pg-Secret"), std::string::npos) << detail;
  // The tool's last stderr line has to survive the masking, as it tells the user the cause.
  EXPECT_TRUE(detail.ends_with("pg_dump: error: aborting because of server version mismatch")) << detail;
  // The target was never touched, because the rename happens only after a successful run.
  EXPECT_EQ(read_text(path), "older backup");
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_NE(std::ranges::count(lines_with(log_of("pg_dump"), "arg:"), "--format=plain"), 0);
  const auto records = audits("backup");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.detail, "pg_dump (plain) \u2192 file shop.sql");
  EXPECT_EQ(records[0].outcome, AuditOutcome::error);
  // The error text in the audit record is masked too, not only the reply.
  EXPECT_EQ(records[0].error_text.value_or("").find("pg-Secret"), std::string::npos);
}

TEST_F(Backups, TheToolsFileIsKeptOnlyAsAnOwnerOnlyFile) {
  struct Case {
    const char* what;
    std::string writes;  // what the stand-in does with its --file path, in $f
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a wider mode is narrowed", "printf 'PGDMP-data' > \"$f\"; /bin/chmod 644 \"$f\"", true},
      {"no file", ":", false},
      {"a link elsewhere", "printf 'PGDMP-data' > \"$f.real\"; /bin/ln -s \"$f.real\" \"$f\"", false},
  };
  int round = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    // The loop puts the --file value into $f, and the case's own commands then act on it.
    tool("pg_dump", "for a in \"$@\"; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done; " + item.writes);
    // Each round has its own file and job id, kept-1.dump with k1 and so on, so no round sees what
    // another left behind.
    const std::string path = saved("kept-" + std::to_string(++round) + ".dump");
    const Reply reply = backup("pg", path, {{"format", "custom"}}, "k" + std::to_string(round));
    // Asks about the entry itself. Following the link would report on the file it points to
    // instead of the link that has to be gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".part")));
    if (item.kept) {
      ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
      EXPECT_EQ(read_text(path), "PGDMP-data");
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      expect_error(reply, "queryError", "The tool didn't leave a backup file at " + path + ".part.");
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
  }
}

TEST_F(Backups, CancelStopsTheToolAndRemovesThePartFile) {
  // With exec, sleep takes the shell's place, so stopping the tool's process stops the sleep
  // itself and no child is left running for 30 seconds.
  tool("pg_dump",
       "for a in \"$@\"; do case \"$a\" in --file=*) echo begun > \"${a#--file=}\";; esac; done\n"
       "exec /bin/sleep 30");
  const std::string path = saved("slow.sql");
  // backup() returns only when the job has ended, so it runs on another thread while this one
  // cancels.
  auto running = std::async(std::launch::async, [&] { return backup("pg", path, nullptr, "slow-1"); });
  // The part file shows that the tool has really started; cancelling earlier would test a
  // different path. The wait gives up after 400 rounds of 10 ms, about four seconds.
  for (int attempt = 0; attempt < 400 && !fs::exists(path + ".part"); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The job belongs to the window that started it, so the cancel has to name that window's label
  // as well as the job id.
  EXPECT_TRUE(jobs->cancel_owned_job("slow-1", "main"));
  const Reply reply = running.get();
  expect_error(reply, "queryError", "Cancelled. The tool was stopped");
  EXPECT_FALSE(fs::exists(path + ".part"));
  // No backup existed at this path before, so a cancelled run must leave nothing there.
  EXPECT_FALSE(fs::exists(path));
  const auto records = audits("backup");
  ASSERT_EQ(records.size(), 1u);
  // A cancel is recorded as an outcome of its own and not as an error.
  EXPECT_EQ(records[0].outcome, AuditOutcome::cancelled);
}

TEST_F(Backups, RefusalsBeforeAnyToolRuns) {
  // An empty kind means that only the message is compared.
  struct Case {
    const char* what;
    std::string id;
    std::string job;
    const char* kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad job id", "pg", "a b", "internal", "invalid job id"},
      {"unknown connection", "nobody", "j", "", "unknown connection"},
      {"redis", "cache", "j", "queryError", "Redis backups are made by the server (BGSAVE)."},
      {"sql server", "ms", "j", "queryError",
       "SQL Server backups run on the server: use \u201cScript BACKUP DATABASE\u201d."},
      {"no database", "nodb", "j", "queryError", std::string(kNoDatabaseMessage)},
      {"tool missing", "my", "j", "queryError", "mysqldump wasn't found on this computer."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    const std::string path = saved(std::string(item.what) + ".out");
    std::ofstream(path + ".part") << "stale";
    const Reply reply = backup(item.id, path, nullptr, item.job);
    const Json error = parsed(reply);
    EXPECT_EQ(error.value("message", ""), item.message) << reply.json;
    if (*item.kind != '\0') {
      EXPECT_EQ(error.value("kind", ""), item.kind);
    }
  }
  // The refusals come before audit_action, so none of them leaves a record.
  EXPECT_TRUE(audits("backup").empty());
}

TEST_F(Backups, BackupToolsAnswersPerEngine) {
  tool("psql", "echo 'psql (PostgreSQL) 15.5'");
  // Never answers its version question. The probe has to give up and still list the tool, with a
  // null version.
  tool("pg_restore", "exec /bin/sleep 30");
  tool("mysql", "echo 'mysql  Ver 15.1 Distrib 10.11.6-MariaDB'");
  const Json my = parsed(call("backup_tools", {{"id", "my"}}));
  EXPECT_EQ(my["engine"], "mysql");
  // No mysqldump was written into the tools folder, so there is no dump tool and a reason is
  // given, yet the restore list is still filled.
  EXPECT_TRUE(my["dump"].is_null());
  EXPECT_EQ(my["unavailable"],
            "mysqldump wasn't found on this computer (looked in PATH and the usual install folders). Install the "
            "MySQL client tools.");
  ASSERT_EQ(my["restore"].size(), 1u);
  EXPECT_EQ(my["restore"][0]["version"], "mysql  Ver 15.1 Distrib 10.11.6-MariaDB");
  const Json pg = parsed(call("backup_tools", {{"id", "pg"}}));
  EXPECT_EQ(pg["engine"], "postgres");
  ASSERT_EQ(pg["restore"].size(), 2u);
  EXPECT_EQ(pg["restore"][0]["name"], "pg_restore");
  EXPECT_TRUE(pg["restore"][0]["version"].is_null()) << "a tool hanging on --version";
  EXPECT_EQ(
      pg["restore"][1],
      Json({{"name", "psql"}, {"path", (tools.path() / "psql").string()}, {"version", "psql (PostgreSQL) 15.5"}}));
  // Compares the whole object, so an engine with a builtin way is also shown to report no tools
  // and no reason for being unavailable.
  EXPECT_EQ(parsed(call("backup_tools", {{"id", "lite"}})),
            Json({{"engine", "sqlite"},
                  {"unavailable", nullptr},
                  {"dump", nullptr},
                  {"restore", Json::array()},
                  {"builtin", "A consistent copy of the database file (VACUUM INTO); no tool needed."}}));
  EXPECT_EQ(parsed(call("backup_tools", {{"id", "cache"}}))["unavailable"],
            "Redis backups are made by the server (BGSAVE / AOF), not by a client.");
}

TEST_F(Backups, RestoreGuardsInOrder) {
  tool("psql", "exit 0");
  struct Case {
    const char* what;
    std::string id;
    std::string name;
    // Json and not bool, so that a case can send null, the state before the user was asked.
    Json production;
    bool grant;
    std::string message;
    std::optional<std::string> detail;
  };
  const std::string refusal_to_read =
      "Refusing to read " + (out.path() / "in.sql").string() + ": import a file by choosing it in the Open dialog.";
  // Several cases are wrong in two ways at once, and the expected message shows which guard comes
  // first: "locked" also has a wrong name, and "Shop" for "prod" also lacks the confirmation. The
  // blanks around " Live shop " show that the typed name is trimmed.
  const std::vector<Case> cases = {
      {"read-only before the name", "locked", "wrong", true, true, std::string(kReadOnlyRefusal), std::nullopt},
      {"wrong name", "pg", "shop", nullptr, true,
       "Type the connection's name (\u201cShop\u201d) to restore into it. Nothing was changed.", std::nullopt},
      {"production wrong name first", "prod", "Shop", nullptr, true,
       "Type the connection's name (\u201cLive shop\u201d) to restore into it. Nothing was changed.", std::nullopt},
      {"production unconfirmed", "prod", " Live shop ", nullptr, true,
       "\u201cLive shop\u201d is a production connection: confirm the restore first.", "confirm-production"},
      {"other engines", "lite", "File", nullptr, true,
       "Restore runs pg_restore / psql or mysql: it isn't available for this engine (SQLite: open the copy as a "
       "connection; SQL Server: RESTORE DATABASE on the server).",
       std::nullopt},
      {"not picked", "pg", "Shop", nullptr, false, refusal_to_read, std::nullopt},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    const fs::path path = out.path() / "in.sql";
    std::ofstream(path) << "SELECT 1;\n";
    // Each round that grants the path also uses the grant up below, so the last case, which grants
    // nothing, really starts without one.
    if (item.grant) open_grants->remember(path);
    const Json error = parsed(restore(item.id, path.string(), item.name, item.production));
    EXPECT_EQ(error.value("message", ""), item.message);
    // A missing detail and a null one both count as none, so a case without a detail fails if one
    // appears.
    EXPECT_EQ(error.contains("detail") && error["detail"].is_string() ? std::optional<std::string>(error["detail"])
                                                                      : std::nullopt,
              item.detail);
    // A refusal before the grant check leaves the pick usable once.
    if (item.grant) {
      EXPECT_EQ(restore("pg", path.string(), "Shop").outcome, Reply::Outcome::resolved);
      // The second restore of the same path is refused: the one before it used up the grant.
      EXPECT_EQ(parsed(restore("pg", path.string(), "Shop")).value("message", ""), refusal_to_read);
    }
  }
  const std::string fine = opened("ok.sql", "SELECT 1;\n");
  // The right name together with the explicit confirmation gets through, and the reply is the name
  // of the client that ran.
  const Reply confirmed = restore("prod", fine, "Live shop", true);
  EXPECT_EQ(confirmed.json, "\"psql\"");
  const auto records = audits("restore");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().event.detail, "psql \u2190 file ok.sql");
}

TEST_F(Backups, RestoreRefusesScriptsThatStartPrograms) {
  // Leaves a marker file when started, so its absence below proves that the script was refused
  // before psql ran.
  tool("psql", "echo ran >> '" + (tools.path() / "psql.ran").string() + "'");
  // Has to report a MySQL version and not a MariaDB one: check_mysql_script runs only for MySQL's
  // client.
  tool("mysql", "echo 'mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)'");
  // The command stands on the second line, so the message also shows that lines are counted from
  // one.
  const std::string shell = opened("shell.sql", "CREATE TABLE t (a int);\n\\! touch /tmp/pwned\n");
  expect_error(restore("pg", shell, "Shop"), "queryError",
               "Line 2 of the restore file runs the psql command \\!, which a dump doesn't need and which could start "
               "a program, write or read a file on this computer: remove it and restore again (a dump may hold "
               "\\connect to a database, \\restrict, \\unrestrict and \\set ON_ERROR_STOP on).");
  EXPECT_FALSE(fs::exists(tools.path() / "psql.ran"));
  const std::string my_shell = opened("my.sql", "SELECT 1;\nsystem rm -rf /\n");
  expect_error(restore("my", my_shell, "Maria"), "queryError",
               "Line 2 of the restore file runs system, which starts a shell or another program: remove it and "
               "restore again.");
  const std::string relative = "relative.sql";
  // Even a remembered grant doesn't get a relative path through. The test asks only for some
  // message, not for a certain one.
  open_grants->remember(relative);
  EXPECT_FALSE(parsed(restore("pg", relative, "Shop")).value("message", "").empty());
}

TEST_F(Backups, SqlServerScript) {
  const Reply reply = call("backup_script", {{"id", "ms"}});
  // The doubled bracket stands in the identifier only; in the file name the bracket and the space
  // have both become underscores.
  EXPECT_EQ(parsed(reply),
            "-- SQL Server writes this file on the SERVER, in its default backup folder (or the path you give).\n"
            "-- COPY_ONLY keeps the server's own backup chain intact. Review, then run.\n"
            "BACKUP DATABASE [sales]]2024 q1]\n"
            "  TO DISK = N'sales_2024_q1.bak'\n"
            "  WITH COPY_ONLY, INIT, CHECKSUM, STATS = 10;\n");
  EXPECT_EQ(mssql_backup_script("Ünï.db-x"), mssql_backup_script("Ünï.db-x"));
  // Letters outside ASCII and the hyphen stay, and the dot becomes an underscore, so the only dot
  // in the file name is the one before bak.
  EXPECT_NE(mssql_backup_script("Ünï.db-x").find("N'Ünï_db-x.bak'"), std::string::npos);
  // An empty name still gives a pair of brackets. The command itself doesn't get here with one, as
  // it falls back to master.
  EXPECT_NE(mssql_backup_script("").find("[]"), std::string::npos);
  expect_error(call("backup_script", {{"id", "pg"}}), "queryError", "only SQL Server backups are scripted");
}

}  // namespace
}  // namespace pelmar::commands_test
