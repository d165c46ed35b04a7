// One table copied PostgreSQL → SQLite → MariaDB (a latin1 database) →
// PostgreSQL through copy_plan and copy_start: every value arrives as it
// left, or the plan named the column that can't keep it before anything ran.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "datasync/copy_commands.hpp"
#include "datasync/datasync_test_support.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

Result<std::unique_ptr<SqlDriver>> connect(Engine engine, const std::string& database) {
  return engine == Engine::postgres ? connect_postgres(test::service_connect_params(engine, database))
                                    : connect_mysql(test::service_connect_params(engine, database));
}

std::string drop_database(Engine engine, const std::string& name) {
  return "DROP DATABASE IF EXISTS " + name + (engine == Engine::postgres ? " WITH (FORCE)" : "");
}

// A cell as the readers below print it: "NULL", or its text.
std::string cell_text(const Json& cell) {
  if (cell.is_null()) return "NULL";
  return cell.is_string() ? cell.get<std::string>() : cell.dump();
}

// One value of a type in a table of its own, copied into another engine:
// what arrives, as the target's reader below prints it, or, where the target
// can't hold it, a refusal naming the column.
struct EdgeCase {
  std::string type;
  std::string value;                        // as the source's SQL writes it
  std::map<std::string, std::string> into;  // target → what arrives, or "refused: <part of the message>"
};

constexpr std::string_view kRefused = "refused: ";

class CopyAcrossEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_MY_PORT");
    ASSERT_NO_FATAL_FAILURE(open_server("pg", Engine::postgres, ""));
    ASSERT_NO_FATAL_FAILURE(open_server("back", Engine::postgres, ""));
    ASSERT_NO_FATAL_FAILURE(open_server("my", Engine::mysql, " CHARACTER SET latin1"));
    ConnectParams params;
    params.engine = Engine::sqlite;
    params.database = (folder.path() / "hop.db").string();
    conn_io_test::write_file(params.database, "");
    auto lite = connect_sqlite(params);
    ASSERT_TRUE(lite) << lite.error().message;
    drivers_["lite"] = lite->get();
    registry->insert_live_connection(scoped_key_for_owner("main", "lite"), LiveConnection(std::move(*lite)));
    app.states().manage(store);
    app.states().manage(registry);
    app.states().manage(jobs);
    app.states().manage<AuditLog>(audit);
    app.states().manage(std::make_shared<TypemapStore>(folder.path()));
    ASSERT_TRUE(save_connections_file(
        store->connections_file(),
        {conn_io_test::profile("pg", "Source", Engine::postgres), conn_io_test::profile("lite", "Hop", Engine::sqlite),
         conn_io_test::profile("my", "Latin", Engine::mysql),
         conn_io_test::profile("back", "Back", Engine::postgres)}));
  }

  void TearDown() override {
    for (const auto& [engine, name] : databases_) {
      auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
      if (admin) (void)(*admin)->execute(drop_database(engine, name));
    }
  }

  void open_server(const std::string& id, Engine engine, const std::string& options) {
    const std::string name = "pelmar_hop_" + id + "_" + std::to_string(::getpid());
    auto admin = connect(engine, engine == Engine::postgres ? "postgres" : "");
    ASSERT_TRUE(admin) << admin.error().message;
    (void)(*admin)->execute(drop_database(engine, name));
    ASSERT_TRUE((*admin)->execute("CREATE DATABASE " + name + options));
    databases_.emplace_back(engine, name);
    auto driver = connect(engine, name);
    ASSERT_TRUE(driver) << driver.error().message;
    drivers_[id] = driver->get();
    registry->insert_live_connection(scoped_key_for_owner("main", id), LiveConnection(std::move(*driver)));
  }

  Json call(std::string_view name, const Json& arguments) {
    const Reply reply = app.call(name, arguments.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << name << ": " << reply.json;
    return Json::parse(reply.json);
  }

  // One hop into a new table; the plan's column notes are gathered. Answers
  // the copy's outcome.
  Json hop(const std::string& from, const std::string& table, const std::string& into) {
    const Reply reply = try_hop(from, table, into);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << "copy_start: " << reply.json;
    return Json::parse(reply.json);
  }

  // The same where the copy may be refused.
  Reply try_hop(const std::string& from, const std::string& table, const std::string& into) {
    const Json source = {{"kind", "table"}, {"table", {{"name", table}, {"kind", "table"}}}};
    const Json plan = call("copy_plan", {{"sourceId", from}, {"source", source}, {"targetId", into}});
    for (const Json& column : plan["columns"]) {
      for (const Json& note : column["warnings"])
        notes_.push_back(from + "→" + into + " " + column["name"].get<std::string>() + ": " + note.get<std::string>());
    }
    const Json request = datasync_test::new_table_request(plan, source, "t");
    return app.call("copy_start", Json{{"jobId", "hop-" + into + "-" + std::to_string(++hops_)},
                                       {"sourceId", from},
                                       {"targetId", into},
                                       {"request", request},
                                       {"confirmProduction", false}}
                                      .dump());
  }

  Json rows(const std::string& id, const std::string& sql) {
    auto session = drivers_[id]->open_session();
    EXPECT_TRUE(session);
    auto page = collect_results(**session, sql);
    EXPECT_TRUE(page) << sql << ": " << (page ? "" : page.error().message);
    return page ? Json(page->rows) : Json();
  }

  // Each case's value, in a table of its own, copied from `from` into each
  // target: what arrives as `read` prints it, or the case's refusal where the
  // copy was refused in its words and, where the server refused, the plan
  // had said so of the column.
  std::vector<std::string> edge_arrivals(const std::string& from, const std::vector<EdgeCase>& cases,
                                         const std::function<std::string(const EdgeCase&, const std::string&)>& read) {
    std::vector<std::string> seen;
    int table = 0;
    for (const EdgeCase& edge : cases) {
      const std::string name = "e" + std::to_string(++table);
      const std::string key = from == "lite" ? "id INTEGER PRIMARY KEY" : "id int PRIMARY KEY";
      EXPECT_TRUE(drivers_[from]->execute("CREATE TABLE " + name + " (" + key + ", v " + edge.type + ")"));
      EXPECT_TRUE(drivers_[from]->execute("INSERT INTO " + name + " VALUES (1, " + edge.value + ")"));
      for (const auto& [into, arrives] : edge.into) {
        const std::string label = edge.type + " " + edge.value + " → " + into + ": ";
        notes_.clear();
        const Reply reply = try_hop(from, name, into);
        if (reply.outcome == Reply::Outcome::resolved) {
          seen.push_back(label + cell_text(rows(into, read(edge, into)).at(0).at(0)));
        } else {
          const std::string message = datasync_test::message(reply);
          const std::string part = arrives.substr(std::min(arrives.size(), kRefused.size()));
          // The program's own refusal names the column; the server's need not, so the plan must have said it.
          const bool foretold =
              part.starts_with("column ") || std::ranges::any_of(notes_, [&](const std::string& note) {
                return note.starts_with(from + "→" + into + " v: ") && note.ends_with("a row holding one is refused");
              });
          const bool named = arrives.starts_with(kRefused) && message.find(part) != std::string::npos && foretold;
          seen.push_back(label + (named ? arrives : message));
        }
        (void)drivers_[into]->execute("DROP TABLE IF EXISTS t");
      }
    }
    return seen;
  }

  // The cases' labels with what they say arrives.
  static std::vector<std::string> edge_wanted(const std::vector<EdgeCase>& cases) {
    std::vector<std::string> wanted;
    for (const EdgeCase& edge : cases) {
      for (const auto& [into, arrives] : edge.into)
        wanted.push_back(edge.type + " " + edge.value + " → " + into + ": " + arrives);
    }
    return wanted;
  }

  conn_io_test::TestFolder folder;
  std::vector<std::pair<Engine, std::string>> databases_;
  std::map<std::string, SqlDriver*> drivers_;
  std::vector<std::string> notes_;
  int hops_ = 0;
  std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(folder.path());
  std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
  std::shared_ptr<commands_test::RecordingAuditLog> audit = std::make_shared<commands_test::RecordingAuditLog>();
  TestApp app{copy_commands()};
};

TEST_F(CopyAcrossEngines, ValuesSurviveEveryHop) {
  for (const char* statement :
       {"CREATE TABLE t (id integer PRIMARY KEY, d double precision, n numeric(30,10), j jsonb, b bytea, "
        "i interval, t text)",
        "INSERT INTO t VALUES (1, 123456789.125, 12345678901234567890.1234567890, 'null', '', "
        "'1 day 02:03:04.5', 'Ζωή 日本 🐢'), (2, 1e308, -0.0000000001, '{\"a\": [1, null]}', '\\x00ff', "
        "'-1 year 2 mons', 'plain')"})
    ASSERT_TRUE(drivers_["pg"]->execute(statement)) << statement;
  hop("pg", "t", "lite");
  hop("lite", "t", "my");
  hop("my", "t", "back");
  const std::string read =
      "SELECT id, d::float8::text, n::numeric::text, j::jsonb::text, encode(b::bytea, 'hex'), i::interval::text, t "
      "FROM t ORDER BY id";
  EXPECT_EQ(rows("back", read), rows("pg", read));
  EXPECT_EQ(notes_,
            (std::vector<std::string>{
                "pg→lite n: decimal(30,10) holds more digits than SQLite keeps in a number (15); stored as text",
                "pg→lite i: interval: stored as text",
                "lite→my d: REAL holds infinities, which MariaDB can't hold: a row holding one is refused"}));
}

// What SQLite has no number for is kept as text: the unsigned 64-bit
// maximum, which would become a double, and NaN.
TEST_F(CopyAcrossEngines, ValuesSqliteCannotHoldAreKeptOrNamed) {
  ASSERT_TRUE(drivers_["my"]->execute("CREATE TABLE u (id int PRIMARY KEY, big bigint unsigned, small int unsigned)"));
  ASSERT_TRUE(drivers_["my"]->execute("INSERT INTO u VALUES (1, 18446744073709551615, 4294967295), (2, 5, 0)"));
  const Json unsigned_copy = hop("my", "u", "lite");
  EXPECT_EQ(unsigned_copy["warnings"], Json::array());
  EXPECT_EQ(rows("lite", "SELECT id, big, typeof(big), small, typeof(small) FROM t ORDER BY id"),
            Json::parse(R"([[1, "18446744073709551615", "text", 4294967295, "integer"],
                            [2, "5", "text", 0, "integer"]])"));
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "my→lite big: bigint unsigned holds values past SQLite's 64-bit integers; stored as text"}));
  ASSERT_TRUE(drivers_["lite"]->execute("DROP TABLE t"));
  ASSERT_TRUE(drivers_["pg"]->execute("CREATE TABLE f (id integer PRIMARY KEY, d double precision)"));
  ASSERT_TRUE(drivers_["pg"]->execute("INSERT INTO f VALUES (1, 'NaN'), (2, 1.5)"));
  const Json nan_copy = hop("pg", "f", "lite");
  // The copy hands NaN on as its text, which the REAL column keeps.
  EXPECT_EQ(rows("lite", "SELECT id, d, typeof(d) FROM t ORDER BY id"),
            Json::parse(R"([[1, "NaN", "text"], [2, 1.5, "real"]])"));
  EXPECT_EQ(nan_copy["warnings"], Json::array());
}

// A column declared without a type holds blobs, texts and numbers side by side: a copy keeps its blobs blobs, never
// their base64 text; into SQLite it stays without a type, so each value keeps its storage class (-0 too); another
// engine's text column takes numbers as text, which the plan says, and can't take the blobs, which the copy says.
TEST_F(CopyAcrossEngines, SqliteColumnsWithoutATypeKeepEachStorageClass) {
  ASSERT_TRUE(drivers_["lite"]->execute("CREATE TABLE loose (id INTEGER PRIMARY KEY, v)"));
  ASSERT_TRUE(drivers_["lite"]->execute(
      "INSERT INTO loose VALUES (1, X'01'), (2, 'AQ=='), (3, 7), (4, 7.5), (5, NULL), (6, X''), (7, -1e-320 * 1e-10)"));
  const Json copied = hop("lite", "loose", "lite");
  EXPECT_EQ(copied["warnings"], Json::array());
  const auto read = [&](const std::string& table) {
    return rows("lite", "SELECT id, quote(v), typeof(v), CASE WHEN v = 0 THEN atan2(v, -1) < 0 END FROM " + table +
                            " ORDER BY id");
  };
  EXPECT_EQ(read("loose"), read("t"));
  EXPECT_EQ(read("t"), Json::parse(R"([[1, "X'01'", "blob", null], [2, "'AQ=='", "text", null], [3, "7", "integer",
                                        null], [4, "7.5", "real", null], [5, "NULL", "null", null],
                                        [6, "X''", "blob", null], [7, "0.0", "real", 1]])"));
  EXPECT_EQ(rows("lite", "SELECT name, type FROM pragma_table_info('t') WHERE name = 'v'"),
            Json::parse(R"([["v", ""]])"));
  EXPECT_EQ(notes_, std::vector<std::string>{});
  // Another engine's text column can't hold its blobs: the copy is refused, naming the column, not given their
  // base64 texts.
  const Reply refused = try_hop("lite", "loose", "pg");
  EXPECT_EQ(refused.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(datasync_test::message(refused),
            "column v: row 1 holds a blob, which SQLite keeps in a column declared without a type and the target "
            "column can't hold; map the column to a binary type (bytea, longblob) or leave it out");
  EXPECT_EQ(notes_, (std::vector<std::string>{"lite→pg v: declared without a type: created as text, which takes its "
                                              "numbers as text (choose another type to keep them numbers)"}));
}

// MariaDB's BIT(n) numbers and PostgreSQL's timestamps with an offset, copied into each other engine: the numbers
// keep their digits (SQLite's text column holds them as text), a DATETIME gets the UTC time.
TEST_F(CopyAcrossEngines, BitsAndOffsetsCrossEachPair) {
  ASSERT_TRUE(drivers_["my"]->execute("CREATE TABLE b (id int PRIMARY KEY, bits bit(10), wide bit(64))"));
  ASSERT_TRUE(
      drivers_["my"]->execute("INSERT INTO b VALUES (1, 663, 18446744073709551615), (2, 0, 1), (3, NULL, NULL)"));
  hop("my", "b", "lite");
  EXPECT_EQ(rows("lite", "SELECT id, bits, wide FROM t ORDER BY id"),
            Json::parse(R"([[1, "663", "18446744073709551615"], [2, "0", "1"], [3, null, null]])"));
  ASSERT_TRUE(drivers_["lite"]->execute("DROP TABLE t"));
  hop("my", "b", "pg");
  EXPECT_EQ(rows("pg", "SELECT id, bits::text, wide::text FROM t ORDER BY id"),
            rows("my", "SELECT id, CAST(bits + 0 AS CHAR), CAST(wide + 0 AS CHAR) FROM b ORDER BY id"));
  ASSERT_TRUE(drivers_["pg"]->execute("CREATE TABLE s (id integer PRIMARY KEY, at timestamptz)"));
  ASSERT_TRUE(drivers_["pg"]->execute(
      "INSERT INTO s VALUES (1, '2024-02-29 23:59:59.123456+02'), (2, '2024-01-01 00:30:00-01:30'), (3, NULL)"));
  hop("pg", "s", "my");
  EXPECT_EQ(rows("my", "SELECT id, CAST(at AS CHAR) FROM t ORDER BY id"),
            Json::parse(R"([[1, "2024-02-29 21:59:59.123456"], [2, "2024-01-01 02:00:00.000000"], [3, null]])"));
}

// A PostgreSQL database whose TimeZone isn't UTC copies the same instants as
// one of the default zone: SQLite gets each with its offset, MariaDB its UTC
// time.
TEST_F(CopyAcrossEngines, InstantsCrossAlikeWhateverTheSourcesZone) {
  const std::string source = databases_.front().second;
  auto admin = connect(Engine::postgres, "postgres");
  ASSERT_TRUE(admin) << admin.error().message;
  std::optional<Json> control;
  int table = 0;
  for (std::string_view zone : {"", "Asia/Kathmandu", "America/St_Johns"}) {
    SCOPED_TRACE(zone.empty() ? "default zone" : zone);
    ASSERT_TRUE((*admin)->execute("ALTER DATABASE " + source +
                                  (zone.empty() ? " RESET TimeZone" : " SET TimeZone = '" + std::string(zone) + "'")));
    auto zoned = connect(Engine::postgres, source);
    ASSERT_TRUE(zoned) << zoned.error().message;
    drivers_["pg"] = zoned->get();
    registry->insert_live_connection(scoped_key_for_owner("main", "pg"), LiveConnection(std::move(*zoned)));
    const std::string name = "z" + std::to_string(++table);
    ASSERT_TRUE(drivers_["pg"]->execute("CREATE TABLE " + name + " (id integer PRIMARY KEY, at timestamptz)"));
    ASSERT_TRUE(drivers_["pg"]->execute("INSERT INTO " + name +
                                        " VALUES (1, '2024-02-29 23:59:59.123456+02'), (2, '1850-01-01 "
                                        "00:00:00+00'), (3, '2024-07-01 00:30:00-01:30'), (4, NULL)"));
    Json arrived;
    for (const std::string into : {"lite", "my"}) {
      hop("pg", name, into);
      arrived[into] = rows(into, into == "lite" ? "SELECT id, quote(at) FROM t ORDER BY id"
                                                : "SELECT id, CAST(at AS CHAR) FROM t ORDER BY id");
      ASSERT_TRUE(drivers_[into]->execute("DROP TABLE t"));
    }
    if (!control) control = arrived;
    EXPECT_EQ(arrived, *control);
  }
  EXPECT_EQ((*control)["my"], Json::parse(R"([[1, "2024-02-29 21:59:59.123456"], [2, "1850-01-01 00:00:00.000000"],
      [3, "2024-07-01 02:00:00.000000"], [4, null]])"));
  EXPECT_EQ((*control)["lite"], Json::parse(R"([[1, "'2024-02-29T21:59:59.123456+00:00'"],
      [2, "'1850-01-01T00:00:00+00:00'"], [3, "'2024-07-01T02:00:00+00:00'"], [4, "NULL"]])"));
}

// SQLite keeps a timestamp as its text, offset and all; into PostgreSQL's timestamp without time zone it arrives as
// its UTC time, and the copy names the column (the server would keep the wall time and drop the offset unsaid).
TEST_F(CopyAcrossEngines, SqliteTimestampsWithAnOffsetArriveAsUtcAndAreSaid) {
  ASSERT_TRUE(drivers_["lite"]->execute("CREATE TABLE stamps (id INTEGER PRIMARY KEY, at TIMESTAMP)"));
  ASSERT_TRUE(drivers_["lite"]->execute(
      "INSERT INTO stamps VALUES (1, '2024-03-01 12:00:00+02:00'), (2, '2024-03-01 12:00:00'), (3, NULL)"));
  const Json copied = hop("lite", "stamps", "pg");
  EXPECT_EQ(copied["warnings"], Json::array({"column at: timestamp without time zone holds no UTC offset; texts that "
                                             "had one were stored as their UTC time"}));
  EXPECT_EQ(rows("pg", "SELECT id, at::text FROM t ORDER BY id"),
            Json::parse(R"([[1, "2024-03-01 10:00:00"], [2, "2024-03-01 12:00:00"], [3, null]])"));
}

// MariaDB's own types copied into SQLite: a shape arrives as its WKT (the
// SRID before it), addresses, UUIDs and years as their texts (YEAR 0000 as
// 0 would read back as 2000), and the plan names each column whose type
// SQLite keeps as text.
TEST_F(CopyAcrossEngines, MariadbOwnTypesCrossAsTheirTexts) {
  ASSERT_TRUE(drivers_["my"]->execute("CREATE TABLE e (id int PRIMARY KEY, g geometry, ip inet6, u uuid, y year)"));
  ASSERT_TRUE(drivers_["my"]->execute(
      "INSERT INTO e VALUES (1, ST_GeomFromText('POINT(1 2)'), '::1', '123e4567-e89b-12d3-a456-426614174000', 0), "
      "(2, ST_GeomFromText('LINESTRING(0 0,1.5 -2)', 4326), '2001:db8::1', NULL, 2024), "
      "(3, NULL, NULL, NULL, NULL)"));
  hop("my", "e", "lite");
  EXPECT_EQ(rows("lite", "SELECT id, g, ip, u, quote(y) FROM t ORDER BY id"),
            Json::parse(R"json([[1, "POINT(1 2)", "::1", "123e4567-e89b-12d3-a456-426614174000", "'0000'"],
                                [2, "SRID=4326;LINESTRING(0 0,1.5 -2)", "2001:db8::1", null, "'2024'"],
                                [3, null, null, null, "NULL"]])json"));
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "my→lite g: geometry: stored as text", "my→lite ip: inet6: stored as text",
                        "my→lite y: year: stored as text, which keeps YEAR 0000 (as a number it would read back as "
                        "2000)"}));
}

// PostgreSQL's edges into SQLite arrive as the server's text (an infinity as
// SQLite's own); into MariaDB what it can't hold is refused, naming the
// column, as the plan said before.
TEST_F(CopyAcrossEngines, PostgresEdgeValuesCrossIntoSqliteAndMariadb) {
  ASSERT_TRUE(drivers_["pg"]->execute("CREATE TYPE mood AS ENUM ('sad', 'ok')"));
  ASSERT_TRUE(drivers_["pg"]->execute("CREATE TYPE cm AS (m mood, n int)"));
  const std::string out_of_range = "refused: `t`.`v`";
  const std::vector<EdgeCase> cases = {
      {"date", "'infinity'", {{"lite", "'infinity'"}, {"my", out_of_range}}},
      {"date", "'4713-01-01 BC'", {{"lite", "'4713-01-01 BC'"}, {"my", out_of_range}}},
      {"date", "'5874897-12-31'", {{"lite", "'5874897-12-31'"}, {"my", out_of_range}}},
      {"date", "'0001-01-01'", {{"lite", "'0001-01-01'"}, {"my", "0001-01-01"}}},
      {"timestamp", "'0044-03-15 12:00:00 BC'", {{"lite", "'0044-03-15 12:00:00 BC'"}, {"my", out_of_range}}},
      {"timestamp",
       "'294276-12-31 23:59:59.999999'",
       {{"lite", "'294276-12-31 23:59:59.999999'"}, {"my", out_of_range}}},
      {"timestamp", "'10000-01-01'", {{"lite", "'10000-01-01 00:00:00'"}, {"my", out_of_range}}},
      {"timestamptz", "'-infinity'", {{"lite", "'-infinity'"}, {"my", out_of_range}}},
      {"timestamptz", "'12345-06-07 08:09:10.5+00'", {{"lite", "'12345-06-07 08:09:10.500+00'"}, {"my", out_of_range}}},
      {"float8", "'Infinity'", {{"lite", "Inf"}, {"my", out_of_range}}},
      {"float8", "'-Infinity'", {{"lite", "-Inf"}, {"my", out_of_range}}},
      {"float8", "'NaN'", {{"lite", "'NaN'"}, {"my", out_of_range}}},
      {"pg_lsn", "'16/B374D848'", {{"lite", "'16/B374D848'"}, {"my", "16/B374D848"}}},
      {"interval",
       "'-1 years +2 days -01:00:00'",
       {{"lite", "'-1 years +2 days -01:00:00'"}, {"my", "-1 years +2 days -01:00:00"}}},
      {"bit(5)", "'00001'", {{"lite", "'00001'"}, {"my", "00001"}}},
      {"varbit", "''", {{"lite", "''"}, {"my", ""}}},
      {"cm", "'(sad,)'", {{"lite", "'(sad,)'"}, {"my", "(sad,)"}}},
      {"cm[]",
       R"x('{"(sad,1)","(ok,)"}')x",
       {{"lite", R"x('{"(sad,1)","(ok,)"}')x"}, {"my", R"x({"(sad,1)","(ok,)"})x"}}},
  };
  const auto read = [](const EdgeCase&, const std::string& into) {
    return into == "lite" ? "SELECT quote(v) FROM t" : "SELECT CAST(v AS CHAR) FROM t";
  };
  EXPECT_EQ(edge_arrivals("pg", cases, read), edge_wanted(cases));
}

// A document crosses as its text, whichever engine holds it: numbers past a double's digits, a string document's
// quotes, a repeated key, escapes, and a document a strict reader would refuse (a number past a double's range).
TEST_F(CopyAcrossEngines, JsonDocumentsCrossAsTheirText) {
  const auto same = [](const std::string& document, std::initializer_list<const char*> targets) {
    std::map<std::string, std::string> into;
    for (const char* target : targets) into[target] = document;
    return into;
  };
  const std::vector<EdgeCase> from_postgres = {
      {"json", R"('{"n": 12345678901234567890123, "f": 1.000000000000000000001}')",
       same(R"({"n": 12345678901234567890123, "f": 1.000000000000000000001})", {"lite", "my"})},
      {"json", R"('"a string"')", same(R"("a string")", {"lite", "my"})},
      {"json", R"('{"a": 1, "a": 2}')", same(R"({"a": 1, "a": 2})", {"lite", "my"})},
      {"json", R"('{"s": "\u00e9\ud83d\udc22"}')", same(R"({"s": "\u00e9\ud83d\udc22"})", {"lite", "my"})},
      {"json", "'[1e400]'", same("[1e400]", {"lite", "my"})},
      {"jsonb", R"('"1"')", same(R"("1")", {"lite", "my"})},
  };
  // MariaDB's JSON is a text of a binary collation, which the reader would take for a document.
  const auto read = [](const EdgeCase&, const std::string& into) {
    return into == "lite" ? "SELECT v FROM t"
           : into == "my" ? "SELECT CONVERT(v USING utf8mb4) COLLATE utf8mb4_general_ci FROM t"
                          : "SELECT v::text FROM t";
  };
  EXPECT_EQ(edge_arrivals("pg", from_postgres, read), edge_wanted(from_postgres));
  const std::vector<EdgeCase> from_mariadb = {
      {"json", R"('"a string"')", same(R"("a string")", {"my", "back", "lite"})},
      {"json", R"('"1"')", same(R"("1")", {"my", "back", "lite"})},
      {"json", R"('{"n": 12345678901234567890123}')",
       same(R"({"n": 12345678901234567890123})", {"my", "back", "lite"})},
      {"json", R"('{"a": 1, "a": 2}')", same(R"({"a": 1, "a": 2})", {"my", "lite"})},
      {"json", "'[1e400]'", same("[1e400]", {"my", "lite"})},
      // A text of a binary collation is a text, never a document.
      {"varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", R"('"quoted"')",
       same(R"("quoted")", {"my", "back", "lite"})},
      {"varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "'[1e400]'", same("[1e400]", {"my", "back", "lite"})},
  };
  EXPECT_EQ(edge_arrivals("my", from_mariadb, read), edge_wanted(from_mariadb));
}

// PostGIS's shapes arrive in SQLite and MariaDB as their EWKT (the SRID
// before it where one is set, a Z as a third number), which the plan names
// as stored as text: MariaDB's shapes hold neither a Z nor an empty point.
TEST_F(CopyAcrossEngines, PostgisShapesCrossAsTheirEwkt) {
  PELMAR_REQUIRE_SERVICE("PELMAR_PG_POSTGIS");
  ASSERT_TRUE(drivers_["pg"]->execute("CREATE EXTENSION postgis"));
  const auto both = [](const std::string& ewkt) {
    return std::map<std::string, std::string>{{"lite", ewkt}, {"my", ewkt}};
  };
  const std::vector<EdgeCase> cases = {
      {"geometry", "'POINT(1 2)'", both("POINT(1 2)")},
      {"geometry(Polygon,3857)", "'SRID=3857;POLYGON((0 0,10 0,10 10,0 0),(1 1,2 1,2 2,1 1))'",
       both("SRID=3857;POLYGON((0 0,10 0,10 10,0 0),(1 1,2 1,2 2,1 1))")},
      {"geometry", "'POINT EMPTY'", both("POINT EMPTY")},
      {"geometry", "'POINT Z (1 2 3)'", both("POINT(1 2 3)")},
      {"geography", "'POINT(-71.06 42.36)'", both("SRID=4326;POINT(-71.06 42.36)")},
  };
  const auto read = [](const EdgeCase&, const std::string&) { return "SELECT v FROM t"; };
  EXPECT_EQ(edge_arrivals("pg", cases, read), edge_wanted(cases));
  std::set<std::string> notes;
  for (std::size_t table = 1; table <= cases.size(); ++table) {
    for (const std::string into : {"lite", "my"}) {
      const Json source = {{"kind", "table"}, {"table", {{"name", "e" + std::to_string(table)}, {"kind", "table"}}}};
      const Json plan = call("copy_plan", {{"sourceId", "pg"}, {"source", source}, {"targetId", into}});
      for (const Json& note : plan["columns"][1]["warnings"]) notes.insert(into + ": " + note.get<std::string>());
    }
  }
  EXPECT_EQ(notes, (std::set<std::string>{
                       "lite: geography: stored as text", "lite: geometry(Polygon,3857): stored as text",
                       "lite: geometry: stored as text", "my: geography: no MySQL equivalent known; stored as text",
                       "my: geometry(Polygon,3857): no MySQL equivalent known; stored as text",
                       "my: geometry: no MySQL equivalent known; stored as text"}));
}

// SQLite's edges into PostgreSQL and MariaDB: the ends of its integers and
// doubles arrive as they were, an infinity where the target holds one; a
// blob SQLite keeps in a column of another type is refused naming the
// column, never copied as its base64 text.
TEST_F(CopyAcrossEngines, SqliteEdgeValuesCrossIntoPostgresAndMariadb) {
  const std::string blob = "refused: column v: row 1 holds a blob, which SQLite keeps in a column declared ";
  const std::vector<EdgeCase> cases = {
      {"INTEGER", "9223372036854775807", {{"pg", "9223372036854775807"}, {"my", "9223372036854775807"}}},
      {"INTEGER", "-9223372036854775808", {{"pg", "-9223372036854775808"}, {"my", "-9223372036854775808"}}},
      {"INTEGER", "9007199254740993", {{"pg", "9007199254740993"}, {"my", "9007199254740993"}}},
      {"INTEGER", "X'0102'", {{"pg", blob + "INTEGER"}, {"my", blob + "INTEGER"}}},
      {"REAL", "1e308", {{"pg", "1e+308"}, {"my", "1e308"}}},
      {"REAL", "-1e308", {{"pg", "-1e+308"}, {"my", "-1e308"}}},
      {"REAL", "9e999", {{"pg", "Infinity"}, {"my", "refused: `t`.`v`"}}},
      {"REAL", "X'01'", {{"pg", blob + "REAL"}, {"my", blob + "REAL"}}},
      {"TEXT", "X'00ff'", {{"pg", blob + "TEXT"}, {"my", blob + "TEXT"}}},
      {"TEXT", "''", {{"pg", ""}, {"my", ""}}},
      {"BLOB", "X'00ff0a'", {{"pg", "00ff0a"}, {"my", "00ff0a"}}},
      {"BLOB", "X''", {{"pg", ""}, {"my", ""}}},
  };
  const auto read = [](const EdgeCase& edge, const std::string& into) -> std::string {
    if (edge.type == "BLOB") return into == "pg" ? "SELECT encode(v, 'hex') FROM t" : "SELECT lower(hex(v)) FROM t";
    return into == "pg" ? "SELECT v::text FROM t" : "SELECT CAST(v AS CHAR) FROM t";
  };
  EXPECT_EQ(edge_arrivals("lite", cases, read), edge_wanted(cases));
}

// MariaDB's edges into PostgreSQL: what PostgreSQL has a type for arrives as
// the same value, a shape as its WKT where no shape type is installed, and a
// zero date, which no PostgreSQL date holds, is refused naming the column.
TEST_F(CopyAcrossEngines, MariadbEdgeValuesCrossIntoPostgres) {
  const std::string zero_date = "refused: date/time field value out of range";
  const std::vector<EdgeCase> cases = {
      {"date", "'0000-00-00'", {{"pg", zero_date}}},
      {"date", "'2024-00-15'", {{"pg", zero_date}}},
      {"datetime", "'0000-00-00 00:00:00'", {{"pg", zero_date}}},
      {"date", "'9999-12-31'", {{"pg", "9999-12-31"}}},
      {"geometry", "ST_GeomFromText('POINT(1 2)')", {{"pg", "POINT(1 2)"}}},
      {"geometry", "ST_GeomFromText('LINESTRING(0 0,1.5 -2)', 4326)", {{"pg", "SRID=4326;LINESTRING(0 0,1.5 -2)"}}},
      {"inet6", "'::1'", {{"pg", "::1"}}},
      {"inet6", "'2001:db8::ffff:1.2.3.4'", {{"pg", "2001:db8::ffff:102:304"}}},
      {"uuid", "'123e4567-e89b-12d3-a456-426614174000'", {{"pg", "123e4567-e89b-12d3-a456-426614174000"}}},
      {"year", "0", {{"pg", "0"}}},
      {"year", "2024", {{"pg", "2024"}}},
      {"bit(64)",
       "b'1111111111111111111111111111111111111111111111111111111111111111'",
       {{"pg", "18446744073709551615"}}},
      {"decimal(65,30)",
       "'12345678901234567890123456789012345.123456789012345678901234567890'",
       {{"pg", "12345678901234567890123456789012345.123456789012345678901234567890"}}},
      {"double", "1.7976931348623157e308", {{"pg", "1.7976931348623157e+308"}}},
      {"bigint unsigned", "18446744073709551615", {{"pg", "18446744073709551615"}}},
  };
  const auto read = [](const EdgeCase&, const std::string&) { return "SELECT v::text FROM t"; };
  EXPECT_EQ(edge_arrivals("my", cases, read), edge_wanted(cases));
}

// One meaning per spelling: a double by its bits (NaN alike), a decimal
// without trailing zeros, hex in lower case.
std::string same_meaning(const std::string& column, std::string text) {
  if (text == "NULL") return text;
  if (column == "dbl") {
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value)) return "NaN";
    return (std::signbit(value) ? "-" : "") + fmt::format("{}", std::fabs(value));
  }
  if (column == "txt" || column == "bin") {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  if (text.find('.') != std::string::npos && text.find_first_of("eE") == std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// The common types of each engine copied into each other one: every column
// arrives with its meaning, or a note of the plan or the copy names it.
// A source the server spreads over partitions, or keeps the history of, would arrive as one plain new table: the
// copy refuses to make it, by name, before any table is made in any engine.
TEST_F(CopyAcrossEngines, PartitionedAndVersionedSourcesAreNotMadePlainNewTables) {
  for (const auto& [id, statement] : std::vector<std::pair<std::string, std::string>>{
           {"my", "CREATE TABLE parted (id int PRIMARY KEY, v text) PARTITION BY HASH (id) PARTITIONS 2"},
           {"my", "INSERT INTO parted VALUES (1, 'a'), (2, 'b')"},
           {"my", "CREATE TABLE versioned (id int PRIMARY KEY, v text) WITH SYSTEM VERSIONING"},
           {"my", "INSERT INTO versioned VALUES (1, 'old')"},
           {"my", "UPDATE versioned SET v = 'new'"},
           {"pg", "CREATE TABLE parted (id int, v text) PARTITION BY RANGE (id)"},
           {"pg", "CREATE TABLE parted_rest PARTITION OF parted DEFAULT"},
           {"pg", "INSERT INTO parted VALUES (1, 'a'), (2, 'b')"},
       }) {
    ASSERT_TRUE(drivers_[id]->execute(statement)) << statement;
  }
  constexpr std::string_view kPartitioned = "it is partitioned, and the new table would have no partitions";
  const struct {
    std::string from;
    std::string table;
    std::string_view reason;
    std::vector<std::string> into;
  } cases[] = {
      {"my", "parted", kPartitioned, {"my", "back", "lite"}},
      {"my",
       "versioned",
       "it is system-versioned, and the new table would keep neither its history nor its versioning",
       {"my", "back", "lite"}},
      {"pg", "parted", kPartitioned, {"back", "my", "lite"}},
  };
  for (const auto& test : cases) {
    for (const std::string& into : test.into) {
      SCOPED_TRACE(test.from + " " + test.table + " into " + into);
      const Reply reply = try_hop(test.from, test.table, into);
      ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
      EXPECT_EQ(datasync_test::message(reply),
                "The copy can't make a new table of \u201c" + test.table + "\u201d: " + std::string(test.reason) +
                    ". Nothing was written. Create the table as you want it first, then copy into it.");
      EXPECT_FALSE(drivers_[into]->execute("SELECT 1 FROM t")) << "no table was made";
    }
  }
}

TEST_F(CopyAcrossEngines, CommonTypesCrossEachPair) {
  ASSERT_TRUE(drivers_["pg"]->execute(
      "CREATE TABLE k (id int PRIMARY KEY, num numeric(40,30), dbl double precision, txt text, bin bytea, "
      "umax numeric(20,0))"));
  ASSERT_TRUE(drivers_["pg"]->execute(
      "INSERT INTO k VALUES (1, 1234567890.123456789012345678901234567890, 1.7976931348623157e308, "
      "'Ζωή 🐢', '\\x00ff0a', 18446744073709551615), (2, -0.000000000000000000000000000001, 5e-324, '', '\\x', 0), "
      "(3, NULL, '-0', '🎉', NULL, NULL), (4, NULL, 'NaN', NULL, NULL, NULL), (5, NULL, 0.30000000000000004, NULL, "
      "NULL, NULL)"));
  ASSERT_TRUE(drivers_["my"]->execute(
      "CREATE TABLE k (id int PRIMARY KEY, num decimal(40,30), dbl double, txt text CHARACTER SET utf8mb4, "
      "bin longblob, umax bigint unsigned)"));
  ASSERT_TRUE(drivers_["my"]->execute(
      "INSERT INTO k VALUES (1, 1234567890.123456789012345678901234567890, 1.7976931348623157e308, "
      "CONVERT(X'CE96CF89CEAE20F09F90A2' USING utf8mb4), X'00ff0a', 18446744073709551615), "
      "(2, -0.000000000000000000000000000001, 5e-324, '', X'', 0), "
      "(3, NULL, NULL, CONVERT(X'F09F8E89' USING utf8mb4), NULL, NULL), (5, NULL, 0.30000000000000004, NULL, NULL, "
      "NULL)"));
  ASSERT_TRUE(drivers_["lite"]->execute(
      "CREATE TABLE k (id INTEGER PRIMARY KEY, num TEXT, dbl REAL, txt TEXT, bin BLOB, umax INTEGER)"));
  ASSERT_TRUE(drivers_["lite"]->execute(
      "INSERT INTO k VALUES (1, '1234567890.123456789012345678901234567890', 1.7976931348623157e308, 'Ζωή 🐢', "
      "X'00ff0a', 9223372036854775807), (2, '-0.000000000000000000000000000001', 4.9406564584124654e-324, '', X'', 0), "
      "(3, NULL, NULL, '🎉', NULL, NULL), (5, NULL, 0.30000000000000004, NULL, NULL, NULL)"));
  const std::map<std::string, std::string> reads = {
      {"pg",
       "SELECT id, num::text, dbl::text, encode(convert_to(txt::text, 'UTF8'), 'hex'), encode(bin::bytea, 'hex'), "
       "umax::text FROM {} ORDER BY id"},
      {"my",
       "SELECT id, CAST(num AS CHAR), CAST(dbl AS CHAR), hex(txt), hex(bin), CAST(umax AS CHAR) FROM {} ORDER BY id"},
      {"lite",
       "SELECT id, CAST(num AS TEXT), CASE typeof(dbl) WHEN 'real' THEN quote(dbl) ELSE CAST(dbl AS TEXT) END, "
       "CASE WHEN txt IS NULL THEN NULL ELSE hex(txt) END, CASE WHEN bin IS NULL THEN NULL ELSE hex(bin) END, "
       "CAST(umax AS TEXT) FROM {} ORDER BY id"},
  };
  const std::vector<std::string> columns = {"id", "num", "dbl", "txt", "bin", "umax"};
  const auto read = [&](const std::string& id, const std::string& table) {
    std::vector<std::vector<std::string>> meaning;
    for (const Json& row : rows(id, fmt::format(fmt::runtime(reads.at(id)), table))) {
      std::vector<std::string>& cells = meaning.emplace_back();
      for (std::size_t at = 0; at < row.size(); ++at) cells.push_back(same_meaning(columns[at], cell_text(row[at])));
    }
    return meaning;
  };
  std::vector<std::string> seen;
  // MariaDB refuses PostgreSQL's NaN; without it the rest goes.
  for (const auto& [from, into] : std::vector<std::pair<std::string, std::string>>{
           {"pg", "lite"}, {"pg", "my"}, {"pg", "my"}, {"my", "pg"}, {"my", "lite"}, {"lite", "pg"}, {"lite", "my"}}) {
    const Reply reply = try_hop(from, "k", into);
    const Json copied = Json::parse(reply.json);
    if (reply.outcome != Reply::Outcome::resolved) {
      const std::string message = copied["message"];
      const bool names_nan = message.find("Incorrect double value: 'NaN' for column `") != std::string::npos &&
                             message.find("`.`t`.`dbl`") != std::string::npos;
      seen.push_back(from + "→" + into + " refused: " + (names_nan ? "NaN in dbl" : message));
      (void)drivers_[into]->execute("DROP TABLE IF EXISTS t");
      ASSERT_TRUE(drivers_["pg"]->execute("DELETE FROM k WHERE dbl = 'NaN'"));
      continue;
    }
    for (const Json& warning : copied["warnings"]) seen.push_back(from + "→" + into + " copy: " + warning.dump());
    const auto before = read(from, "k");
    const auto after = read(into, "t");
    std::set<std::string> changed;
    for (const auto& row : before) {
      const auto arrived =
          std::find_if(after.begin(), after.end(), [&](const auto& other) { return other[0] == row[0]; });
      if (arrived == after.end()) {
        seen.push_back(from + "→" + into + " row " + row[0] + " missing");
        continue;
      }
      for (std::size_t at = 1; at < row.size(); ++at) {
        if (row[at] != (*arrived)[at] && changed.insert(columns[at]).second)
          seen.push_back(from + "→" + into + " " + columns[at] + ": id " + row[0] + ": " + row[at] + " → " +
                         (*arrived)[at]);
      }
    }
    ASSERT_TRUE(drivers_[into]->execute("DROP TABLE t"));
  }
  seen.insert(seen.end(), notes_.begin(), notes_.end());
  // MariaDB and SQLite store a double's -0 as 0, which the copy says; MariaDB refuses NaN, which the plan says.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "pg→lite copy: \"column dbl: SQLite stores a double's -0 as 0 in a column of a numeric type (a column "
                "without a type keeps it)\"",
                "pg→lite dbl: id 3: -0 → 0",
                "pg→my refused: NaN in dbl",
                "pg→my copy: \"column dbl: MariaDB stores a double's -0 as 0\"",
                "pg→my dbl: id 3: -0 → 0",
                "pg→lite num: decimal(40,30) holds more digits than SQLite keeps in a number (15); stored as text",
                "pg→lite umax: decimal(20,0) holds more digits than SQLite keeps in a number (15); stored as text",
                "pg→my dbl: double precision holds NaN and infinities, which MariaDB can't hold: a row holding one is "
                "refused",
                "pg→my dbl: double precision holds NaN and infinities, which MariaDB can't hold: a row holding one is "
                "refused",
                "my→lite num: decimal(40,30) holds more digits than SQLite keeps in a number (15); stored as text",
                "my→lite umax: bigint unsigned holds values past SQLite's 64-bit integers; stored as text",
                "lite→my dbl: REAL holds infinities, which MariaDB can't hold: a row holding one is refused",
            }));
}

}  // namespace
}  // namespace pelmar
