// Value decoding against the server: each case selects one value in the
// binary format and compares its JSON form with the stated form, and,
// where the forms agree, with the server's own text rendering.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pg_test_support.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// One row of the table below. The expression is spliced into the SQL as it stands, twice when the
// server's text is compared too, so it has to be a complete select-list expression with its own
// quoting, and one whose second evaluation gives the same value.
struct ValueCase {
  const char* expression;
  // The JSON type counts as much as the content: a number never equals a string of the same
  // digits. The int8 9007199254740992 (2^53) is stated as a number, while 9007199254740993, which
  // a double can't hold, is stated as a string.
  json expected;
  // Set only where the expected form is a string, because the server's rendering arrives as text:
  // the number 5 would never equal "5". It also stays false where the two renderings differ, as
  // with bytea, which is base64 here and hex on the server.
  bool same_as_server_text = false;
  const char* data_type = nullptr;  // the column's display name, when checked
};

// Needed for arrays, objects and nulls, since a plain literal in the table becomes a JSON string.
// It runs while the table is initialised, before main, so malformed text throws where nothing
// catches it and ends the program before any test starts.
json j(const char* text) { return json::parse(text); }

const std::vector<ValueCase> kCases = {
    // integers
    {"9007199254740993::int8", "9007199254740993", true, "INT8"},
    {"9007199254740992::int8", 9007199254740992, false},
    {"(-9007199254740992)::int8", -9007199254740992, false},
    {"(-32768)::int2", -32768, false, "INT2"},
    {"2147483647::int4", 2147483647, false, "INT4"},
    {"'pg_class'::regclass::oid", 1259, false, "OID"},
    // exact numerics
    {"0.00::numeric", "0", false, "NUMERIC"},
    {"1.50::numeric", "1.50", true},
    {"(-0.001)::numeric", "-0.001", true},
    {"'NaN'::numeric", "NaN", true},
    {"'Infinity'::numeric", "Infinity", true},
    {"'-Infinity'::numeric", "-Infinity", true},
    {"1234567890123456789012345678901234567890::numeric", "1234567890123456789012345678901234567890", true},
    {"123456789012345678901234567890.123456789::numeric", "123456789012345678901234567890.123456789", true},
    {"(-1234.5600)::numeric", "-1234.5600", true},
    // floats
    {"1.5::float8", 1.5, false, "FLOAT8"},
    {"'NaN'::float8", "NaN", true},
    {"'-Infinity'::float8", "-inf", false},
    {"0.1::float4", 0.10000000149011612, false, "FLOAT4"},
    {"ARRAY['NaN'::float8, 1]", j("[null, 1.0]"), false, "FLOAT8[]"},
    // text
    {"'text'::text", "text", true, "TEXT"},
    {"'x'::varchar(5)", "x", true, "VARCHAR"},
    {"'ab'::char(3)", "ab ", false, "CHAR"},
    {"'n'::name", "n", true, "NAME"},
    {"'a'::\"char\"", "a", true, "\"CHAR\""},
    {"'Ab'::citext", "Ab", true, "citext"},
    {"'<a/>'::xml", "<a/>", true},
    {"'é ü'::text", "é ü", true},
    // binary and booleans
    {"'\\xdeadbeef'::bytea", "3q2+7w==", false, "BYTEA"},
    {"true", true, false, "BOOL"},
    // dates and times
    {"'2024-03-01'::date", "2024-03-01", true, "DATE"},
    {"'0001-01-01 BC'::date", "0000-01-01", false},
    {"'10000-01-01'::date", "+10000-01-01", false},
    {"'infinity'::date", "⟨DATE⟩", false},
    {"'12:30:00.25'::time", "12:30:00.250", false, "TIME"},
    {"'12:30:00.000001'::time", "12:30:00.000001", true},
    {"'2024-03-01 12:30:00.25'::timestamp", "2024-03-01 12:30:00.250", false, "TIMESTAMP"},
    {"'2024-03-01 12:30:00'::timestamp", "2024-03-01 12:30:00", true},
    {"'infinity'::timestamp", "⟨TIMESTAMP⟩", false},
    {"'2024-03-01 12:30:00.25+02'::timestamptz", "2024-03-01T10:30:00.250+00:00", false, "TIMESTAMPTZ"},
    {"'-infinity'::timestamptz", "⟨TIMESTAMPTZ⟩", false},
    {"'12:00:00-03:30'::timetz", "12:00:00-03:30", true, "TIMETZ"},
    {"'12:00:00+02'::timetz", "12:00:00+02", true},
    {"'1 mon 2 days 00:00:03'::interval", "1 mon 2 days 3000000 us", false, "INTERVAL"},
    // identifiers and documents
    {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", true, "UUID"},
    {"'{\"b\":1,\"a\":[1,2]}'::json", j(R"({"a":[1,2],"b":1})"), false, "JSON"},
    {"'{\"b\":1,\"a\":[1,2]}'::jsonb", j(R"({"a":[1,2],"b":1})"), false, "JSONB"},
    {"'\"x\"'::jsonb", "x", false},
    // arrays
    {"ARRAY[[1,2],[3,NULL]]", j("[[1,2],[3,null]]"), false, "INT4[]"},
    {"'[0:1]={7,8}'::int[]", j("[7,8]"), false},
    {"'{}'::int[]", j("[]"), false},
    {"ARRAY[9007199254740993::int8]", j("[9007199254740993]"), false, "INT8[]"},
    {"ARRAY[9007199254740993::int8, NULL]", j(R"(["9007199254740993", null])"), false},
    {"ARRAY['a', NULL]::text[]", j(R"(["a", null])"), false, "TEXT[]"},
    {"ARRAY['2024-03-01'::date]", j(R"(["2024-03-01"])"), false, "DATE[]"},
    {"ARRAY['happy'::mood, 'sad']", j(R"(["happy","sad"])"), false, "_mood"},
    // composites, enums, domains, ranges
    {"ROW(2, 'x')", j(R"({"f1":2,"f2":"x"})"), false, "RECORD"},
    {"(1, NULL)::pair", j(R"({"a":1,"b":null})"), false, "pair"},
    {"ROW('happy'::mood)::with_mood", "⟨with_mood⟩", false, "with_mood"},
    {"'happy'::mood", "happy", true, "mood"},
    {"5::positive", 5, false, "INT4"},  // the server describes a domain by its base type
    {"'x'::label", "x", true, "TEXT"},
    {"'[1,10)'::int4range", "[1,10)", true, "INT4RANGE"},
    {"'empty'::int4range", "empty", true},
    {"'(,5]'::numrange", "(,5]", true, "NUMRANGE"},
    {"'[2024-03-01,2024-04-01)'::daterange", "[2024-03-01,2024-04-01)", true, "DATERANGE"},
    {"'[2024-03-01 00:00,2024-04-01 00:00)'::tsrange", "[2024-03-01 00:00:00,2024-04-01 00:00:00)", false},
    {"'[1,2)'::moodrange", "[1,2)", true, "moodrange"},
    // extension types
    {"'a=>1, b=>NULL'::hstore", j(R"({"a":"1","b":null})"), false, "hstore"},
    {"'a.b'::ltree", "a.b", true, "ltree"},
    // network, bits, money, geometry, search
    {"'10.0.0.1/32'::inet", "10.0.0.1", false, "INET"},
    {"'10.0.0.1/8'::inet", "10.0.0.1/8", true},
    {"'10.0.0.0/32'::cidr", "10.0.0.0/32", true, "CIDR"},
    {"'2001:db8::1'::inet", "2001:db8::1", false},
    {"'::ffff:1.2.3.4'::inet", "::ffff:1.2.3.4", false},
    {"'08:00:2b:01:02:03'::macaddr", "08:00:2b:01:02:03", true, "MACADDR"},
    {"'08:00:2b:01:02:03:04:05'::macaddr8", "08:00:2b:01:02:03:04:05", true, "MACADDR8"},
    {"B'101'::bit(3)", "101", true, "BIT"},
    {"''::varbit", "", true, "VARBIT"},
    {"(-12.34)::money", "-12.34", false, "MONEY"},
    {"1::money", "1.00", false},
    {"point(3, 0.5)", "(3,0.5)", true, "POINT"},
    {"'fat:2,11A rat'::tsvector", "'fat':2,11A 'rat'", true, "tsvector"},
    // what nothing reads
    {"'0/16B6C50'::pg_lsn", "⟨pg_lsn⟩", false, "pg_lsn"},
    {"pg_sleep(0)", "⟨VOID⟩", false, "VOID"},
};

// Each test gets a new fixture object and so a database built anew in SetUp; tables or types made
// by one test can't reach another. No TearDown drops the database, which stays on the server until
// the same test runs again and recreates it.
class PgValuesTest : public testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    database_ = test::per_test_database("pgcore_v");
    // Order matters here: with_mood has a field of type mood, so the enum must come first. Despite
    // its name, moodrange ranges over int8, which is why its case reads [1,2).
    test::recreate_pg_database(database_, {
                                              "CREATE EXTENSION hstore",
                                              "CREATE EXTENSION citext",
                                              "CREATE EXTENSION ltree",
                                              "CREATE TYPE mood AS ENUM ('happy', 'sad')",
                                              "CREATE TYPE pair AS (a int, b text)",
                                              "CREATE TYPE with_mood AS (m mood)",
                                              "CREATE DOMAIN positive AS int CHECK (VALUE > 0)",
                                              "CREATE DOMAIN label AS text",
                                              "CREATE TYPE moodrange AS RANGE (subtype = int8)",
                                          });
    // Opened only after the database is recreated, because that step forces out every session of
    // the old one.
    driver_ = test::pg_test_driver(database_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use driver_ without
    // checking it.
    ASSERT_TRUE(driver_);
  }

  std::string database_;
  // Outlives the sessions the tests open from it, since those are locals of the test body and the
  // fixture is destroyed later.
  std::unique_ptr<PostgresDriver> driver_;
};

TEST_F(PgValuesTest, BinaryValuesReadAsTheirStatedForms) {
  auto session = driver_->open_session();
  ASSERT_TRUE(session) << session.error().message;
  for (const ValueCase& c : kCases) {
    const std::string expression = c.expression;
    std::string sql = "SELECT " + expression + " AS v";
    // The parentheses make the cast apply to the whole expression. The row for 1.50 sends: SELECT
    // 1.50::numeric AS v, (1.50::numeric)::text AS t.
    if (c.same_as_server_text) sql += ", (" + expression + ")::text AS t";
    auto record = test::run_collect(**session, sql);
    // A statement the server refuses ends the whole loop, so later cases go unchecked; a wrong
    // value is only an EXPECT, and the loop goes on to report the others.
    ASSERT_TRUE(record.outcome) << expression << ": " << record.outcome.error().message;
    const auto rows = record.rows();
    ASSERT_EQ(rows.size(), 1U) << expression;
    EXPECT_EQ(rows[0][0], c.expected) << expression << " gave " << rows[0][0].dump();
    if (c.same_as_server_text) {
      // With the check above, this ties three forms together: the decoded value, the stated one
      // and the server's own.
      EXPECT_EQ(rows[0][0], rows[0][1]) << expression << " against the server's text";
    }
    if (c.data_type) {
      EXPECT_EQ(record.column_sets().at(0).at(0).data_type, c.data_type) << expression;
    }
  }
}

// Two statements in one text can't be prepared as one, so the values arrive as text. The integer
// must still become the JSON number 1, not "1", and BEGIN adds no row to the result.
TEST_F(PgValuesTest, UnpreparedTextsGiveTextFormValues) {
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  auto record = test::run_collect(**session, "BEGIN; SELECT 1::int AS a, 'x'::text AS b, '2024-03-01'::date AS c");
  ASSERT_TRUE(record.outcome) << record.outcome.error().message;
  EXPECT_EQ(record.rows(), (std::vector<ResultRow>{{json(1), json("x"), json("2024-03-01")}}));
  // Ends the transaction the text above left open, before the session is given up.
  ASSERT_TRUE(test::run_collect(**session, "ROLLBACK").outcome);
}

// With no row to decode, the columns must still be described. The names are the catalog's long
// ones, "integer" and "character varying" without its length, where a query's result says INT4 and
// VARCHAR.
TEST_F(PgValuesTest, EmptyTablePagesUseTheCatalogsTypeNames) {
  auto session = driver_->open_session();
  ASSERT_TRUE(session);
  // Run outside a transaction, so the table is committed and visible to fetch_rows, which is
  // called on the driver and not on this session.
  ASSERT_TRUE(test::run_collect(**session, "CREATE TABLE empty_page (id int, name varchar(10), m mood)").outcome);
  FetchOptions options;
  options.limit = 10;
  auto page = driver_->fetch_rows(TableInfo{std::nullopt, "empty_page", TableKind::table}, options);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->rows.empty());
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(page->columns.size(), 3U);
  EXPECT_EQ(page->columns[0].data_type, "integer");
  EXPECT_EQ(page->columns[1].data_type, "character varying");
}

}  // namespace
}  // namespace pelmar
