// A small music catalog on the test MariaDB (4-byte texts, a JSON column, an
// AUTO_INCREMENT key 0, a NOT NULL TIMESTAMP without a default, quotes in a
// default and a CHECK, a backslash in a view's literal), read and
// written through logins whose init_connect sets other names, a lax mode,
// ANSI_QUOTES, NO_BACKSLASH_ESCAPES or the old TIMESTAMP defaults; the
// first login is the default-settings control. Each login's database export
// replays through the mariadb client, as that same login, into tables and
// rows equal to the source's, and so does the table's SQL script; its schema
// diff of the source against itself is empty and its migration into an
// empty database builds the same tables; a load takes the JSON column for
// JSON and a JSON export writes its documents exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_file/test_folder.hpp"
#include "code_objects/code_object_commands.hpp"
#include "code_objects/schema_round_trip_test_support.hpp"
#include "commands/database_dump.hpp"
#include "commands/export_run.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "impexp/bulk/row_feed.hpp"
#include "jobs/job_context.hpp"
#include "migrate/diff_apply.hpp"
#include "records/table_identity.hpp"
#include "support/my_settings.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

const std::vector<std::string> kCatalog = {
    "CREATE TABLE artist (artist_id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(120) NOT NULL) "
    "CHARACTER SET utf8mb4",
    "CREATE TABLE album (album_id INT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(160) NOT NULL, artist_id INT NOT "
    "NULL, CONSTRAINT album_artist FOREIGN KEY (artist_id) REFERENCES artist (artist_id)) CHARACTER SET utf8mb4",
    R"(CREATE TABLE track (track_id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(200) NOT NULL, album_id INT,
      milliseconds INT NOT NULL, unit_price DECIMAL(10,2) NOT NULL DEFAULT 0.99, tags JSON,
      note VARCHAR(40) DEFAULT 'it''s "q"', added TIMESTAMP NOT NULL, removed TIMESTAMP NULL,
      seconds INT AS (milliseconds DIV 1000), CONSTRAINT track_length CHECK (milliseconds >= 0 OR note = 'a%b'),
      CONSTRAINT track_album FOREIGN KEY (album_id) REFERENCES album (album_id)) CHARACTER SET utf8mb4)",
    R"(CREATE VIEW long_tracks AS SELECT track_id, CONCAT(name, ' \\ it''s') AS label FROM track
      WHERE milliseconds > 300000)",
    // The anonymous row a legacy application keeps under key 0.
    "SET STATEMENT sql_mode = 'NO_AUTO_VALUE_ON_ZERO' FOR INSERT INTO artist VALUES (0, 'Unknown')",
    "INSERT INTO artist VALUES (1, 'AC/DC'), (2, 'Sigur R\xC3\xB3s \xF0\x9F\x8E\xB5 \xF0\x9D\x84\x9E')",
    "INSERT INTO album VALUES (1, 'Back in Black', 1), (2, '\xC3\x81g\xC3\xA6tis byrjun \xF0\x9F\x98\x80', 2), "
    "(3, 'Field recordings', 0)",
    R"(INSERT INTO track (track_id, name, album_id, milliseconds, tags, note, added, removed) VALUES
      (1, 'Hells Bells', 1, 312000, '{"mood": ["loud", "it''s"], "n": 1.50}', DEFAULT, '2024-03-01 10:00:00', NULL),
      (2, 'Svefn-g-englar )"
    "\xF0\x9F\x8C\x8C"
    R"(', 2, 604000, '"a bare string"', 'c:\\dir', '2024-03-02 11:30:00', '2024-04-01 00:00:00'),
      (3, 'Untitled', 3, 1000, NULL, NULL, '2024-03-03 12:00:00', NULL))",
};

const std::vector<std::string> kTables = {"artist", "album", "track"};

class MariadbUnderLoginSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    auto admin = connect_mysql(test::service_connect_params(Engine::mysql));
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
    for (const std::string& statement : test::my_settings_set_up_statements()) must_run(*admin_, statement);
    source_ = fresh_database();
    auto source = connect_mysql(test::service_connect_params(Engine::mysql, source_));
    ASSERT_TRUE(source) << source.error().message;
    for (const std::string& statement : kCatalog) must_run(**source, statement);
  }

  void TearDown() override {
    if (!admin_) return;
    for (const std::string& database : databases_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database);
  }

  static void must_run(SqlDriver& driver, std::string_view sql) {
    auto done = driver.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  std::string fresh_database() {
    const std::string name = "pelmar_myset_" + std::to_string(::getpid()) + "_" + std::to_string(databases_.size());
    databases_.push_back(name);
    EXPECT_TRUE(admin_->execute("CREATE DATABASE " + name + " CHARACTER SET utf8mb4"));
    return name;
  }

  static std::unique_ptr<SqlDriver> connect_as(std::string_view user, const std::string& database) {
    auto driver = connect_mysql(test::my_settings_params(test::service_connect_params(Engine::mysql, database), user));
    EXPECT_TRUE(driver) << user << ": " << (driver ? "" : driver.error().message);
    return driver ? std::move(*driver) : nullptr;
  }

  // The mariadb client as `user` (the administrator when empty) on `database`.
  static std::string client(std::string_view user, const std::string& database) {
    const ConnectParams admin = test::service_connect_params(Engine::mysql, database);
    const ConnectParams params = user.empty() ? admin : test::my_settings_params(admin, user);
    return "mariadb --no-defaults --skip-ssl --default-character-set=utf8mb4 -h " + params.host + " -P " +
           std::to_string(params.port) + " -u " + params.user_name + " --password=" + params.password.value_or("") +
           " " + database;
  }

  std::string file(std::string_view name) const { return (folder_.path() / name).string(); }

  // `script` loaded into `database` by the mariadb client as `user`, as that user replays it.
  static void replay_as(std::string_view user, const std::string& database, const std::string& script) {
    const std::string log = script + ".log";
    const std::string replay = client(user, database) + " < " + script + " > " + log + " 2>&1";
    ASSERT_EQ(std::system(replay.c_str()), 0) << read_file(log);
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // What the administrator's client prints of `sql`, byte for byte.
  std::string shown(const std::string& database, const std::string& sql) {
    const std::string out = file("shown.txt");
    const std::string command = client("", database) + " -N -B -r -e '" + sql + "' > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(out);
    return read_file(out);
  }

  // The tables' declarations but for the next AUTO_INCREMENT key, which the rows decide.
  std::string declarations(const std::string& database) {
    std::string text;
    for (const std::string& table : kTables) {
      text +=
          std::regex_replace(shown(database, "SHOW CREATE TABLE " + table), std::regex(" AUTO_INCREMENT=[0-9]+"), "");
    }
    return text;
  }

  // Each table's declaration and ordered rows, and the view's rows (its
  // text is printed with a backslash escape, which the replay reads alike).
  std::string contents(const std::string& database) {
    std::string text;
    for (const std::string& table : kTables) {
      text += shown(database, "SHOW CREATE TABLE " + table);
      text += shown(database, "SELECT * FROM " + table + " ORDER BY 1");
    }
    return text + shown(database, "SELECT * FROM long_tracks ORDER BY 1");
  }

  TaskRuntime runtime_{2, 2};
  std::unique_ptr<SqlDriver> admin_;
  std::string source_;
  std::vector<std::string> databases_;
  atomic_file::testing_support::TestFolder folder_;
};

TEST_F(MariadbUnderLoginSettings, DatabaseExportReplaysAsTheSameLoginIntoEqualTables) {
  const std::string wanted = contents(source_);
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> driver = connect_as(login.user, source_);
    ASSERT_NE(driver, nullptr);
    const std::string script = file(std::string(login.user) + ".sql");
    JobContext job("settings", CancelToken{}, [](std::string_view, const Json&) {});
    auto exported =
        export_database(runtime_, *driver, schema_scripting(), DumpOptions{}, script, script + ".part", job);
    ASSERT_TRUE(exported) << exported.error().message;

    const std::string copy = fresh_database();
    ASSERT_NO_FATAL_FAILURE(replay_as(login.user, copy, script));
    EXPECT_EQ(contents(copy), wanted);
  }
}

// The table's SQL script keeps the anonymous row's key 0 and the 4-byte names.
TEST_F(MariadbUnderLoginSettings, TableSqlScriptReplaysAsTheSameLoginIntoAnEqualTable) {
  const std::string wanted = shown(source_, "SELECT * FROM artist ORDER BY 1");
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> driver = connect_as(login.user, source_);
    ASSERT_NE(driver, nullptr);
    ExportSettings settings;
    settings.writer.format = ExportFormat::sql;
    settings.writer.sql_dialect = SqlEngine::mysql;
    settings.writer.sql_table = "artist";
    const std::string script = file(std::string(login.user) + "_artist.sql");
    auto written = run_table_export(runtime_, *driver, TableInfo{std::nullopt, "artist", TableKind::table},
                                    Sort{"artist_id", false}, {}, script, settings);
    ASSERT_TRUE(written) << written.error().message;

    const std::string copy = fresh_database();
    must_run(*admin_, "CREATE TABLE " + copy + ".artist LIKE " + source_ + ".artist");
    ASSERT_NO_FATAL_FAILURE(replay_as(login.user, copy, script));
    EXPECT_EQ(shown(copy, "SELECT * FROM artist ORDER BY 1"), wanted);
  }
}

// Statements split as an apply keeps them, run through the apply's own path.
void apply_migration(TaskRuntime& runtime, SqlDriver& target, const SchemaDiff& diff) {
  std::vector<std::string> statements;
  for (const PlanStatement& statement : collect_selected_statements(diff.items, std::nullopt, PlanDirection::up)) {
    if (!has_statement_lines(statement.sql)) continue;
    if (statement.code) {
      auto split = check_object_script(statement.sql, Engine::mysql);
      ASSERT_TRUE(split) << statement.sql << ": " << split.error().message;
      statements.insert(statements.end(), split->begin(), split->end());
    } else {
      auto split = guard_scan_statements(statement.sql, SqlEngine::mysql, true);
      ASSERT_TRUE(split) << statement.sql << ": " << split.error();
      statements.insert(statements.end(), split->begin(), split->end());
    }
  }
  auto applied = run_migration(runtime, target, SqlEngine::mysql, statements, {});
  ASSERT_TRUE(applied) << applied.error().message;
}

TEST_F(MariadbUnderLoginSettings, SchemaDiffIsEmptyAgainstItselfAndMigratesIntoEqualTables) {
  const std::string wanted = declarations(source_);
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> source = connect_as(login.user, source_);
    ASSERT_NE(source, nullptr);
    const round_trip_test::Side side = round_trip_test::snapshot_side(runtime_, *source);
    const SchemaDiff itself =
        round_trip_test::diff_sides(side, round_trip_test::snapshot_side(runtime_, *source), SqlEngine::mysql);
    EXPECT_EQ(round_trip_test::all_summaries(itself), "");

    const std::string copy = fresh_database();
    std::unique_ptr<SqlDriver> target = connect_as(login.user, copy);
    ASSERT_NE(target, nullptr);
    const SchemaDiff into =
        round_trip_test::diff_sides(side, round_trip_test::snapshot_side(runtime_, *target), SqlEngine::mysql);
    ASSERT_NO_FATAL_FAILURE(apply_migration(runtime_, *target, into));
    const SchemaDiff after =
        round_trip_test::diff_sides(side, round_trip_test::snapshot_side(runtime_, *target), SqlEngine::mysql);
    EXPECT_EQ(round_trip_test::all_summaries(after), "");
    EXPECT_EQ(declarations(copy), wanted);
    // The view's literal reads as it did (its definer and database are the copy's own).
    EXPECT_EQ(shown(copy,
                    "SET foreign_key_checks = 0; INSERT INTO track (track_id, name, milliseconds, added) VALUES (9, "
                    "\"x\", 400000, NOW()); SELECT label FROM long_tracks"),
              "x \\ it's\n");
  }
}

TEST_F(MariadbUnderLoginSettings, JsonColumnLoadsAndExportsAsJson) {
  const TableInfo track{std::nullopt, "track", TableKind::table};
  const Json wanted = {{{"mood", {"loud", "it's"}}, {"n", 1.50}}, "a bare string", nullptr};
  for (const test::MySettingsLogin& login : test::my_settings_logins()) {
    SCOPED_TRACE(std::string(login.user));
    std::unique_ptr<SqlDriver> driver = connect_as(login.user, source_);
    ASSERT_NE(driver, nullptr);
    auto plan = plan_bulk_load(*driver, {"tags"}, track);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->mapped.front().type, "json");

    ExportSettings settings;
    settings.writer.format = ExportFormat::json;
    const std::string path = file(std::string(login.user) + ".json");
    auto written = run_table_export(runtime_, *driver, track, Sort{"track_id", false}, {}, path, settings);
    ASSERT_TRUE(written) << written.error().message;
    const Json rows = Json::parse(read_file(path));
    ASSERT_EQ(rows.size(), 3U) << rows.dump();
    Json documents = Json::array();
    for (const Json& row : rows) documents.push_back(row["tags"]);
    EXPECT_EQ(documents, wanted);
  }
}

}  // namespace
}  // namespace pelmar
