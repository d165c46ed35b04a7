/*
 * Runs statements directly on an MssqlConnection, below the driver and session layer, and compares
 * what comes back with the scripted server's data. A reader made of three callbacks copies column
 * sets, rows and counts into a local collector as the reply is read, and the tests inspect that
 * collector after the call returns. The parameter test also reads the server's request log, so it
 * checks both what was sent and what came back.
 */
#include "drivers/mssql/mssql_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mssql_test_support.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

using test::tds_config;

struct Collected {
  std::vector<std::vector<MssqlColumn>> column_sets;
  std::vector<nlohmann::json> rows;
  std::vector<std::uint64_t> counts;
};

// The callbacks hold a reference to the caller's collector, which must outlive the reader. Rows
// are turned into JSON at once, because the values are handed over while the column types needed
// for the conversion are at hand.
MssqlReplyReader collector(Collected& out) {
  return {[&](std::size_t, const std::vector<MssqlColumn>& columns) {
            out.column_sets.push_back(columns);
            return true;
          },
          [&](std::size_t, const std::vector<MssqlColumn>& columns, std::vector<MssqlValue>&& values) {
            out.rows.push_back(mssql_row_values(values, columns));
            return true;
          },
          [&](std::uint64_t count) { out.counts.push_back(count); }};
}

class MssqlClientTest : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT"); }
};

TEST_F(MssqlClientTest, ConnectsAsPelmarAndReadsEveryValueKind) {
  auto connection = MssqlConnection::open(tds_config(), std::nullopt, std::chrono::seconds(8));
  ASSERT_TRUE(connection) << mssql_error_text(connection.error());
  Collected out;
  auto ran = (*connection)->run_batch("SELECT * FROM all_types", collector(out));
  ASSERT_TRUE(ran) << mssql_error_text(ran.error());
  ASSERT_EQ(out.rows.size(), 1U);
  std::vector<std::string> names;
  // The checked at() turns a reply without columns into an exception instead of undefined
  // behaviour.
  for (const MssqlColumn& column : out.column_sets.at(0)) names.emplace_back(tds_type_name(column.type));
  // DB-Library reports varchar as nvarchar and xml as text (see wire_type).
  EXPECT_EQ(names, (std::vector<std::string>{"Int4", "Intn", "Intn", "Bitn", "Floatn", "Money", "Decimaln", "Decimaln",
                                             "Guid", "NVarchar", "NVarchar", "Datetime", "Datetime2", "DatetimeOffsetn",
                                             "Daten", "Timen", "BigVarBin", "Text", "SSVariant"}));
  // Numbers that a double can't hold exactly travel as strings: 9007199254740993 is 2^53 + 1, and
  // the 38-digit decimal is far beyond that. The datetime fraction comes from that type's 1/300
  // second ticks: 299 / 300 is .996666666 when cut to nine digits.
  EXPECT_EQ(out.rows[0], nlohmann::json::parse(R"([7, null, "9007199254740993", 1, 0.5, 12.34,
      "99999999999999999999999999999999999999", "-1.50", "0f8fad5b-d9cb-469f-a165-70867728950e", "héllo", "abc",
      "2024-01-02 03:04:05.996666666", "2024-01-02 03:04:05.123456700", "2024-01-02T05:04:05+02:00", "2024-01-02",
      "13:45:00", "AAEC", "<a/>", "⟨Some(SSVariant)⟩"])"));
}

// Values past nvarchar(4000) go out as nvarchar(max), in chunks and over
// several packets; each must reach the server, and come back, unchanged.
TEST_F(MssqlClientTest, LongTextParametersArriveIntact) {
  auto connection = MssqlConnection::open(tds_config(), std::nullopt, std::chrono::seconds(8));
  ASSERT_TRUE(connection) << mssql_error_text(connection.error());
  const std::string sql = "SELECT @P1 AS echoed";
  const std::string rocket = "\xF0\x9F\x9A\x80";  // U+1F680, two UTF-16 units
  const std::string small = "@P1 nvarchar(4000)";
  const std::string max = "@P1 nvarchar(max)";
  struct Case {
    std::string unit;
    std::size_t count;  // then one "!", so a cut or repeated tail shows
    std::string declared;
  };
  // The limit counts UTF-16 units, including the final "!". So 3999 x "a" gives 4000 units and
  // still fits, while 4000 x "a" gives 4001 and needs max. A rocket counts twice: 1999 of them
  // make 3999 units, 2000 make 4001.
  const Case cases[] = {
      {"a", 1, small},     {"a", 3999, small},  {"a", 4000, max},    {"a", 4001, max},      {"a", 8000, max},
      {"a", 9000, max},    {"a", 100000, max},  {rocket, 1, small},  {rocket, 1999, small}, {rocket, 2000, max},
      {rocket, 4000, max}, {rocket, 4001, max}, {rocket, 8000, max}, {rocket, 9000, max},   {rocket, 100000, max},
  };
  for (const Case& test : cases) {
    std::string value;
    for (std::size_t index = 0; index < test.count; ++index) value += test.unit;
    value += "!";
    const std::string label = std::to_string(test.count) + " x " + (test.unit == rocket ? "U+1F680" : test.unit);
    // The log keeps requests from earlier cases with the same SQL, so the count is taken before
    // the run. Finding exactly one more afterwards shows that the last entry belongs to this case.
    const std::size_t earlier = test::logged_requests(sql).size();
    Collected out;
    auto ran = (*connection)->run_executesql(sql, {ParamValue(value)}, collector(out));
    ASSERT_TRUE(ran) << label << ": " << mssql_error_text(ran.error());
    const auto logged = test::logged_requests(sql);
    ASSERT_EQ(logged.size(), earlier + 1) << label;
    EXPECT_EQ(logged.back()["declarations"], test.declared) << label;
    // Sizes, not the values, in a failure: the values run to 400 kB.
    const std::string sent = logged.back()["params"][0]["value"].get<std::string>();
    EXPECT_TRUE(sent == value) << label << ": " << sent.size() << " bytes arrived of " << value.size();
    ASSERT_EQ(out.rows.size(), 1U) << label;
    const std::string echoed = out.rows[0][0].get<std::string>();
    EXPECT_TRUE(echoed == value) << label << ": " << echoed.size() << " bytes echoed of " << value.size();
  }
}

}  // namespace
}  // namespace pelmar
