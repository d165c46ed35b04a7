// A Pagila-like database (month partitions by date range, defaults and
// CHECKs with dates and intervals, a view, sequences owned in an app schema
// beside a public table of the same name) under the settings a server,
// database or role may carry (ALTER DATABASE … SET): its database export
// (INSERT and COPY) and its schema dump replay by psql into a database of
// default settings with the same partitions, defaults, CHECKs, views and
// ordered rows; its diff against itself and against the replay is empty;
// values read as text beside a type without a binary form read as under
// default settings; the table's SQL script keeps its bytes where the
// replaying database reads backslashes as escapes. Each case is compared
// with the default-settings control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "code_objects/code_objects_server_support.hpp"
#include "code_objects/schema_round_trip_test_support.hpp"
#include "commands/export_run.hpp"
#include "drivers/mod/result_stream.hpp"
#include "jobs/job_registry.hpp"
#include "records/table_identity.hpp"
#include "shell_commands/grants.hpp"
#include "sql_text/cell_text.hpp"

namespace pelmar::pg_settings_test {

using namespace code_objects_test;
namespace {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::write_bytes;

const std::vector<std::string_view> kPagilaLike = {
    "CREATE SCHEMA app",
    // A table of the app's name in public: a replay that resolves names elsewhere reads it.
    "CREATE TABLE public.rental (rental_id integer, rental_date date)",
    "CREATE TABLE app.staff (staff_id serial PRIMARY KEY, name text NOT NULL)",
    "CREATE SEQUENCE app.rental_rental_id_seq",
    "CREATE TABLE app.rental (rental_id integer DEFAULT nextval('app.rental_rental_id_seq') NOT NULL, "
    "rental_date date NOT NULL DEFAULT DATE '2022-01-02', return_by interval NOT NULL DEFAULT '-1 days -02:03:04', "
    "stamped timestamptz NOT NULL DEFAULT '2022-01-02 03:04:05+00', raw bytea, area float8, "
    "staff_id integer REFERENCES app.staff (staff_id), PRIMARY KEY (rental_id, rental_date), "
    "CONSTRAINT rental_from_2022 CHECK (rental_date >= DATE '2022-01-02'), "
    "CONSTRAINT rental_short CHECK (return_by > interval '-3 days -02:03:04')) PARTITION BY RANGE (rental_date)",
    "ALTER SEQUENCE app.rental_rental_id_seq OWNED BY app.rental.rental_id",
    "CREATE TABLE app.rental_p2022_01 PARTITION OF app.rental FOR VALUES FROM ('2022-01-01') TO ('2022-02-01')",
    "CREATE TABLE app.rental_p2022_02 PARTITION OF app.rental FOR VALUES FROM ('2022-02-01') TO ('2022-03-01')",
    "CREATE TABLE app.rental_p2022_03 PARTITION OF app.rental FOR VALUES FROM ('2022-03-01') TO ('2022-04-01')",
    "CREATE TABLE app.payment_window (id integer PRIMARY KEY, opens timestamp NOT NULL DEFAULT '2022-02-03 "
    "04:05:06', lasts interval DEFAULT '1 year 2 mons -3 days 04:05:06.5', CHECK (opens < '2030-12-11'))",
    "CREATE VIEW app.late AS SELECT r.rental_id, r.rental_date + r.return_by AS due, interval '-1 days -02:03:04' "
    "AS grace, DATE '2022-01-03' AS since FROM app.rental r WHERE r.rental_date > DATE '2022-01-04'",
    "INSERT INTO app.staff (name) VALUES ('Mike'), ('Jon')",
    "INSERT INTO app.rental (rental_date, return_by, stamped, raw, area, staff_id) VALUES "
    "('2022-01-02', '-1 days -02:03:04', '2022-01-02 23:30:00+00', '\\x00ff5c', 3580.2467, 1), "
    "('2022-02-13', '3 days 04:00:00', '2022-02-13 00:15:00.25+05:30', NULL, 0.1, 2), "
    "('2022-03-01', '-2 days +01:00:00', '2022-03-01 12:00:00-03', '\\x', -1e-300, NULL)",
    "INSERT INTO app.payment_window VALUES (1, '2022-12-11 10:00', '-1 days -02:03:04'), (2, DEFAULT, DEFAULT)",
    "INSERT INTO public.rental VALUES (99, '1999-01-01')",
    // Month partitions of instants: their bounds, a default, a partial index
    // and a view hold instants the server writes in the session's zone.
    "CREATE TABLE app.payment (payment_id serial, paid_at timestamptz NOT NULL DEFAULT '2022-01-15 10:00:00+00', "
    "amount numeric(5,2), PRIMARY KEY (payment_id, paid_at)) PARTITION BY RANGE (paid_at)",
    "CREATE TABLE app.payment_p2022_01 PARTITION OF app.payment FOR VALUES FROM ('2022-01-01 00:00:00+00') TO "
    "('2022-02-01 00:00:00+00')",
    "CREATE TABLE app.payment_p2022_02 PARTITION OF app.payment FOR VALUES FROM ('2022-02-01 00:00:00+00') TO "
    "('2022-03-01 00:00:00+00')",
    "CREATE INDEX payment_late ON app.payment_p2022_01 (paid_at) WHERE paid_at > '2022-01-20 00:00:00+00'",
    "CREATE INDEX payment_window_opening ON app.payment_window (opens) WHERE opens > '2022-06-01 00:00:00'",
    "CREATE VIEW app.recent_payment AS SELECT payment_id, paid_at FROM app.payment "
    "WHERE paid_at > timestamptz '2022-01-10 12:00:00+00'",
    // February's first hour in UTC and January's last: each in the partition of its instant.
    "INSERT INTO app.payment (paid_at, amount) VALUES ('2022-01-31 23:30:00-02', 4.99), "
    "('2022-02-01 00:30:00+01', 0.99)",
};

// Instants in a CHECK, a default and an index condition, written by the
// server as casts to timestamp with time zone.
const std::vector<std::string_view> kInstantChecks = {
    "ALTER TABLE app.payment ADD CONSTRAINT paid_since CHECK (paid_at >= '2022-01-01 00:00:00+00')",
    "ALTER TABLE app.payment_window ADD COLUMN closes timestamptz DEFAULT '2022-12-31 23:00:00-01'",
    "CREATE INDEX payment_window_closing ON app.payment_window (closes) WHERE closes > '2022-06-01 00:00:00+00'",
};

const std::vector<std::string_view> kTables = {
    "app.staff",          "app.rental",    "app.rental_p2022_01", "app.rental_p2022_02",  "app.rental_p2022_03",
    "app.payment_window", "public.rental", "app.payment",         "app.payment_p2022_01", "app.payment_p2022_02"};

// What a replay must keep, as a session of default settings lists it.
const std::vector<std::string_view> kListings = {
    "(SELECT c.oid::regclass::text, pg_get_expr(c.relpartbound, c.oid) FROM pg_class c WHERE c.relispartition) AS "
    "partitions",
    "(SELECT d.adrelid::regclass::text, a.attname, pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN "
    "pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum) AS defaults",
    "(SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE contype = 'c') AS "
    "checks",
    "(SELECT schemaname, viewname, definition FROM pg_views WHERE schemaname IN ('app', 'public')) AS views",
    "(SELECT sequencename, data_type FROM pg_sequences) AS sequences",
    "(SELECT schemaname || '.' || indexname, indexdef FROM pg_indexes WHERE schemaname IN ('app', 'public')) AS "
    "indexes",
};

// The settings of the source database, one case each; the first is the control.
struct SettingsCase {
  std::string_view name;
  std::vector<std::string_view> settings;
};

const std::vector<SettingsCase> kSettingsCases = {
    {"default settings", {}},
    {"DateStyle SQL, DMY", {"DateStyle = 'SQL, DMY'"}},
    {"DateStyle German", {"DateStyle = 'German, DMY'"}},
    {"DateStyle Postgres, YMD", {"DateStyle = 'Postgres, YMD'"}},
    {"IntervalStyle sql_standard", {"IntervalStyle = 'sql_standard'"}},
    {"IntervalStyle iso_8601", {"IntervalStyle = 'iso_8601'"}},
    {"TimeZone Pacific/Chatham", {"TimeZone = 'Pacific/Chatham'"}},
    {"search_path app, public", {"search_path = app, public"}},
    {"standard_conforming_strings off", {"standard_conforming_strings = off"}},
    {"extra_float_digits -15", {"extra_float_digits = -15"}},
    {"bytea_output escape", {"bytea_output = 'escape'"}},
    {"all at once",
     {"DateStyle = 'SQL, DMY'", "IntervalStyle = 'sql_standard'", "TimeZone = 'Asia/Kathmandu'",
      "search_path = app, public", "standard_conforming_strings = off", "extra_float_digits = -15"}},
};

enum class SettingsOn { database, role };

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char byte : text) out += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return out + "'";
}

// psql on `database`; `pinned` reads in default forms whatever the database set.
std::string psql_command(const std::string& database, bool pinned = false) {
  const ConnectParams params = test::service_connect_params(Engine::postgres, database);
  if (params.password) ::setenv("PGPASSWORD", params.password->c_str(), 1);
  const std::string options =
      pinned ? "PGOPTIONS='-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c TimeZone=UTC -c search_path=public "
               "-c extra_float_digits=3 -c bytea_output=hex -c standard_conforming_strings=on' "
             : "";
  return options + "psql -X -q -v ON_ERROR_STOP=1 -h " + params.host + " -p " + std::to_string(params.port) + " -U " +
         params.user_name + " -d " + database;
}

class PgSettingsOnServer : public ServerDatabase<> {
 protected:
  PgSettingsOnServer() : ServerDatabase("pgset_") {
    app.states().manage(grants);
    app.states().manage(jobs);
  }

  void TearDown() override {
    for (const std::string& copy : copies_) drop_database(copy);
    ServerDatabase::TearDown();
  }

  // The source database (or the login's role in it) carries exactly the
  // case's settings, and "db" is a connection opened after they were set.
  void apply_settings(const SettingsCase& settings, SettingsOn on = SettingsOn::database) {
    const std::string on_database = "ALTER DATABASE " + database_;
    // In this database only: the other tests' connections of the same login keep theirs.
    const std::string on_role = "ALTER ROLE CURRENT_USER IN DATABASE " + database_;
    ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, on_database + " RESET ALL"));
    ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, on_role + " RESET ALL"));
    for (std::string_view setting : settings.settings) {
      const std::string& target = on == SettingsOn::database ? on_database : on_role;
      ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, target + " SET " + std::string(setting)));
    }
    registry->remove_window_connections("main");
    driver_ = must_connect(Engine::postgres, database_);
    ASSERT_TRUE(driver_);
    connect_driver("db", must_connect(Engine::postgres, database_));
  }

  std::string granted(std::string_view name) {
    const std::filesystem::path path = out.path() / name;
    grants->remember(path);
    return path.string();
  }

  std::string export_script(bool copy) {
    const std::string path = granted(copy ? "export-copy.sql" : "export.sql");
    const Reply reply = call("export_database_cmd", {{"id", "db"}, {"path", path}, {"options", {{"copy", copy}}}});
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return read_bytes(path);
  }

  // A new database of default settings loaded from the script by psql;
  // `prelude` runs first, `settings` are set on the new database before.
  std::string load_copy(const std::string& script, std::string_view what, std::string_view prelude = {},
                        std::string_view setting = {}) {
    const std::string name = fresh_database_name("pgset_copy_");
    copies_.push_back(name);
    must_execute(*admin_, "CREATE DATABASE " + name);
    if (!setting.empty()) must_execute(*admin_, "ALTER DATABASE " + name + " SET " + std::string(setting));
    const std::filesystem::path file = out.path() / (name + ".sql");
    write_bytes(file, std::string(prelude) + script);
    const std::string command = psql_command(name) + " < " + shell_quoted(file.string()) + " > " +
                                shell_quoted(file.string() + ".log") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << what << ": " << read_bytes(file.string() + ".log") << script;
    return name;
  }

  std::string rows_of(const std::string& database, std::string_view table) {
    const std::filesystem::path file = out.path() / "rows.txt";
    const std::string select = "SELECT * FROM " + std::string(table) + " ORDER BY 1, 2";
    const std::string command =
        psql_command(database, true) + " -At -c " + shell_quoted(select) + " > " + shell_quoted(file.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_bytes(file);
  }

  void expect_same_listings(const std::string& copy) {
    for (std::string_view listing : kListings)
      EXPECT_EQ(rows_of(copy, listing), rows_of(database_, listing)) << listing;
  }

  // The items a diff from `source` onto `target` would change; none when they match.
  std::string diff_items(SqlDriver& source, SqlDriver& target) {
    const auto from = round_trip_test::snapshot_side(app.app().runtime(), source);
    const auto onto = round_trip_test::snapshot_side(app.app().runtime(), target);
    return items_of(round_trip_test::diff_sides(from, onto, SqlEngine::postgres));
  }

  static std::string items_of(const SchemaDiff& diff) {
    std::string left;
    for (const auto& item : diff.items) left += item.kind + " " + item.summary + "\n";
    return left;
  }

  atomic_file::testing_support::TestFolder out;
  std::shared_ptr<SaveGrants> grants = std::make_shared<SaveGrants>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
  std::vector<std::string> copies_;
};

TEST_F(PgSettingsOnServer, ScriptsReplayIntoADefaultDatabaseUnderAnySourceSettings) {
  ASSERT_NO_FATAL_FAILURE(open(Engine::postgres, "PELMAR_PG_HOST", kPagilaLike));
  for (std::string_view statement : kInstantChecks) ASSERT_NO_FATAL_FAILURE(must_execute(*driver_, statement));
  for (const SettingsCase& settings : kSettingsCases) {
    SCOPED_TRACE(settings.name);
    ASSERT_NO_FATAL_FAILURE(apply_settings(settings));
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(copy ? "database export, COPY" : "database export, INSERT");
      const std::string script = export_script(copy);
      EXPECT_EQ(script.find("WARNING"), std::string::npos) << script;
      const std::string loaded = load_copy(script, "database export");
      for (std::string_view table : kTables) EXPECT_EQ(rows_of(loaded, table), rows_of(database_, table)) << table;
      expect_same_listings(loaded);
      auto replayed = must_connect(Engine::postgres, loaded);
      ASSERT_TRUE(replayed);
      EXPECT_EQ(diff_items(*driver_, *replayed), "");
    }
    {
      SCOPED_TRACE("schema dump");
      const std::string dump = body(call("dump_schema", {{"id", "db"}})).get<std::string>();
      expect_same_listings(load_copy(dump, "schema dump"));
    }
    auto again = must_connect(Engine::postgres, database_);
    ASSERT_TRUE(again);
    EXPECT_EQ(diff_items(*driver_, *again), "");
  }
}

// Read under the database's or the role's settings, the database's schema
// diffs empty against itself read under default settings, both ways.
TEST_F(PgSettingsOnServer, DiffOfADatabaseAgainstItselfIsEmptyUnderAnySettings) {
  ASSERT_NO_FATAL_FAILURE(open(Engine::postgres, "PELMAR_PG_HOST", kPagilaLike));
  for (std::string_view statement : kInstantChecks) ASSERT_NO_FATAL_FAILURE(must_execute(*driver_, statement));
  const auto control = round_trip_test::snapshot_side(app.app().runtime(), *driver_);
  ASSERT_FALSE(control.tables.empty());
  for (const SettingsOn on : {SettingsOn::database, SettingsOn::role}) {
    for (const SettingsCase& settings : kSettingsCases) {
      SCOPED_TRACE(std::string(settings.name) + (on == SettingsOn::database ? " on the database" : " on the role"));
      ASSERT_NO_FATAL_FAILURE(apply_settings(settings, on));
      const auto read = round_trip_test::snapshot_side(app.app().runtime(), *driver_);
      EXPECT_EQ(items_of(round_trip_test::diff_sides(control, read, SqlEngine::postgres)), "");
      EXPECT_EQ(items_of(round_trip_test::diff_sides(read, control, SqlEngine::postgres)), "");
    }
  }
}

// The migration script of a diff onto a database of other settings, which
// lacks a view, a default, a CHECK and a partial index and has another
// default of an instant, replayed there by psql, leaves nothing to migrate:
// its texts were read, and it states, one zone and search_path.
TEST_F(PgSettingsOnServer, MigrationScriptReplaysIntoADatabaseOfAnySettings) {
  ASSERT_NO_FATAL_FAILURE(open(Engine::postgres, "PELMAR_PG_HOST", kPagilaLike));
  for (std::string_view statement : kInstantChecks) ASSERT_NO_FATAL_FAILURE(must_execute(*driver_, statement));
  const std::vector<std::string_view> changes = {
      "DROP VIEW app.late",
      "ALTER TABLE app.rental ALTER COLUMN stamped DROP DEFAULT",
      "ALTER TABLE app.rental DROP CONSTRAINT rental_short",
      "DROP INDEX app.payment_window_opening",
      "ALTER TABLE app.payment ALTER COLUMN paid_at SET DEFAULT '2023-01-01 00:00:00+00'",
  };
  for (const SettingsCase& settings : kSettingsCases) {
    SCOPED_TRACE(settings.name);
    const std::string target = fresh_database_name("pgset_target_");
    copies_.push_back(target);
    ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, "CREATE DATABASE " + target));
    {
      auto seeding = must_connect(Engine::postgres, target);
      ASSERT_TRUE(seeding);
      for (std::string_view statement : kPagilaLike) ASSERT_NO_FATAL_FAILURE(must_execute(*seeding, statement));
      for (std::string_view statement : kInstantChecks) ASSERT_NO_FATAL_FAILURE(must_execute(*seeding, statement));
      for (std::string_view statement : changes) ASSERT_NO_FATAL_FAILURE(must_execute(*seeding, statement));
    }
    for (std::string_view setting : settings.settings)
      ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, "ALTER DATABASE " + target + " SET " + std::string(setting)));
    auto onto = must_connect(Engine::postgres, target);
    ASSERT_TRUE(onto);
    const SchemaDiff diff =
        round_trip_test::diff_sides(round_trip_test::snapshot_side(app.app().runtime(), *driver_),
                                    round_trip_test::snapshot_side(app.app().runtime(), *onto), SqlEngine::postgres);
    EXPECT_EQ(diff.items.size(), changes.size()) << items_of(diff);
    const std::filesystem::path file = out.path() / (target + ".sql");
    write_bytes(file, diff.script);
    const std::string command = psql_command(target) + " < " + shell_quoted(file.string()) + " > " +
                                shell_quoted(file.string() + ".log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_bytes(file.string() + ".log") << diff.script;
    EXPECT_EQ(diff_items(*driver_, *onto), "") << diff.script;
    for (std::string_view listing : kListings)
      EXPECT_EQ(rows_of(target, listing), rows_of(database_, listing)) << listing;
  }
}

// Two databases made by the same statements in two zones compare their
// instants: bounds written with their offsets are the same instants and
// diff empty; bounds written as wall clocks are other instants in each zone.
TEST_F(PgSettingsOnServer, DiffBetweenZonesComparesInstants) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_HOST");
  admin_ = must_connect(Engine::postgres, "postgres");
  ASSERT_TRUE(admin_);
  struct ZonesCase {
    std::string_view name;
    std::string_view from, to;
    bool differ;
  };
  const std::vector<ZonesCase> cases = {
      {"instants with their offsets", "2022-01-01 00:00:00+00", "2022-01-31 22:00:00-02", false},
      {"wall clocks", "2022-01-01 00:00:00", "2022-02-01 00:00:00", true},
  };
  for (const ZonesCase& zones : cases) {
    SCOPED_TRACE(zones.name);
    std::vector<std::unique_ptr<SqlDriver>> sides;
    for (std::string_view zone : {"Pacific/Chatham", "America/St_Johns"}) {
      const std::string name = fresh_database_name("pgset_zone_");
      copies_.push_back(name);
      ASSERT_NO_FATAL_FAILURE(must_execute(*admin_, "CREATE DATABASE " + name));
      ASSERT_NO_FATAL_FAILURE(
          must_execute(*admin_, "ALTER DATABASE " + name + " SET TimeZone = '" + std::string(zone) + "'"));
      sides.push_back(must_connect(Engine::postgres, name));
      ASSERT_TRUE(sides.back());
      const std::string from = "'" + std::string(zones.from) + "'";
      const std::string to = "'" + std::string(zones.to) + "'";
      for (const std::string& statement :
           {"CREATE TABLE ledger (id integer, at timestamptz NOT NULL DEFAULT " + from + ", CONSTRAINT ledger_since " +
                "CHECK (at >= " + from + ")) PARTITION BY RANGE (at)",
            "CREATE TABLE ledger_2022_01 PARTITION OF ledger FOR VALUES FROM (" + from + ") TO (" + to + ")",
            "CREATE INDEX ledger_late ON ledger_2022_01 (at) WHERE at > " + from,
            "CREATE VIEW ledger_new AS SELECT id FROM ledger WHERE at > timestamptz " + from})
        ASSERT_NO_FATAL_FAILURE(must_execute(*sides.back(), statement));
    }
    const std::string items = diff_items(*sides[0], *sides[1]);
    if (zones.differ) {
      EXPECT_NE(items, "");
    } else {
      EXPECT_EQ(items, "");
    }
  }
}

// A statement whose result holds a type with no binary form (aclitem) comes
// back as text: the float, the date, the interval and the bytes beside it
// read as under default settings, and the instant, written with the
// session's own offset, is the same instant.
TEST_F(PgSettingsOnServer, ValuesReadAsTextDoNotFollowTheSessionsForms) {
  ASSERT_NO_FATAL_FAILURE(open(Engine::postgres, "PELMAR_PG_HOST", kPagilaLike));
  const std::string statement =
      "SELECT sum(area) AS area, min(rental_date) AS first, min(return_by) AS shortest, '\\x4142'::bytea AS raw, "
      "'postgres=r/postgres'::aclitem AS acl, min(stamped) AS stamped FROM app.rental";
  std::string control;
  for (const SettingsCase& settings : kSettingsCases) {
    SCOPED_TRACE(settings.name);
    ASSERT_NO_FATAL_FAILURE(apply_settings(settings));
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    auto read = collect_results(**session, statement);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->rows.size(), 1U);
    ResultRow row = read->rows.front();
    ASSERT_EQ(row.size(), 6U);
    ASSERT_TRUE(row.back().is_string()) << row.back();
    const std::string same_instant = "SELECT " + quote_sql_string(row.back().get<std::string>(), SqlEngine::postgres) +
                                     "::timestamptz = '2022-01-02 23:30:00+00'";
    auto same = collect_results(**session, same_instant);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(nlohmann::json(same->rows).dump(), "[[true]]") << row.back();
    row.pop_back();
    const std::string values = nlohmann::json(row).dump();
    if (control.empty()) control = values;
    EXPECT_EQ(values, control);
  }
  EXPECT_NE(control.find("3580.3467"), std::string::npos) << control;
  EXPECT_NE(control.find("\"2022-01-02\""), std::string::npos) << control;
}

// The table's SQL script replays its bytes and its backslashes into a
// database that reads string backslashes as escapes, as the default one does.
TEST_F(PgSettingsOnServer, TableSqlScriptKeepsBytesWhereBackslashesAreEscapes) {
  ASSERT_NO_FATAL_FAILURE(open(Engine::postgres, "PELMAR_PG_HOST",
                               {"CREATE TABLE blobs (id integer PRIMARY KEY, raw bytea, note text)",
                                "INSERT INTO blobs VALUES (1, '\\x4142', 'C:\\temp\\new'), (2, '\\x5c78', '\\x4142'), "
                                "(3, NULL, '')"}));
  const std::string expected = rows_of(database_, "blobs");
  for (std::string_view setting : {std::string_view(), std::string_view("standard_conforming_strings = off")}) {
    SCOPED_TRACE(setting.empty() ? "default settings" : setting);
    ExportSettings settings;
    settings.writer.format = ExportFormat::sql;
    settings.writer.sql_dialect = SqlEngine::postgres;
    settings.writer.sql_table = "blobs";
    const std::filesystem::path file = out.path() / "blobs.sql";
    auto written = run_table_export(app.app().runtime(), *driver_, TableInfo{std::nullopt, "blobs", TableKind::table},
                                    Sort{"id", false}, {}, file, settings);
    ASSERT_TRUE(written) << written.error().message;
    const std::string loaded =
        load_copy(read_bytes(file), "table script",
                  "CREATE TABLE blobs (id integer PRIMARY KEY, raw bytea, note text);\n", setting);
    EXPECT_EQ(rows_of(loaded, "blobs"), expected);
  }
}

}  // namespace
}  // namespace pelmar::pg_settings_test
