// The pure rules of the PostgreSQL engine: connect options, session
// limits, the read-only fallback test, statement word rules, backend ids,
// explain placeholders and bound parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "drivers/postgres/pg_session.hpp"

namespace pelmar {
namespace {

using Keywords = std::vector<std::pair<std::string, std::string>>;

// An absent keyword gives nullopt and a present but empty one gives "". The password check below
// depends on that difference, since libpq treats an unset password unlike an explicit empty one.
std::optional<std::string> keyword(const Keywords& keywords, std::string_view name) {
  for (const auto& [key, value] : keywords) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(PgConnectOptionsTest, TlsModesMapToLibpqSslModes) {
  const std::vector<std::pair<TlsMode, std::string_view>> cases = {{TlsMode::disable, "disable"},
                                                                   {TlsMode::prefer, "prefer"},
                                                                   {TlsMode::require, "require"},
                                                                   {TlsMode::verify_ca, "verify-ca"},
                                                                   {TlsMode::verify_full, "verify-full"}};
  for (const auto& [mode, sslmode] : cases) {
    ConnectParams params;
    params.tls.mode = mode;
    EXPECT_EQ(keyword(pg_connect_keywords(pg_connect_options(params)), "sslmode"), sslmode);
  }
}

TEST(PgConnectOptionsTest, CarriesTheTargetAndBlocksOutsidePasswords) {
  ConnectParams params;
  params.host = "db.example";
  params.port = 6543;
  params.user_name = "ana";
  params.database = "sales";
  params.tls.mode = TlsMode::verify_full;
  params.tls.ca_path = "/certs/ca.pem";
  params.tls.client_cert_path = "/certs/client.pem";
  params.tls.client_key_path = "/certs/client.key";
  params.tls.trust_server_certificate = true;
  const Keywords keywords = pg_connect_keywords(pg_connect_options(params));
  EXPECT_EQ(keyword(keywords, "host"), "db.example");
  EXPECT_EQ(keyword(keywords, "port"), "6543");
  EXPECT_EQ(keyword(keywords, "user"), "ana");
  EXPECT_EQ(keyword(keywords, "dbname"), "sales");
  EXPECT_EQ(keyword(keywords, "sslrootcert"), "/certs/ca.pem");
  EXPECT_EQ(keyword(keywords, "sslcert"), "/certs/client.pem");
  EXPECT_EQ(keyword(keywords, "sslkey"), "/certs/client.key");
  EXPECT_EQ(keyword(keywords, "application_name"), "Pelmar");
  // No password in the profile: an empty one is sent, and the password file
  // points at nothing, so neither PGPASSWORD nor ~/.pgpass is used.
  EXPECT_EQ(keyword(keywords, "password"), "");
  EXPECT_EQ(keyword(keywords, "passfile"), kNoPasswordFile);
  // Without startup settings the options keyword is left out altogether, not sent as an empty
  // string.
  EXPECT_EQ(keyword(keywords, "options"), std::nullopt);
}

TEST(PgConnectOptionsTest, StartupSettingsGoIntoTheOptionsParameter) {
  PgConnectOptions options;
  options.startup_settings = {{"default_transaction_read_only", "on"}, {"search_path", "a b"}};
  EXPECT_EQ(keyword(pg_connect_keywords(options), "options"),
            "-c default_transaction_read_only=on -c search_path=a\\ b");
}

TEST(PgSessionLimitsTest, StatementTimeoutFirstAndZeroMeansNone) {
  struct Case {
    std::optional<std::uint64_t> statement;
    std::optional<std::uint64_t> lock;
    std::vector<std::string> expected;
  };
  // Unset and 0 both produce no statement, so the server's own limit stays in force. The values
  // are milliseconds: 5000 is five seconds. The vectors compare in order, which pins the statement
  // timeout ahead of the lock timeout.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {0, 0, {}},
      {5000, 0, {"SET statement_timeout = 5000"}},
      {std::nullopt, 250, {"SET lock_timeout = 250"}},
      {5000, 250, {"SET statement_timeout = 5000", "SET lock_timeout = 250"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pg_session_limit_statements(SessionDefaults{c.statement, c.lock}), c.expected);
  }
}

TEST(PgReadOnlyFallbackTest, OnlyRefusedOrIgnoredStartupOptionsFallBack) {
  EXPECT_TRUE(needs_read_only_fallback(AppError::query("unsupported startup parameter: options")));
  EXPECT_TRUE(needs_read_only_fallback(AppError::query(std::string(kStartupOptionNotApplied))));
  // Here the message says nothing useful and only the detail names the refused parameter, so the
  // rule has to search both fields.
  AppError hinted = AppError::connection_failed("Something about the server");
  hinted.detail = "FATAL: unsupported startup parameter: options";
  EXPECT_TRUE(needs_read_only_fallback(hinted));
  // A wrong password or a timeout says nothing about the startup option, so neither may trigger
  // the fallback.
  EXPECT_FALSE(needs_read_only_fallback(AppError::query("password authentication failed for user \"x\"")));
  EXPECT_FALSE(needs_read_only_fallback(AppError::timeout("database connection timed out")));
}

TEST(PgConnectionErrorTest, StartupRefusalsKeepTheServerMessage) {
  // The text starts with libpq's own prefix and ends with a newline. Only the part after "FATAL:"
  // and its two spaces survives, and that marker is what makes the error a database one. The two
  // texts further down lack it and are sorted into io and tls.
  const ClientError refused = pg_connection_error(
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
      "\"x\"\n");
  EXPECT_EQ(refused.kind, ClientErrorKind::database);
  EXPECT_EQ(refused.text, "password authentication failed for user \"x\"");
  EXPECT_EQ(pg_connection_error("could not connect: Connection refused").kind, ClientErrorKind::io);
  EXPECT_EQ(pg_connection_error("SSL error: certificate verify failed").kind, ClientErrorKind::tls);
}

TEST(PgTransactionKeywordTest, LooksAtEveryWord) {
  // END is the only match here: it closes a CASE, yet PostgreSQL also accepts it as COMMIT. The
  // rule doesn't parse, so words inside strings and comments count too, in either letter case. It
  // may report too much, but "beginning" and "ended" show that only whole words match.
  EXPECT_TRUE(has_transaction_keyword(text_facts_of("SELECT CASE WHEN true THEN 1 END; SELECT 2")));
  EXPECT_TRUE(has_transaction_keyword(text_facts_of("select 'begin'")));
  EXPECT_TRUE(has_transaction_keyword(text_facts_of("-- commit\nselect 1")));
  EXPECT_FALSE(has_transaction_keyword(text_facts_of("SELECT beginning, ended FROM starts")));
}

TEST(PgBackendPidTest, SignedThirtyTwoBitDecimalOnly) {
  EXPECT_EQ(parse_backend_pid("12345"), 12345);
  EXPECT_EQ(parse_backend_pid("+7"), 7);
  EXPECT_EQ(parse_backend_pid("-2147483648"), std::numeric_limits<std::int32_t>::min());
  // One leading sign is allowed, but it needs digits after it, and the whole text must be used, so
  // a trailing space fails. 2147483648 is one more than the largest 32-bit value and is refused,
  // not wrapped.
  for (std::string_view bad : {"", "12a", "2147483648", "+", "1 ", "--1", "+-1"}) {
    EXPECT_EQ(parse_backend_pid(bad), std::nullopt) << bad;
  }
}

TEST(PgPlaceholderCountTest, CountsTheLargestPlaceholderInCode) {
  // Placeholders inside strings, dollar quotes, quoted identifiers and comments don't count. In
  // E'\'$3' the escaped quote keeps the string open, so $3 is still text. In a$1 the dollar
  // belongs to the identifier, and $3x isn't a placeholder, which leaves $1 as the largest. $150
  // is capped at 100, while a number too long to hold counts as none.
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"SELECT $1 + $2", 2},  {"SELECT '$1'", 0},
      {"SELECT E'\\'$3'", 0}, {"SELECT $$ $4 $$", 0},
      {"SELECT \"$5\"", 0},   {"SELECT 1 -- $6", 0},
      {"SELECT a$1, $2", 2},  {"SELECT $3x, $1", 1},
      {"SELECT $150", 100},   {"SELECT $99999999999999999999999", 0},
      {"SELECT $2;", 2},
  };
  for (const auto& [sql, count] : cases) EXPECT_EQ(pg_placeholder_count(sql), count) << sql;
}

TEST(PgParamTest, ValuesBindAsTheirTypes) {
  using namespace std::chrono;
  struct Case {
    ParamValue value;
    Oid type;
    std::optional<std::string> text;
  };
  // Values are bound, not spliced into SQL, so O'Brien keeps its single quote undoubled. A null
  // carries type 0, which lets the server infer the type, and no text at all, which differs from
  // an empty text. Year 0 of the chrono calendar is 1 BC for PostgreSQL, which has no year zero.
  // The timestamp spells out nine fraction digits, so 250 ms becomes .250000000.
  const std::vector<Case> cases = {
      {ParamJson{R"({"a":1})"}, pg_oid::kJsonb, R"({"a":1})"},
      {ParamNull{}, 0, std::nullopt},
      {std::string("O'Brien"), pg_oid::kText, "O'Brien"},
      {std::int64_t{-42}, pg_oid::kInt8, "-42"},
      {2.5, pg_oid::kFloat8, "2.5"},
      {true, pg_oid::kBool, "true"},
      {year_month_day{year{2024}, month{3}, day{1}}, pg_oid::kDate, "2024-03-01"},
      {year_month_day{year{0}, month{1}, day{2}}, pg_oid::kDate, "0001-01-02 BC"},
      {ParamTimestamp{year_month_day{year{2024}, month{3}, day{1}}, hours{12} + milliseconds{250}}, pg_oid::kTimestamp,
       "2024-03-01 12:00:00.250000000"},
  };
  for (const Case& c : cases) {
    const PgParam param = pg_param_of(c.value);
    EXPECT_EQ(param.type, c.type);
    EXPECT_EQ(param.value, c.text);
  }
}

}  // namespace
}  // namespace pelmar
