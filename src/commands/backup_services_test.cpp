// Backups and restores on the test servers with the real client tools:
// PostgreSQL in the custom and the plain format, restored into new empty
// databases and compared by pg_dump --schema-only and per-table checksums;
// over TLS and through the test SSH server; a plain script that sets what
// PostgreSQL 15 lacks; MariaDB likewise, compared by SHOW CREATE and
// CHECKSUM TABLE.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "atomic_file/test_folder.hpp"
#include "commands/backup_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/connection_services_support.hpp"
#include "commands/test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using connection_services::env;
using connection_services::env_port;
using Json = nlohmann::json;

// Runs a client program as the independent reader; its standard output.
std::string run_client(const std::string& command_line) {
  // Failures come back as text too: the exit status is dropped, so callers redirect stderr into
  // the output and compare it with what success prints, often the empty string.
  std::string output;
  // The deleter is pclose, which waits for the child, so the program has ended and its files and
  // database changes are in place when the caller goes on.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command_line.c_str(), "r"), ::pclose);
  // The text is not empty on purpose: a caller that expects "" from a successful command then
  // fails instead of passing.
  if (!pipe) return "(popen failed)";
  std::array<char, 8192> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), got);
  return output;
}

// The flags make the output comparable: -X ignores a local psqlrc, -q drops the command tags, -At
// prints bare values without headers or padding. With ON_ERROR_STOP a script ends at its first
// error. A successful CREATE therefore prints nothing. The trailing space lets callers append -c
// or -f.
std::string psql_prefix(const std::string& database) {
  return fmt::format("PGPASSWORD={} psql -X -q -v ON_ERROR_STOP=1 -At -h {} -p {} -U {} -d {} ",
                     env("PELMAR_PG_PASSWORD"), env("PELMAR_PG_HOST"), env("PELMAR_PG_PORT"), env("PELMAR_PG_USER"),
                     database);
}
// The SQL stands inside double quotes for the shell, so it must hold no double quotes, backticks
// or dollar signs; single quotes pass unchanged. Notices also arrive here through stderr, which is
// why callers do not check DROP DATABASE IF EXISTS: it prints one when the database is missing.
std::string psql(const std::string& database, const std::string& sql) {
  return run_client(psql_prefix(database) + "-c \"" + sql + "\" 2>&1");
}
// Without the random key of \restrict, which differs on every run.
std::string pg_schema(const std::string& database) {
  // stderr joins the dump before the grep, so an error of pg_dump stays in the returned text. The
  // dot in the pattern matches the leading backslash of the two lines that are removed.
  return run_client(fmt::format("PGPASSWORD={} pg_dump --schema-only -h {} -p {} -U {} -d {} 2>&1",
                                env("PELMAR_PG_PASSWORD"), env("PELMAR_PG_HOST"), env("PELMAR_PG_PORT"),
                                env("PELMAR_PG_USER"), database) +
                    " | grep -v '^.restrict \\|^.unrestrict '");
}
// Gives one line per table, for example "public.orders 500 " and a hash. Rows are cast to text and
// sorted by that text before hashing, so their physical order in the table does not matter, while
// a changed value, a lost row or an added column does.
std::string pg_checksums(const std::string& database) {
  std::string text;
  for (const char* table : {"shop.customers", "public.orders"}) {
    text += table;
    text += " " + psql(database, std::string("SELECT count(*) || ' ' || md5(string_agg(t::text, chr(10) ORDER BY "
                                             "t::text)) FROM ") +
                                     table + " t");
  }
  return text;
}

// With -N and -B the result is plain lines with tabs between columns and no header. As in psql(),
// the statement is in double quotes for the shell, so table names must not be quoted with
// backticks.
std::string mysql_client(const std::string& database, const std::string& sql) {
  return run_client(fmt::format(
      "MYSQL_PWD={} mysql --default-character-set=utf8mb4 --protocol=TCP -h {} -P {} -u {} -N -B {} -e \"{}\" 2>&1",
      env("PELMAR_MY_PASSWORD"), env("PELMAR_MY_HOST"), env("PELMAR_MY_PORT"), env("PELMAR_MY_USER"), database, sql));
}

// Covers what a dump can lose: an enum, an always generated identity, jsonb, bytea with a zero
// byte, NULLs, a quote and non-ASCII text. The trigger writes a constant time, so row checksums do
// not depend on when a row is inserted. 1 + i % 3 stays within customer ids 1 to 3: i = 500 gives
// customer 3 and total 750.00. The view starts at i = 67, with 100.50.
constexpr std::string_view kPgFixture = R"(
CREATE SCHEMA shop;
CREATE TYPE shop.mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE shop.customers (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text NOT NULL,
  mood shop.mood, prefs jsonb, photo bytea);
CREATE TABLE public.orders (id serial PRIMARY KEY, customer_id integer REFERENCES shop.customers(id),
  total numeric(10,2), changed_at timestamptz);
CREATE FUNCTION public.touch() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN NEW.changed_at := '2024-01-01 00:00:00+00'; RETURN NEW; END $$;
CREATE TRIGGER orders_touch BEFORE INSERT ON public.orders FOR EACH ROW EXECUTE FUNCTION public.touch();
CREATE VIEW shop.big_orders AS SELECT o.id, c.name FROM public.orders o JOIN shop.customers c ON c.id = o.customer_id
  WHERE o.total > 100;
INSERT INTO shop.customers (name, mood, prefs, photo) VALUES ('Ann', 'happy', '{"a": [1, 2]}', '\x00ff10'),
  ('Bo''b', 'sad', NULL, NULL), ('Zoë ☃', 'ok', '{"k": "v"}', '\xdeadbeef');
INSERT INTO public.orders (customer_id, total) SELECT 1 + i % 3, i * 1.5 FROM generate_series(1, 500) i;
)";

// DELIMITER is a command of the mysql client, not SQL, so this text has to go through that client;
// it lets a procedure body contain semicolons. The CALLs use customers 1 and 2 from the INSERT
// before them, as the foreign key demands. The first gives the row 250.50 with the note n250.50,
// which the view shows; 12.00 stays below its limit. The event is disabled, so it cannot change
// rows during the test.
constexpr std::string_view kMyFixture = R"(
CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) CHARACTER SET utf8mb4 NOT NULL,
  photo BLOB) ENGINE=InnoDB;
CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer_id INT, total DECIMAL(10,2), note TEXT,
  FOREIGN KEY (customer_id) REFERENCES customers(id)) ENGINE=InnoDB;
CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 100;
DELIMITER //
CREATE PROCEDURE add_order(IN c INT, IN t DECIMAL(10,2)) BEGIN INSERT INTO orders (customer_id, total) VALUES (c, t); END//
CREATE FUNCTION doubled(x INT) RETURNS INT DETERMINISTIC RETURN x * 2//
CREATE TRIGGER orders_note BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = CONCAT('n', NEW.total)//
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM orders WHERE total < 0//
DELIMITER ;
INSERT INTO customers (name, photo) VALUES ('Ann', X'00FF10'), ('Zoë 😀', X'DEADBEEF'), ('Bo''b', NULL);
CALL add_order(1, 250.50);
CALL add_order(2, 12.00);
)";

// Adds to the live services an app that has both the connection and the backup commands. The test
// bodies work through its helpers: seed profiles, connect, backup, restore, then compare databases
// with the independent clients above. The commands are addressed by connection id, and the grants,
// jobs and audit log are shared between app and test.
class LiveBackups : public connection_services::LiveServices {
 protected:
  void SetUp() override {
    LiveServices::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    engines_->set(Engine::mysql, sql_engine_setup([](const ConnectParams& params) { return connect_mysql(params); }));
    auto& states = backup_app_.states();
    manage_states(states);
    // The fixture keeps its own pointers to these objects, so a test can grant a path or read
    // audit entries on the very instances that the commands use.
    states.manage(save_grants_);
    states.manage(open_grants_);
    states.manage(jobs_);
    // The type is named so that the recording log is registered as the AuditLog interface and not
    // under its own class.
    states.manage<AuditLog>(audit_);
  }

  Reply call_backup(std::string_view name, const Json& arguments) {
    return backup_app_.call(name, arguments.dump(), "main");
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the id in the message
  // tells which connection failed.
  void connect(const std::string& id) {
    const Reply reply = call_backup("connect", {{"id", id}});
    ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << id << ": " << reply.json;
  }
  // Grants the path, then runs the backup and returns where the file should be. Job ids count up,
  // b-1, b-2 and so on, so no two backups of a test share one. The callers read the file right
  // after the return, so they rely on the reply coming when the backup is done.
  std::string backup(const std::string& id, const std::string& file, const std::string& format) {
    const fs::path path = out_.path() / file;
    save_grants_->remember(path);
    const Reply reply = call_backup("backup_start", {{"id", id},
                                                     {"path", path.string()},
                                                     {"options", {{"format", format}}},
                                                     {"jobId", "b-" + std::to_string(++jobs_started_)}});
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return path.string();
  }
  // Expects the reply to be the tool's name as a JSON string, so psql is compared as "psql" with
  // its quotes; an error text therefore fails and is shown. The name must be that of the
  // connection, not its id or database. The job id depends on the connection alone, so a second
  // restore into it reuses the id after the first has ended.
  void restore(const std::string& id, const std::string& name, const std::string& path, const std::string& tool) {
    open_grants_->remember(path);
    const Reply reply = call_backup(
        "restore_start",
        {{"id", id}, {"path", path}, {"confirmName", name}, {"confirmProduction", true}, {"jobId", "r-" + id}});
    EXPECT_EQ(reply.json, "\"" + tool + "\"");
  }
  ConnectionConfig pg_profile(const std::string& id, const std::string& database) {
    ConnectionConfig config = direct_profile(id);
    config.database = database;
    // The restores below pass this same text as confirmName, so the two have to change together.
    config.name = "Target " + id;
    return config;
  }

  atomic_file::testing_support::TestFolder out_;
  std::shared_ptr<SaveGrants> save_grants_ = std::make_shared<SaveGrants>();
  int jobs_started_ = 0;
  std::shared_ptr<OpenGrants> open_grants_ = std::make_shared<OpenGrants>();
  std::shared_ptr<JobRegistry> jobs_ = std::make_shared<JobRegistry>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit_ = std::make_shared<commands_test::RecordingAuditLog>();
  // Declared last, so it is destroyed first, while the fixture still holds the grants, jobs and
  // audit log registered in it. The lambda runs at once and joins both command tables into one.
  TestApp backup_app_{[] {
    std::vector<CommandSpec> table = connection_lifecycle_commands();
    for (CommandSpec& spec : backup_commands()) table.push_back(std::move(spec));
    return table;
  }()};
};

TEST_F(LiveBackups, PostgresRoundTripsInBothFormatsOverTlsAndTheTunnel) {
  // The process id keeps test runs that share a server apart; the DROP below clears what an
  // earlier run with the same id may have left.
  const std::string tag = std::to_string(::getpid());
  const std::string src = "pelmar_bk_src_" + tag;
  const std::vector<std::string> targets = {"pelmar_bk_c_" + tag, "pelmar_bk_p_" + tag, "pelmar_bk_t_" + tag};
  for (const std::string& database : std::vector<std::string>{src, targets[0], targets[1], targets[2]}) {
    psql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    ASSERT_EQ(psql("postgres", "CREATE DATABASE " + database), "");
  }
  const fs::path fixture = out_.path() / "fixture.sql";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before psql opens it.
  std::ofstream(fixture) << kPgFixture;
  ASSERT_EQ(run_client(psql_prefix(src) + "-f " + fixture.string() + " 2>&1"), "");

  ConnectionConfig tls = pg_profile("tls", src);
  tls.tls = TlsConfig{};
  tls.tls->mode = TlsMode::require;
  ConnectionConfig tunnelled = ssh_profile("ssh", SshAuthKind::password);
  tunnelled.database = src;
  // The SSH password is stored apart from the database password, under the connection id followed
  // by ".ssh".
  credentials_->put("ssh.ssh", env("PELMAR_SSH_PASSWORD"));
  ConnectionConfig production = pg_profile("c", targets[0]);
  // Makes one target a production connection, so the confirmProduction flag that restore() sends
  // is put to use.
  production.is_production = true;
  seed({pg_profile("src", src), production, pg_profile("p", targets[1]), pg_profile("t", targets[2]), tls, tunnelled});
  for (const char* id : {"src", "c", "p", "t", "tls", "ssh"}) connect(id);

  const std::string custom = backup("src", "shop.dump", "custom");
  const std::string plain = backup("src", "shop.sql", "");
  std::ifstream custom_in(custom, std::ios::binary);
  // Custom archives of pg_dump begin with these five bytes, which shows that the format option
  // took effect. A shorter file leaves zeros in the string and fails the comparison.
  std::string head(5, '\0');
  custom_in.read(head.data(), 5);
  EXPECT_EQ(head, "PGDMP");
  // psql is the expected reply for the custom archive as well, although reading the archive is the
  // part that pg_restore does, as the truncated file below shows.
  restore("c", "Target c", custom, "psql");
  restore("p", "Target p", plain, "psql");
  // A newer pg_dump's setting that PostgreSQL 15 lacks.
  const fs::path newer = out_.path() / "newer.sql";
  {
    std::ifstream in(plain);
    std::stringstream body;
    body << in.rdbuf();
    // The server rejects an unknown setting with an error, and the line comes first, so a restore
    // that stopped there would leave the target empty and fail the comparison below.
    std::ofstream(newer) << "SET transaction_timeout = 0;\n" << body.str();
  }
  restore("t", "Target t", newer.string(), "psql");

  const std::string schema = pg_schema(src);
  const std::string checksums = pg_checksums(src);
  // Guards the comparisons that follow: run_client returns errors as text, and two equal error
  // texts would otherwise count as equal schemas.
  ASSERT_NE(schema.find("CREATE TRIGGER orders_touch"), std::string::npos) << schema;
  ASSERT_NE(checksums.find("public.orders"), std::string::npos) << checksums;
  for (const std::string& database : targets) {
    EXPECT_EQ(pg_schema(database), schema) << database;
    EXPECT_EQ(pg_checksums(database), checksums) << database;
  }

  // A truncated archive fails in pg_restore and leaves the target as it was.
  const fs::path truncated = out_.path() / "truncated.dump";
  fs::copy_file(custom, truncated);
  // The first half keeps the signature, so the file is still taken for a custom archive and fails
  // only when its contents are read.
  fs::resize_file(truncated, fs::file_size(custom) / 2);
  open_grants_->remember(truncated);
  // Called directly because restore() expects success. The confirmProduction flag is left out, and
  // this connection, not marked as production, still gets as far as pg_restore.
  const Reply broken =
      call_backup("restore_start",
                  {{"id", "p"}, {"path", truncated.string()}, {"confirmName", "Target p"}, {"jobId", "r-truncated"}});
  EXPECT_NE(broken.json.find("pg_restore failed (exit code: 1)"), std::string::npos) << broken.json;
  EXPECT_EQ(pg_checksums(targets[1]), checksums);

  // Over the database it came from, after its rows and a table changed: what the backup holds replaces them.
  for (const std::string& file : {custom, plain}) {
    // Changes values, keeps only orders 1 to 10 of 500 and adds a column, so both the schema and
    // the checksums differ before each restore. Loading rows on top would not be enough; the extra
    // column has to go too.
    ASSERT_EQ(psql(src,
                   "UPDATE shop.customers SET name = 'changed'; DELETE FROM public.orders WHERE id > 10; "
                   "ALTER TABLE public.orders ADD COLUMN extra int"),
              "")
        << file;
    restore("src", "Target src", file, "psql");
    EXPECT_EQ(pg_schema(src), schema) << file;
    EXPECT_EQ(pg_checksums(src), checksums) << file;
  }

  const std::string over_tls = backup("tls", "tls.sql", "plain");
  const std::string through_ssh = backup("ssh", "ssh.sql", "plain");
  // Sizes are compared and not bytes, because the random key differs between dumps. The source
  // holds the same data as when the plain file was made, since the loop above has just restored
  // it.
  EXPECT_EQ(fs::file_size(over_tls), fs::file_size(plain));
  EXPECT_EQ(fs::file_size(through_ssh), fs::file_size(plain));

  for (const auto& entry : audit_->settled_entries()) {
    // The truncated restore is the one entry that must have settled as an error. An entry without
    // a detail is treated as empty text and so must be ok.
    const bool broken_file = entry.event.detail.value_or("").ends_with("truncated.dump");
    EXPECT_EQ(entry.outcome, broken_file ? AuditOutcome::error : AuditOutcome::ok) << entry.event.action;
    EXPECT_EQ(entry.event.detail.value_or("").find(env("PELMAR_PG_PASSWORD")), std::string::npos);
  }
  for (const char* id : {"src", "c", "p", "t", "tls", "ssh"}) call_backup("disconnect", {{"id", id}});
  for (const std::string& database : std::vector<std::string>{src, targets[0], targets[1], targets[2]})
    psql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

// A plain script is read as psql reads it before psql runs it: the client
// commands of a crafted file are refused and run nothing, while a dump of
// texts that look like them, with backslashes and "\." lines, restores whole.
TEST_F(LiveBackups, PlainScriptsRunNoClientCommandsButDumpsOfLookalikeTextsRestore) {
  const std::string tag = std::to_string(::getpid());
  const std::string src = "pelmar_bk_look_" + tag;
  const std::string target = "pelmar_bk_lookt_" + tag;
  for (const std::string& database : {src, target}) {
    psql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    ASSERT_EQ(psql("postgres", "CREATE DATABASE " + database), "");
  }
  const fs::path fixture = out_.path() / "lookalike.sql";
  // Each backslash is within a quoted string or the $$ body, so psql loads this fixture without
  // taking one as a command. Row 2 has a line that consists of \. alone, which is also the end
  // mark of COPY data; rows 3 and 4 have lines that begin like client commands.
  std::ofstream(fixture) << R"(CREATE TABLE notes (id int PRIMARY KEY, body text CHECK (body !~ '^\d+$'));
INSERT INTO notes VALUES (1, E'back\\slash'), (2, E'rows\n\\.\nafter'), (3, E'\\! touch M\n\\o /tmp/x'),
  (4, E'COPY t FROM stdin;\n\\! id'), (5, 'it''s');
CREATE FUNCTION shout(t text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN -- \! not run
RETURN upper(t) || E'\\'; END $$;
)";
  ASSERT_EQ(run_client(psql_prefix(src) + "-f " + fixture.string() + " 2>&1"), "");
  seed({pg_profile("look", src), pg_profile("lookt", target)});
  for (const char* id : {"look", "lookt"}) connect(id);
  const std::string plain = backup("look", "look.sql", "");
  restore("lookt", "Target lookt", plain, "psql");
  // The hash covers the texts in id order, and shout('x') gives X and a backslash, so the function
  // body is compared along with the rows.
  const std::string rows = "SELECT md5(string_agg(body, '|' ORDER BY id)) || shout('x') FROM notes";
  EXPECT_EQ(psql(target, rows), psql(src, rows));

  const fs::path marker = out_.path() / "M";
  const fs::path written = out_.path() / "written.sql";
  // In the first text the COPY stands in a comment, so the \! line after it is a real command and
  // not COPY data; a reader that missed the comment would let it pass. In the second, \o would
  // send the result of the next query to a file.
  const std::string crafted_texts[] = {
      "/*\nCOPY notes FROM stdin;\n*/\n\\! touch " + marker.string() + "\nSELECT 1;\n",
      "SELECT 1;\n\\o " + written.string() + "\nSELECT '\\\\! touch " + marker.string() + "';\n",
  };
  int index = 0;
  for (const std::string& text : crafted_texts) {
    const fs::path crafted = out_.path() / ("crafted" + std::to_string(index) + ".sql");
    std::ofstream(crafted) << text;
    open_grants_->remember(crafted);
    // The index rises only here, after the file name was built from it, so crafted0.sql goes with
    // job r-crafted-0.
    const Reply reply = call_backup("restore_start", {{"id", "lookt"},
                                                      {"path", crafted.string()},
                                                      {"confirmName", "Target lookt"},
                                                      {"jobId", "r-crafted-" + std::to_string(index++)}});
    EXPECT_NE(reply.json.find("of the restore file runs the psql command"), std::string::npos) << reply.json;
  }
  // The refusal text alone does not prove that nothing ran; the missing files do, since each
  // command would have created one of them.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(written));
  for (const char* id : {"look", "lookt"}) call_backup("disconnect", {{"id", id}});
  for (const std::string& database : {src, target})
    psql("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

TEST_F(LiveBackups, MariaDbRoundTrip) {
  PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
  const std::string tag = std::to_string(::getpid());
  const std::string src = "pelmar_bk_my_" + tag;
  const std::string dst = "pelmar_bk_myd_" + tag;
  mysql_client("mysql", "DROP DATABASE IF EXISTS " + src + "; DROP DATABASE IF EXISTS " + dst + "; CREATE DATABASE " +
                            src + " CHARACTER SET utf8mb4; CREATE DATABASE " + dst + " CHARACTER SET utf8mb4");
  const fs::path fixture = out_.path() / "fixture.sql";
  std::ofstream(fixture) << kMyFixture;
  // The script comes through standard input, where the client handles the DELIMITER lines. Empty
  // output means that it loaded without an error.
  ASSERT_EQ(run_client(fmt::format(
                "MYSQL_PWD={} mysql --default-character-set=utf8mb4 --protocol=TCP -h {} -P {} -u {} {} < {} 2>&1",
                env("PELMAR_MY_PASSWORD"), env("PELMAR_MY_HOST"), env("PELMAR_MY_PORT"), env("PELMAR_MY_USER"), src,
                fixture.string())),
            "");
  // Besides building the profile it stores the password under the id, so it has to run before
  // connect. The name "Maria " and the id is what the restores confirm.
  auto profile_of = [&](const std::string& id, const std::string& database) {
    ConnectionConfig config = conn_io_test::profile(id, "Maria " + id, Engine::mysql);
    config.host = env("PELMAR_MY_HOST");
    config.port = env_port("PELMAR_MY_PORT");
    config.username = env("PELMAR_MY_USER");
    config.database = database;
    credentials_->put(id, env("PELMAR_MY_PASSWORD"));
    return config;
  };
  ConnectionConfig tls = profile_of("mytls", src);
  tls.tls = TlsConfig{};
  // Unlike the PostgreSQL profile, which only requires encryption, this one has the server's
  // certificate checked against the given CA file.
  tls.tls->mode = TlsMode::verify_ca;
  tls.tls->ca_path = env("PELMAR_TLS_CA");
  seed({profile_of("mysrc", src), profile_of("mydst", dst), tls});
  for (const char* id : {"mysrc", "mydst", "mytls"}) connect(id);
  // The custom format is asked for here too, and the file is still expected to restore through the
  // mysql client.
  const std::string dump = backup("mysrc", "maria.sql", "custom");
  restore("mydst", "Maria mydst", dump, "mysql");

  // Builds one text from the definitions, checksums and object names of a database, so that two
  // databases, or one before and after a restore, compare with a single equality. Routines,
  // triggers, events and views count by name only.
  auto shape = [&](const std::string& database) {
    std::string text;
    for (const char* table : {"customers", "orders"}) {
      std::string create = mysql_client(database, std::string("SHOW CREATE TABLE ") + table);
      const auto at = create.find(" AUTO_INCREMENT=");
      // Cuts the table's next counter value, which need not match after a restore: "ENGINE=InnoDB
      // AUTO_INCREMENT=4 DEFAULT" becomes "ENGINE=InnoDB DEFAULT". The column attribute has no
      // equals sign and stays.
      if (at != std::string::npos) create.erase(at, create.find(' ', at + 1) - at);
      text += create;
      const std::string checksum = mysql_client(database, std::string("CHECKSUM TABLE ") + table);
      // The line starts with database and table name, then a tab and the checksum. Keeping it from
      // the tab on drops the database name, which differs between source and target.
      text += checksum.substr(checksum.find('\t'));
    }
    // Sorted by name, so the order of creation does not matter; the fixture gives "PROCEDURE
    // add_order,FUNCTION doubled".
    text += mysql_client("information_schema",
                         "SELECT GROUP_CONCAT(CONCAT(ROUTINE_TYPE, ' ', ROUTINE_NAME) ORDER BY ROUTINE_NAME) FROM "
                         "ROUTINES WHERE ROUTINE_SCHEMA = '" +
                             database + "'");
    text += mysql_client("information_schema",
                         "SELECT GROUP_CONCAT(TRIGGER_NAME) FROM TRIGGERS WHERE "
                         "TRIGGER_SCHEMA = '" +
                             database + "'");
    text += mysql_client("information_schema",
                         "SELECT GROUP_CONCAT(EVENT_NAME) FROM EVENTS WHERE EVENT_SCHEMA = '" + database + "'");
    text += mysql_client("information_schema",
                         "SELECT GROUP_CONCAT(TABLE_NAME) FROM VIEWS WHERE TABLE_SCHEMA = '" + database + "'");
    return text;
  };
  const std::string original = shape(src);
  // These two checks show that the reference itself lists routines and events, so the equality
  // below cannot hold merely because both sides lack them.
  EXPECT_NE(original.find("PROCEDURE add_order"), std::string::npos) << original;
  EXPECT_NE(original.find("nightly"), std::string::npos) << original;
  EXPECT_EQ(shape(dst), original);
  // Over the database it came from, after its rows and a table changed.
  mysql_client(src,
               "UPDATE customers SET name = 'changed'; DELETE FROM orders; ALTER TABLE orders ADD COLUMN extra INT");
  restore("mysrc", "Maria mysrc", dump, "mysql");
  // Equality needs the extra column gone as well as the rows back, so the restore must replace the
  // table and not just refill it.
  EXPECT_EQ(shape(src), original);
  const std::string over_tls = backup("mytls", "maria-tls.sql", "");
  EXPECT_GT(fs::file_size(over_tls), 1000u);
  for (const char* id : {"mysrc", "mydst", "mytls"}) call_backup("disconnect", {{"id", id}});
  mysql_client("mysql", "DROP DATABASE IF EXISTS " + src + "; DROP DATABASE IF EXISTS " + dst);
}

}  // namespace
}  // namespace pelmar
