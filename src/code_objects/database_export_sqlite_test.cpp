// export_database_cmd against real SQLite files: the script of a small
// database, a replay of a fixture through the sqlite3 shell (plain and
// gzip) compared row by row, the job's events and cancellation.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "code_objects/code_objects_test_support.hpp"
#include "commands/export_run.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "impexp/write/export_write_test_support.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar::database_export_test {

using namespace code_objects_test;
namespace {

using sqlite_testing::read_bytes;
using sqlite_testing::write_bytes;

// Two parents and two children make the 4 rows the test expects. The raw string hands 'a\b' to
// SQLite with its backslash, and char(233) lets SQLite build the é, so this source stays plain
// ASCII.
constexpr std::string_view kSmall = R"(
  CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
  CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id), note TEXT);
  CREATE VIEW named AS SELECT c.id, p.name FROM child c JOIN parent p ON p.id = c.parent_id;
  INSERT INTO parent VALUES (1, 'it''s'), (2, 'caf' || char(233));
  INSERT INTO child VALUES (10, 1, NULL), (11, 2, 'a\b');
)";

// Every family SQLite stores, edge texts, a cycle, a self-reference, a
// generated column, quoted names, a view over a view whose name sorts
// first, 16 MiB values, a table of 1,001 rows and a column of no declared type.
constexpr std::string_view kReplayFixture = R"(
  CREATE TABLE "odd ""name""" ("key col" INTEGER PRIMARY KEY, "v" TEXT);
  CREATE TABLE a (id INTEGER PRIMARY KEY, b_id INTEGER REFERENCES b (id));
  CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id));
  CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id));
  CREATE TABLE vals (id INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, r REAL, n NUMERIC, bl BLOB,
                     doubled INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL);
  CREATE TABLE many (id INTEGER PRIMARY KEY, label TEXT);
  CREATE TABLE loose (id INTEGER PRIMARY KEY, anything);
  CREATE VIEW v_loose AS SELECT anything FROM loose;
  INSERT INTO loose VALUES (1, 7), (2, 'seven'), (3, 7.5), (4, X'07'), (5, NULL);
  CREATE VIEW v_base AS SELECT id, t FROM vals;
  CREATE VIEW a_top AS SELECT id FROM v_base WHERE t IS NOT NULL;
  INSERT INTO "odd ""name""" VALUES (1, 'x');
  INSERT INTO a VALUES (1, NULL); INSERT INTO b VALUES (1, 1); UPDATE a SET b_id = 1;
  INSERT INTO tree VALUES (1, NULL), (2, 1), (3, 2);
  INSERT INTO vals (t, r, n, bl) VALUES
    (NULL, NULL, NULL, NULL), ('', 0.1, 12.5, X''), ('it''s', -1e300, -7, X'00FF10'),
    ('back\slash', 3.0, 0, X'5C27'), ('caf' || char(233) || char(10) || 'tab' || char(9) || 'end', 1.5, 1, NULL),
    ('-- not a comment; ''', 2.5, 2, X'0D0A');
  INSERT INTO vals (t, bl) VALUES (replace(hex(zeroblob(8388608)), '00', char(233)), randomblob(16777216));
  WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1001)
    INSERT INTO many SELECT x, 'row ' || x FROM c;
)";

// The result is the raw status of std::system, which is 0 only when the command ran and exited
// with 0. The callers wrap paths in single quotes, so a path must not hold one itself.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

// The rows of a table as the sqlite3 shell quotes them, in key order.
std::string quoted_rows(const std::filesystem::path& database, std::string_view table) {
  // Each call overwrites the same rows.txt beside the database. The text is read back before the
  // return, so two calls in one comparison don't disturb each other although both databases share
  // a folder.
  const std::filesystem::path out = database.parent_path() / "rows.txt";
  // -quote prints values as SQL literals, which keeps NULL, '' and the text '7' apart from the
  // number 7. The table name goes into the statement as given, so a name that needs quoting must
  // arrive quoted.
  const std::string command = "sqlite3 -quote '" + database.string() + "' 'SELECT * FROM " + std::string(table) +
                              " ORDER BY 1' > '" + out.string() + "'";
  // A function that returns a value can't use ASSERT, so a failed command is recorded here and the
  // comparison in the caller still runs.
  EXPECT_EQ(run_shell(command), 0) << command;
  return read_bytes(out);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Adds to the shared fixture what an export needs: save grants, a job registry and a SQLite file
// with a live driver. A test calls open() first, then granted() for each target it wants accepted,
// then export_to().
class DatabaseExportOnSqlite : public CodeObjectsFixture {
 protected:
  // The app holds the same objects as the members below, so a path remembered through grants in a
  // test is the one the command finds. Default member initializers run before this body, so both
  // pointers are already set.
  DatabaseExportOnSqlite() {
    app.states().manage(grants);
    app.states().manage(jobs);
  }

  // Fills the SQLite file with the script and connects it as "lite". The Redis connection "kv" is
  // there for the refusal of a connection that isn't SQL.
  void open(std::string_view script) {
    sqlite_testing::write_fixture(database, script);
    auto lite = profile("lite", "File", Engine::sqlite);
    lite.database = database.string();
    save_profiles({lite, profile("kv", "Cache", Engine::redis)});
    connect_driver("lite", sqlite_testing::connect_driver(database.string()));
    connect_redis("kv");
  }

  // A grant serves one export: RefusalsBeforeAnyWork writes to the same path twice and the second
  // attempt is refused. A test therefore asks for a new grant before each export.
  std::string granted(std::string_view name) {
    const std::filesystem::path path = data.path() / name;
    grants->remember(path);
    return path.string();
  }

  // Options and job id left out are sent as JSON null, not dropped from the arguments. A braced
  // pair such as {{"data", false}} becomes a JSON object.
  Reply export_to(const std::string& path, Json options = nullptr, Json job_id = nullptr) {
    return call("export_database_cmd", {{"id", "lite"}, {"path", path}, {"options", options}, {"jobId", job_id}});
  }

  // Keeps the order in which the shell received the events and drops those of other kinds, so
  // front() and back() are the first and last event of the job.
  std::vector<std::string> job_event_names() {
    std::vector<std::string> names;
    for (const auto& event : app.shell().events())
      if (event.name.starts_with("job:")) names.push_back(event.name);
    return names;
  }

  // This folder must be declared before database, whose initializer calls data.path(): members are
  // initialized in the order of their declaration.
  conn_io_test::TestFolder data;
  std::filesystem::path database = data.path() / "source.db";
  std::shared_ptr<SaveGrants> grants = std::make_shared<SaveGrants>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
};

// Compares the whole script byte for byte with a stored one, so a change in layout, comments or
// statement order shows up here and needs the stored script updated as well.
TEST_F(DatabaseExportOnSqlite, SmallDatabaseScriptMatchesItsFixture) {
  open(kSmall);
  const std::string path = granted("small.sql");
  const Json result = body(export_to(path));
  // child refers to parent, so parent comes first in the order. The count is 2 + 2 rows; the view
  // named adds none.
  EXPECT_EQ(result, Json::parse(R"({"tables": 2, "rows": 4, "order": ["parent", "child"], "cycles": [],
                                    "warnings": []})"));
  const std::string expected = read_bytes(PELMAR_CODE_OBJECTS_TESTDATA "/database_export_sqlite.sql");
  EXPECT_EQ(read_bytes(path), expected);
  // The export writes to a working file with this suffix, which must be gone once the target is
  // complete.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));

  // Schema only: no data order, no rows.
  const std::string schema = granted("schema.sql");
  // The count in the reply is of rows written, so it is 0 although the tables hold four.
  EXPECT_EQ(body(export_to(schema, {{"data", false}}))["rows"], 0);
  const std::string text = read_bytes(schema);
  EXPECT_NE(text.find("foreign keys and views (no data)."), std::string::npos) << text;
  EXPECT_EQ(text.find("-- Data order:"), std::string::npos) << text;
  EXPECT_EQ(text.find("INSERT INTO"), std::string::npos) << text;
}

TEST_F(DatabaseExportOnSqlite, ReplayInAnEmptyDatabaseGivesTheSameRows) {
  open(kReplayFixture);
  // Both passes export the same source and load into a database of their own, so the compressed
  // script must hold everything the plain one does.
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const std::string path = granted(gzip ? "fixture.sql.gz" : "fixture.sql");
    const Json result = body(export_to(path, {{"gzip", gzip}}));
    // Only a and b, which refer to each other, count as a cycle. The table tree refers to itself
    // and isn't listed.
    EXPECT_EQ(result["cycles"], Json::array({"a", "b"}));
    EXPECT_EQ(result["warnings"][0],
              "Foreign keys form a cycle between a, b: their data is loaded by name, before the foreign keys are "
              "added.");
    // In order: the oddly named table 1, a and b together 2, tree 3, vals 6 + 1, many 1001 and
    // loose 5, which makes 1019. Views carry no rows.
    EXPECT_EQ(result["rows"], 1 + 2 + 3 + 7 + 1001 + 5);

    std::string script = read_bytes(path);
    if (gzip) {
      ASSERT_GT(script.size(), 10U);
      // The length 10 must be given: the literal holds zero bytes, and a string built from the
      // bare pointer would end after the first three bytes.
      EXPECT_EQ(script.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
      EXPECT_EQ(run_shell("gzip -t '" + path + "'"), 0);
      // From here on script is the plain text in both passes, so the checks below apply to either
      // format.
      script = export_write_test::gunzip(script);
    }
    // 1,001 rows: statements of 500, 500 and 1 rows.
    EXPECT_EQ(count_of(script, "INSERT INTO \"many\""), 3U);
    // Rows 501 to 1000 fill the second statement, so row 1000 closes it with a semicolon and row
    // 1001 opens the third one alone.
    EXPECT_NE(script.find("(1000, 'row 1000');\nINSERT INTO \"many\" (\"id\", \"label\") VALUES\n(1001, 'row 1001');"),
              std::string::npos);
    // The view that reads the other comes after it, though its name sorts first.
    EXPECT_LT(script.find("CREATE VIEW v_base"), script.find("CREATE VIEW a_top"));

    // A name for each pass, so that each script is loaded into a database that doesn't exist yet.
    // With one name the second load would meet the tables of the first.
    const std::filesystem::path copy = data.path() / (gzip ? "copy-gz.db" : "copy.db");
    const std::filesystem::path plain = data.path() / "load.sql";
    write_bytes(plain, script);
    // -bail stops the shell at the first statement that fails. The comparisons below need a
    // complete copy, hence the ASSERT.
    ASSERT_EQ(run_shell("sqlite3 -bail '" + copy.string() + "' < '" + plain.string() + "'"), 0);
    // The first name is already quoted for SQL, with its inner quotes doubled, because quoted_rows
    // doesn't quote. Views are read as well, which shows that they work in the copy and not just
    // that they exist.
    for (std::string_view table :
         {"\"odd \"\"name\"\"\"", "a", "b", "tree", "vals", "many", "loose", "v_base", "a_top", "v_loose"}) {
      EXPECT_EQ(quoted_rows(copy, table), quoted_rows(database, table)) << table;
    }
    // Equal rows don't prove equal tables: a lost foreign key or a changed column type could go
    // unseen in the shell's output. The driver therefore reads the structure of both files.
    auto original = sqlite_testing::connect_driver(database.string());
    auto recreated = sqlite_testing::connect_driver(copy.string());
    for (std::string_view name : {"a", "b", "tree", "vals", "many", "loose"}) {
      const TableInfo table{std::nullopt, std::string(name), TableKind::table};
      EXPECT_EQ(recreated->table_structure(table).value().columns, original->table_structure(table).value().columns)
          << name;
      EXPECT_EQ(recreated->table_structure(table).value().foreign_keys,
                original->table_structure(table).value().foreign_keys)
          << name;
    }
    // A new row gets the next key.
    const std::string next = "INSERT INTO vals (t) VALUES ('new'); SELECT max(id) FROM vals;";
    const std::filesystem::path answer = data.path() / "next.txt";
    ASSERT_EQ(run_shell("sqlite3 '" + copy.string() + "' \"" + next + "\" > '" + answer.string() + "'"), 0);
    // The two inserts of the fixture give vals the keys 1 to 7, so the new row gets 8. It goes
    // into the copy only, which leaves the source as it was for the second pass.
    EXPECT_EQ(read_bytes(answer), "8\n");
  }
}

// STRICT and WITHOUT ROWID stay, so an ANY column's texts load back as
// texts ('0042', '1e5', ' 7'), its numbers as numbers and its blob as a blob.
constexpr std::string_view kTableOptions = R"(
  CREATE TABLE strict_any (id INTEGER PRIMARY KEY, v ANY) STRICT;
  CREATE TABLE keyed (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;
  CREATE TABLE dual (k TEXT PRIMARY KEY, v ANY) STRICT, WITHOUT ROWID;
  CREATE TABLE plain (id INTEGER PRIMARY KEY, v);
)";
// Kept apart from the tables so that the schema-only pass can load the rows into the replayed
// tables. 9223372036854775807 is the largest 64-bit integer, which a detour through a
// floating-point number would change.
constexpr std::string_view kTableOptionsRows = R"(
  INSERT INTO strict_any VALUES (1, '0042'), (2, '1e5'), (3, ' 7'), (4, 7), (5, X'07'), (6, 1.5), (7, NULL),
    (8, 'back\slash'), (9, 9223372036854775807);
  INSERT INTO keyed VALUES ('b', 2), ('a', 1);
  INSERT INTO dual VALUES ('x', '0042'), ('y', 42), ('z', X'00');
  INSERT INTO plain VALUES (1, '0042'), (2, 7);
)";

// The database export carries the rows; the schema dump's tables, replayed
// empty, take the same rows as the source did.
TEST_F(DatabaseExportOnSqlite, StrictAndWithoutRowidTablesReplayAsThemselves) {
  open(std::string(kTableOptions) + std::string(kTableOptionsRows));
  const auto kinds = [](const std::filesystem::path& file, std::string_view select) {
    const std::filesystem::path out = file.parent_path() / "kinds.txt";
    EXPECT_EQ(
        run_shell("sqlite3 -quote '" + file.string() + "' \"" + std::string(select) + "\" > '" + out.string() + "'"),
        0);
    return read_bytes(out);
  };
  for (const bool schema_only : {false, true}) {
    SCOPED_TRACE(schema_only ? "dump_schema" : "export_database_cmd");
    const std::string path = granted(schema_only ? "schema.sql" : "options.sql");
    if (schema_only) {
      // The dump comes back as a JSON string, and get unwraps it before the test writes the file
      // itself. The grant isn't needed in this pass; granted() only supplies the path.
      write_bytes(path, body(call("dump_schema", {{"id", "lite"}})).get<std::string>());
    } else {
      EXPECT_EQ(body(export_to(path))["warnings"], Json::array());
    }
    const std::string script = read_bytes(path);
    // The closing parenthesis and the semicolon make each search match its own form: ") STRICT,
    // WITHOUT ROWID;" satisfies neither of the two searches for a single option.
    EXPECT_NE(script.find("\n) STRICT;"), std::string::npos) << script;
    EXPECT_NE(script.find("\n) WITHOUT ROWID;"), std::string::npos) << script;
    EXPECT_NE(script.find("\n) STRICT, WITHOUT ROWID;"), std::string::npos) << script;
    const std::filesystem::path copy = data.path() / (schema_only ? "schema.db" : "options.db");
    ASSERT_EQ(run_shell("sqlite3 -bail '" + copy.string() + "' < '" + path + "'"), 0);
    // The dump carries no rows, so the copy gets the inserts the source was filled with. Equal
    // results then show that the replayed tables convert values in the same way.
    if (schema_only) {
      const std::filesystem::path rows = data.path() / "rows.sql";
      write_bytes(rows, std::string(kTableOptionsRows));
      ASSERT_EQ(run_shell("sqlite3 -bail '" + copy.string() + "' < '" + rows.string() + "'"), 0);
    }
    for (std::string_view table : {"strict_any", "keyed", "dual", "plain"}) {
      // typeof(v) adds the storage class of each value, so '0042' kept as text differs from 42
      // stored as an integer. Each of the four tables has a column v for this.
      const std::string select = "SELECT *, typeof(v) FROM " + std::string(table) + " ORDER BY 1";
      EXPECT_EQ(kinds(copy, select), kinds(database, select)) << table;
    }
    // Compares the STRICT and WITHOUT ROWID flags as SQLite itself reports them, in addition to
    // the text search above.
    const std::string_view options = "SELECT name, strict, wr FROM pragma_table_list WHERE schema = 'main' ORDER BY 1";
    EXPECT_EQ(kinds(copy, options), kinds(database, options));
  }
}

// A virtual table and the shadow tables that hold its data would replay as
// plain tables: the export refuses it by name before a byte is written, and
// the schema dump leaves them out, naming each, and replays to the rest.
TEST_F(DatabaseExportOnSqlite, VirtualTablesAreRefusedByName) {
  // The first case has an ordinary table t beside the virtual one, which must survive the replay.
  // The second has nothing else, so its replay must leave an empty database.
  const struct {
    std::string_view fixture;
    std::string_view table;
    std::string_view shadow;
    std::string_view replayed;
  } cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE VIRTUAL TABLE docs USING fts5(body); "
       "INSERT INTO docs VALUES ('x');",
       "docs", "docs_data", "t\n"},
      {"CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1); INSERT INTO boxes VALUES (1, 0, 1);", "boxes", "boxes_node",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Without this the second case would add its tables to the file of the first, and docs would
    // turn up in the dump for boxes.
    std::filesystem::remove(database);
    open(c.fixture);
    // The path is granted, so the refusal that follows is about the virtual table and not about
    // the location.
    const std::string path = granted(std::string(c.table) + ".sql");
    EXPECT_EQ(answer(export_to(path)),
              "error: The database export can't write the table \u201c" + std::string(c.table) +
                  "\u201d: it is a virtual table, which the script would write as a plain table. Nothing was "
                  "written. Back the database up with Backup instead, which runs the server's own dump tool.");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));

    const std::string dump = body(call("dump_schema", {{"id", "lite"}})).get<std::string>();
    // The virtual table and the shadow table get different reasons. One shadow table stands for
    // the rest here; the list of names at the end would show any other that slipped into the
    // script.
    for (const auto& [table, reason] :
         {std::pair{c.table, std::string_view("it is a virtual table, which the script would write as a plain table")},
          std::pair{c.shadow, std::string_view("it holds the data of a virtual table, which the script would write "
                                               "as a plain table")}}) {
      EXPECT_NE(dump.find("-- WARNING: Table " + std::string(table) + " is not included: " + std::string(reason) +
                          ". Back the database up with Backup to keep it.\n"),
                std::string::npos)
          << dump;
    }
    const std::filesystem::path script = data.path() / "schema.sql";
    const std::filesystem::path copy = data.path() / (std::string(c.table) + ".db");
    write_bytes(script, dump);
    ASSERT_EQ(run_shell("sqlite3 -bail '" + copy.string() + "' < '" + script.string() + "'"), 0) << dump;
    const std::filesystem::path names = data.path() / "names.txt";
    // sqlite_master also lists indexes and views. An INTEGER PRIMARY KEY makes no index of its
    // own, so t is the only name in the first case.
    ASSERT_EQ(run_shell("sqlite3 '" + copy.string() + "' \"SELECT name FROM sqlite_master ORDER BY name\" > '" +
                        names.string() + "'"),
              0);
    EXPECT_EQ(read_bytes(names), c.replayed);
  }
}

// Follows one export with a given job id through its events, its reply and its audit entry, then a
// second one without an id.
TEST_F(DatabaseExportOnSqlite, JobEventsAndReply) {
  open(kSmall);
  const std::string path = granted("events.sql");
  const Json reply = body(export_to(path, nullptr, "dump-1"));
  const auto events = app.shell().events();
  const std::vector<std::string> names = job_event_names();
  // Guards front() and back() below, and asks for at least one event between the first and the
  // last.
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names.front(), "job:started");
  EXPECT_EQ(names.back(), "job:done");
  std::vector<std::string> phases;
  Json last_progress;
  for (const auto& event : events) {
    if (event.name == "job:started") {
      EXPECT_EQ(event.payload, (Json{{"id", "dump-1"}, {"kind", "export"}, {"label", "Export \u2192 events.sql"}}));
    }
    if (event.name == "job:progress") {
      // Kept for the done event, which must repeat the last progress. Several events may share a
      // phase, so phases takes a name only when it differs from the one before.
      last_progress = event.payload;
      const std::string phase = event.payload.value("phase", "");
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    if (event.name == "job:done") {
      EXPECT_EQ(event.payload["result"], reply);
      Json progress = last_progress;
      // The progress inside the done event is compared without an id, so the id is taken out of
      // the copy.
      progress.erase("id");
      EXPECT_EQ(event.payload["progress"], progress);
    }
  }
  // The table phases follow the data order, parent before child, between the schema read and the
  // closing step.
  EXPECT_EQ(phases, (std::vector<std::string>{"reading the schema", "exporting parent", "exporting child",
                                              "finishing the file"}));
  const auto entries = audit->settled_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().event.action, "export_database");
  EXPECT_EQ(entries.back().event.detail, "database \u2192 file events.sql");

  // Without a job id the job gets 32 lowercase hexadecimal digits.
  body(export_to(granted("again.sql")));
  // The shell still holds the started event of the first export, so back() picks that of the
  // second.
  const std::string id = app.shell().events_named("job:started").back().payload["id"];
  EXPECT_EQ(id.size(), 32U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DatabaseExportOnSqlite, RefusalsBeforeAnyWork) {
  open(kSmall);
  // Built without granted(), so no grant exists for this path.
  const std::string never = (data.path() / "never.sql").string();
  EXPECT_EQ(answer(export_to(never)),
            "error: Refusing to write " + never + ": files can only be saved to a location chosen in the Save dialog.");
  // The first export uses up the grant; the second is then refused although the path is the same.
  const std::string once = granted("once.sql");
  body(export_to(once));
  // The 26 characters are the fixed start of the message and the slash that opens the absolute
  // path.
  EXPECT_EQ(answer(export_to(once)).substr(0, 26), "error: Refusing to write /");
  EXPECT_EQ(answer(call("export_database_cmd", {{"id", "kv"}, {"path", granted("kv.sql")}})),
            "error: not a SQL connection");
  // A blank, a dot and a length of 65 characters are each enough to refuse the id. Every attempt
  // has its own grant, so that can't be the cause.
  for (const char* id : {"has blank", "dot.ted", "x123456789x123456789x123456789x123456789x123456789x123456789x1234"}) {
    EXPECT_EQ(answer(export_to(granted("bad.sql"), nullptr, id)), "error: invalid job id") << id;
  }
  EXPECT_EQ(answer(export_to(granted("opt.sql"), {{"gzip", "yes"}})).substr(0, 7), "error: ");
  // The grant is given although the folder doesn't exist. The failure comes when the file is
  // opened, and the message carries the system's text.
  const std::string missing = granted("no/such/folder.sql");
  EXPECT_EQ(answer(export_to(missing)), "error: couldn't write the export file: No such file or directory");
  // One sweep covers all the attempts above: whichever step refused them, no working file may
  // remain in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(data.path()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// Cancelling before the first table and inside one: the same message, the
// working file gone, an existing target untouched.
TEST_F(DatabaseExportOnSqlite, CancelLeavesNoPartialFile) {
  open(kReplayFixture);
  for (const std::string& trigger_phase : {std::string("reading the schema"), std::string("exporting many")}) {
    SCOPED_TRACE(trigger_phase);
    const std::filesystem::path target = data.path() / "kept.sql";
    write_bytes(target, "precious\n");
    // A new token for each pass, so the second starts out not triggered.
    CancelToken token;
    // The callback triggers the token from inside the progress event of the chosen phase. The
    // cancellation thus lands at a known point, without threads or waiting.
    JobContext job("dump", token, [&](std::string_view event, const Json& payload) {
      if (event == "job:progress" && payload.value("phase", "") == trigger_phase) token.trigger();
    });
    auto driver = sqlite_testing::connect_driver(database.string());
    // Called directly instead of through the command, which lets the test supply its own token and
    // event callback. No grant is involved, and the caller names the working file.
    auto outcome = export_database(app.app().runtime(), *driver, schema_scripting(), DumpOptions{}, target,
                                   target.string() + ".part", job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, kExportCancelled);
    EXPECT_EQ(read_bytes(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  }
}

// A disk that fills up mid-table (a 64 KiB tmpfs, which needs root to
// mount): the write error ends the export, the working file goes, an
// existing target stays as it was; plain and gzip alike.
TEST_F(DatabaseExportOnSqlite, AFullDiskEndsTheExportAndLeavesNoFile) {
  // The 16 MiB random blob in vals is what overflows the disk. Random bytes hardly compress, so
  // the gzip pass runs out of space too.
  open(kReplayFixture);
  const std::filesystem::path disk = data.path() / "small-disk";
  std::filesystem::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included, and before the fixture
  // removes the folder around it. MNT_DETACH detaches the disk even while a file on it is still
  // open.
  struct Unmount {
    std::filesystem::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{disk};
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const std::filesystem::path target = disk / "kept.sql";
    write_bytes(target, "precious\n");
    DumpOptions options;
    options.gzip = gzip;
    CancelToken token;
    // The callback does nothing and the token is never triggered, so cancellation can't be what
    // ends this export.
    JobContext job("dump", token, [](std::string_view, const Json&) {});
    auto driver = sqlite_testing::connect_driver(database.string());
    auto outcome = export_database(app.app().runtime(), *driver, schema_scripting(), options, target,
                                   target.string() + ".part", job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "couldn't write the export file: No space left on device");
    EXPECT_EQ(read_bytes(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  }
}

}  // namespace
}  // namespace pelmar::database_export_test
