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
  for (const MssqlColumn& column : out.column_sets.at(0)) names.emplace_back(tds_type_name(column.type));
  // DB-Library reports varchar as nvarchar and xml as text (see wire_type).
  EXPECT_EQ(names, (std::vector<std::string>{"Int4", "Intn", "Intn", "Bitn", "Floatn", "Money", "Decimaln", "Decimaln",
                                             "Guid", "NVarchar", "NVarchar", "Datetime", "Datetime2", "DatetimeOffsetn",
                                             "Daten", "Timen", "BigVarBin", "Text", "SSVariant"}));
  EXPECT_EQ(out.rows[0], nlohmann::json::parse(R"([7, null, "9007199254740993", 1, 0.5, 12.34,
      "99999999999999999999999999999999999999", "-1.50", "0f8fad5b-d9cb-469f-a165-70867728950e", "héllo", "abc",
      "2024-01-02 03:04:05.996666666", "2024-01-02 03:04:05.123456700", "2024-01-02T05:04:05+02:00", "2024-01-02",
      "13:45:00", "AAEC", "<a/>", "⟨Some(SSVariant)⟩"])"));
}

}  // namespace
}  // namespace pelmar
