/*
 * Checks the product detectors against sample server answers, comparing whole ServerVersion values
 * so that product, version and display text are all pinned at once. The version parser and the
 * minimum check are tested on bare version strings. Most tests walk a table and print the input
 * when a case fails.
 */
#include "drivers/mod/server_products.hpp"

#include <gtest/gtest.h>

#include "records/server_info.hpp"

namespace pelmar {
namespace {

// The parser and the comparison read only the version, so the product and display text here are
// fillers.
ServerVersion version_of(std::string version) { return ServerVersion{"x", std::move(version), ""}; }

TEST(DetectPgProduct, NamesProductsThatSpeakPostgresql) {
  struct Case {
    std::string server_version;
    std::string version_string;
    ServerVersion expected;
  };
  // The third case names Redshift with nothing after it: the version is empty and the display text
  // keeps two spaces in a row. The fifth mentions CockroachDB away from the start and must stay
  // PostgreSQL. With both answers empty, PostgreSQL is the fallback.
  const std::vector<Case> cases = {
      {"16.2 (Debian 16.2-1.pgdg120+2)",
       "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64",
       {"PostgreSQL", "16.2", "PostgreSQL 16.2"}},
      {"8.0.2",
       "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC 3.4.2, Redshift 1.0.12345",
       {"Redshift", "1.0.12345", "Amazon Redshift 1.0.12345 (PostgreSQL 8.0.2 dialect)"}},
      {"8.0.2", "PostgreSQL 8.0.2, Redshift", {"Redshift", "", "Amazon Redshift  (PostgreSQL 8.0.2 dialect)"}},
      {"13.0.0",
       "CockroachDB CCL v23.1.2 (x86_64-pc-linux-gnu)",
       {"CockroachDB", "23.1.2", "CockroachDB 23.1.2 (PostgreSQL 13.0.0 wire protocol)"}},
      {"13.0.0", "PostgreSQL 13 CockroachDB v23", {"PostgreSQL", "13.0.0", "PostgreSQL 13.0.0"}},
      {"", "", {"PostgreSQL", "", "PostgreSQL "}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(detect_pg_product(test.server_version, test.version_string), test.expected) << test.version_string;
  }
}

TEST(DetectMysqlProduct, TellsMariadbFromMysql) {
  EXPECT_EQ(detect_mysql_product("10.11.6-MariaDB-log", "mariadb.org binary distribution"),
            (ServerVersion{"MariaDB", "10.11.6", "MariaDB 10.11.6 (mariadb.org binary distribution)"}));
  // The spaces around the comment must not end up inside the brackets.
  EXPECT_EQ(detect_mysql_product("8.0.36", " MySQL Community Server - GPL "),
            (ServerVersion{"MySQL", "8.0.36", "MySQL 8.0.36 (MySQL Community Server - GPL)"}));
  // Only the comment tells that this is MariaDB, and the version is still cut at its first dash.
  EXPECT_EQ(detect_mysql_product("5.5.5-10.6", "MariaDB Server"),
            (ServerVersion{"MariaDB", "5.5.5", "MariaDB 5.5.5 (MariaDB Server)"}));
  // An empty comment leaves no empty brackets behind.
  EXPECT_EQ(detect_mysql_product(" 8.4.0 ", ""), (ServerVersion{"MySQL", "8.4.0", "MySQL 8.4.0"}));
}

TEST(DetectMssqlProduct, NamesTheReleaseLevelAndEdition) {
  struct Case {
    std::string version;
    std::string edition;
    std::string level;
    std::int64_t engine_edition;
    ServerVersion expected;
  };
  // The lower-case "rtm" is dropped like "RTM", while "CTP" is shown. Majors 9 and 18 have no
  // known year and go without one. For engine editions 5 and 8 the edition and level don't appear,
  // not even "SP2".
  const std::vector<Case> cases = {
      {"16.0.4085.2",
       "Developer Edition (64-bit)",
       "RTM",
       3,
       {"SQL Server", "16.0.4085.2", "SQL Server 2022 (16.0.4085.2, Developer Edition (64-bit))"}},
      {"16.0.4085.2",
       "Developer Edition (64-bit)",
       "SP1",
       3,
       {"SQL Server", "16.0.4085.2", "SQL Server 2022 SP1 (16.0.4085.2, Developer Edition (64-bit))"}},
      {" 15.0.2000.5 ", "", "rtm", 2, {"SQL Server", "15.0.2000.5", "SQL Server 2019 (15.0.2000.5)"}},
      {"9.0.1", "Express", "", 4, {"SQL Server", "9.0.1", "SQL Server (9.0.1, Express)"}},
      {"18.0.1", "", "CTP", 3, {"SQL Server", "18.0.1", "SQL Server CTP (18.0.1)"}},
      {"12.0.2000.8", "SQL Azure", "RTM", 5, {"Azure SQL", "12.0.2000.8", "Azure SQL Database (12.0.2000.8)"}},
      {"12.0.2000.8", "x", "SP2", 8, {"Azure SQL", "12.0.2000.8", "Azure SQL Managed Instance (12.0.2000.8)"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(detect_mssql_product(test.version, test.edition, test.level, test.engine_edition), test.expected)
        << test.version;
  }
}

TEST(DetectRedisProduct, PrefersValkeysOwnVersion) {
  // The Valkey version wins although redis_version comes first in the text.
  EXPECT_EQ(detect_redis_product("# Server\r\nredis_version:7.2.4\r\nvalkey_version:8.0.1\r\n"),
            (ServerVersion{"Valkey", "8.0.1", "Valkey 8.0.1"}));
  EXPECT_EQ(detect_redis_product("# Server\r\nredis_version:7.2.4\r\n"),
            (ServerVersion{"Redis", "7.2.4", "Redis 7.2.4"}));
  // Has plain line feeds and no version field at all, so the result is the unknown product.
  EXPECT_EQ(detect_redis_product("# Server\nos:Linux\n"), (ServerVersion{"unknown", "", "unknown version"}));
}

TEST(ParseVersion, ReadsTheLeadingNumbers) {
  // "v23.1" doesn't begin with a digit, so its leading run is empty and everything reads as 0. The
  // minor number of "10.99999999999" doesn't fit 32 bits and becomes 0 without spoiling the 10. In
  // " 12.5-beta" the leading space is skipped and the dash ends the run.
  const std::vector<std::pair<std::string, VersionNumbers>> cases = {
      {"16.0.1000.6", {16, 0, 1000}}, {"8", {8, 0, 0}},    {"v23.1", {0, 0, 0}}, {"10.99999999999", {10, 0, 0}},
      {" 12.5-beta", {12, 5, 0}},     {"1..3", {1, 0, 3}}, {"", {0, 0, 0}},
  };
  for (const auto& [text, numbers] : cases) EXPECT_EQ(parse_version(version_of(text)), numbers) << text;
}

TEST(ServerVersionAtLeast, ComparesMajorMinorPatchInOrder) {
  EXPECT_TRUE(server_version_at_least(version_of("12.5"), 12, 5, 0));
  EXPECT_FALSE(server_version_at_least(version_of("12.5"), 12, 6, 0));
  // The major number decides: 12 is above 11, so a minor number of 5 against 9 no longer counts.
  EXPECT_TRUE(server_version_at_least(version_of("12.5"), 11, 9, 9));
  EXPECT_FALSE(server_version_at_least(version_of("12.5.1"), 13, 0, 0));
  // An empty version fails even the lowest minimum, which a parsed 0.0.0 would meet.
  EXPECT_FALSE(server_version_at_least(version_of(""), 0, 0, 0));
}

}  // namespace
}  // namespace pelmar
