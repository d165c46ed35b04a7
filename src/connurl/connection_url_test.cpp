#include "connurl/connection_url.hpp"

#include <gtest/gtest.h>

#include "connurl/connection_test_support.hpp"

namespace pelmar::connurl {
namespace {

using testing_support::expected_connection;
using testing_support::outcome;
using testing_support::refusal;
using testing_support::RefusalCase;
using testing_support::TextCase;

void expect_parses(std::initializer_list<TextCase> cases) {
  for (const auto& [text, partial] : cases) {
    EXPECT_EQ(outcome(parse_connection_text(text)), expected_connection(partial)) << text;
  }
}

TEST(ConnectionText, QuotesBlanksAndJdbcPrefix) {
  constexpr const char* kPlain = R"({"engine":"postgres","host":"h","username":"u","database":"db","name":"db @ h"})";
  expect_parses({
      {"postgres://u@h/db", kPlain},
      {"  \"postgres://u@h/db\"\n", kPlain},
      {"'postgres://u@h/db'", kPlain},
      {"\"'postgres://u@h/db'\"", kPlain},
      {"\" postgres://u@h/db \"", kPlain},
      {"jdbc:postgresql://h:5433/app", R"({"host":"h","port":5433,"database":"app","name":"app @ h"})"},
      {"JDBC:Postgres://h/app", R"({"host":"h","database":"app","name":"app @ h"})"},
  });
}

TEST(ConnectionText, PostgresUrls) {
  constexpr std::string_view kApplicationName =
      R"("application_name is not used: Pelmar identifies itself as \"Pelmar\".")";
  expect_parses({
      {"postgres://u:p%40ss@db1/app", R"({"host":"db1","username":"u","database":"app","name":"app @ db1",)"
                                      R"("password":"p@ss"})"},
      {"postgresql://h/%E2%82%AC", R"({"host":"h","database":"€","name":"€ @ h"})"},
      {"postgres://h/app?sslmode=verify-full&application_name=x",
       std::string(R"({"host":"h","database":"app","name":"app @ h","tls":{"mode":"verify-full"},"warnings":[)") +
           std::string(kApplicationName) + "]}"},
      {"postgres://h/app?sslmode=VERIFY-FULL",
       R"({"host":"h","database":"app","name":"app @ h","tls":{"mode":"verify-full"}})"},
      {"postgres://h/app?sslmode=%20allow%20", R"({"host":"h","database":"app","name":"app @ h","tls":{}})"},
      {"postgres://h/app?sslmode=disable", R"({"host":"h","database":"app","name":"app @ h",)"
                                           R"("tls":{"mode":"disable"}})"},
      {"postgres://h/app?sslmode=verify-ca", R"({"host":"h","database":"app","name":"app @ h",)"
                                             R"("tls":{"mode":"verify-ca"}})"},
      {"postgres://h/app?sslmode=bogus-mode-that-goes-on",
       R"({"host":"h","database":"app","name":"app @ h",)"
       R"("warnings":["Unknown sslmode 'bogus-mode-that-goes' — using prefer."]})"},
      {"postgres://h:5432/db?port=6000", R"({"host":"h","port":5432,"database":"db","name":"db @ h"})"},
      {"postgres://h/db?port=6000", R"({"host":"h","port":6000,"database":"db","name":"db @ h"})"},
      {"postgres://h/db?port=70000", R"({"host":"h","database":"db","name":"db @ h"})"},
      {"postgres:///db?host=/var/run/postgresql",
       R"({"database":"db","name":"db","warnings":["Unix-socket hosts aren't supported — enter a TCP host."]})"},
      // values of the URL win over options; password options count even when empty
      {"postgres:///db?host=h2&hostaddr=h3&user=ann&user=bob&dbname=x&password=",
       R"({"host":"h2","username":"ann","database":"db","name":"db @ h2","password":""})"},
      {"postgres://u:pw@h?dbname=shop&password=other&hostaddr=x",
       R"({"host":"h","username":"u","database":"shop","name":"shop @ h","password":"pw"})"},
      {"postgres://h/db/", R"({"host":"h","database":"db/","name":"db/ @ h"})"},
      {"postgres://h//db", R"({"host":"h","database":"db","name":"db @ h"})"},
      {"postgres://h/db?sslrootcert=system", R"({"host":"h","database":"db","name":"db @ h","tls":{}})"},
      {"postgres://h/db?sslcert=c.pem&sslkey=&sslrootcert=ca.pem&sslmode=require",
       R"({"host":"h","database":"db","name":"db @ h",)"
       R"("tls":{"mode":"require","caPath":"ca.pem","clientCertPath":"c.pem"}})"},
      {"postgres://h/db?sslkey=k.pem&sslkey=", R"({"host":"h","database":"db","name":"db @ h","tls":{}})"},
      {"postgres://h/db?connect_timeout=5&Host=x&gssencmode=disable&an_option_with_a_really_long_name_of_45_chars=1",
       R"({"host":"h","database":"db","name":"db @ h","warnings":["Ignored the URL option 'Host'.",)"
       R"("Ignored the URL option 'an_option_with_a_really_long_name_of_45_'."]})"},
      {"postgres://[::1]:5433/db", R"({"host":"::1","port":5433,"database":"db","name":"db @ ::1"})"},
      {"postgres://", R"({})"},
      {"postgres://h", R"({"host":"h","name":"h"})"},
  });
}

TEST(ConnectionText, MysqlUrls) {
  expect_parses({
      {"mysql://root:pw@h:3306/shop/", R"({"engine":"mysql","host":"h","port":3306,"username":"root",)"
                                       R"("database":"shop","name":"shop @ h","password":"pw"})"},
      {"mariadb://h//shop//", R"({"engine":"mysql","host":"h","database":"shop","name":"shop @ h"})"},
      {"mysql://h/db?SSL-Mode=Verify-Identity",
       R"({"engine":"mysql","host":"h","database":"db","name":"db @ h","tls":{"mode":"verify-full"}})"},
      {"mysql://h/db?ssl-mode=verify-ca",
       R"({"engine":"mysql","host":"h","database":"db","name":"db @ h","tls":{"mode":"verify-ca"}})"},
      {"mysql://h/db?sslmode=REQUIRED", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                        R"("tls":{"mode":"require"}})"},
      {"mysql://h/db?ssl_mode=false", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                      R"("tls":{"mode":"disable"}})"},
      {"mysql://h/db?sslmode=bogus", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                     R"("warnings":["Unknown ssl-mode — using preferred."]})"},
      {"mysql://h/db?useSSL=maybe", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h"})"},
      {"mysql://h/db?useSSL=true", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                   R"("tls":{"mode":"require"}})"},
      {"mysql://h/db?use-ssl=0", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                 R"("tls":{"mode":"disable"}})"},
      {"mysql://h/db?Foo-Bar=1", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                 R"("warnings":["Ignored the URL option 'Foo-Bar'."]})"},
      {"mariadb://h/db?sslaccept=STRICT", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                          R"("tls":{"mode":"verify-full"}})"},
      {"mariadb://h/db?sslaccept=accept_invalid_certs",
       R"({"engine":"mysql","host":"h","database":"db","name":"db @ h","tls":{"mode":"require"}})"},
      {"mysql://h/db?ssl-ca=ca.pem&ssl_cert=c.pem&SSLKEY=k.pem&charset=utf8mb4&connection-limit=5",
       R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
       R"("tls":{"caPath":"ca.pem","clientCertPath":"c.pem","clientKeyPath":"k.pem"}})"},
      {"mysql://h/db?user=x&password=y&host=z", R"({"engine":"mysql","host":"h","database":"db","name":"db @ h",)"
                                                R"("warnings":["Ignored the URL option 'user'.",)"
                                                R"("Ignored the URL option 'password'.",)"
                                                R"("Ignored the URL option 'host'."]})"},
  });
}

TEST(ConnectionText, SqliteLocations) {
  expect_parses({
      {"sqlite::memory:", R"({"engine":"sqlite","database":":memory:","name":":memory:",)"
                          R"("warnings":["An in-memory database disappears when it is closed."]})"},
      {"sqlite:app.db?mode=ro#x", R"({"engine":"sqlite","database":"app.db","name":"app.db"})"},
      {"sqlite://localhost/tmp/a.db", R"({"engine":"sqlite","database":"/tmp/a.db","name":"a.db"})"},
      {"sqlite://data/a.db", R"({"engine":"sqlite","database":"data/a.db","name":"a.db"})"},
      {"file:///C:/data/app.db", R"({"engine":"sqlite","database":"C:/data/app.db","name":"app.db"})"},
      {"sqlite3:///c|/data/app.db", R"({"engine":"sqlite","database":"c:/data/app.db","name":"app.db"})"},
      {"sqlite:///C:", R"({"engine":"sqlite","database":"C:","name":"SQLite"})"},
      {"sqlite:/C:x", R"({"engine":"sqlite","database":"/C:x","name":"C:x"})"},
      {"sqlite:///srv/my%20db.sqlite", R"({"engine":"sqlite","database":"/srv/my db.sqlite","name":"my db.sqlite"})"},
      {"sqlite:C:\\data\\app.db\\", R"({"engine":"sqlite","database":"C:\\data\\app.db\\","name":"app.db"})"},
      {"sqlite:/data/./", R"({"engine":"sqlite","database":"/data/./","name":"data"})"},
      {"sqlite:/data/..", R"({"engine":"sqlite","database":"/data/..","name":"SQLite"})"},
      {"sqlite:/", R"({"engine":"sqlite","database":"/","name":"SQLite"})"},
  });
}

TEST(ConnectionText, RedisUrls) {
  expect_parses({
      {"redis://default:pw@h:6380/2", R"({"engine":"redis","host":"h","port":6380,"database":"2",)"
                                      R"("name":"Redis @ h","tls":{"mode":"disable"},"password":"pw"})"},
      {"redis://default@h", R"({"engine":"redis","host":"h","username":"default","name":"Redis @ h",)"
                            R"("tls":{"mode":"disable"}})"},
      {"redis://h/007", R"({"engine":"redis","host":"h","database":"7","name":"Redis @ h","tls":{"mode":"disable"}})"},
      {"rediss://h/abc", R"({"engine":"redis","host":"h","name":"Redis @ h","tls":{"mode":"verify-full"},)"
                         R"("warnings":["The database in a Redis URL must be a number — using 0."]})"},
      {"redis://h/4294967296", R"({"engine":"redis","host":"h","name":"Redis @ h","tls":{"mode":"disable"},)"
                               R"("warnings":["The database in a Redis URL must be a number — using 0."]})"},
      {"redis://h?ssl_ca=x", R"({"engine":"redis","host":"h","name":"Redis @ h","tls":{"mode":"disable"},)"
                             R"("warnings":["Ignored the URL option 'ssl_ca'."]})"},
      {"REDISS://h?SSL_CA=x&ssl_certfile=c&ssl_keyfile=k&ssl_cert_reqs=NONE",
       R"({"engine":"redis","host":"h","name":"Redis @ h",)"
       R"("tls":{"mode":"require","caPath":"x","clientCertPath":"c","clientKeyPath":"k"}})"},
      {"rediss://h?ssl_cert_reqs=required", R"({"engine":"redis","host":"h","name":"Redis @ h",)"
                                            R"("tls":{"mode":"verify-full"},)"
                                            R"("warnings":["Ignored the URL option 'ssl_cert_reqs'."]})"},
      {"redis://h/1?db=3&DB=x&timeout=5", R"({"engine":"redis","host":"h","database":"3","name":"Redis @ h",)"
                                          R"("tls":{"mode":"disable"}})"},
      {"redis://:@h", R"({"engine":"redis","host":"h","name":"Redis @ h","tls":{"mode":"disable"}})"},
      {"redis://?user=bob&username=eve&password=&password=pw",
       R"({"engine":"redis","username":"bob","name":"Redis","tls":{"mode":"disable"},"password":"pw"})"},
  });
}

TEST(ConnectionText, Refusals) {
  for (const auto& [text, reason] : std::initializer_list<RefusalCase>{
           {"", "it is empty"},
           {"   \t", "it is empty"},
           {"\"\"", "it is empty"},
           {"\"''\"", "it is empty"},
           {"\"postgres://u@h/db",
            "unsupported scheme '\"postgres' (use postgres, mysql, mariadb, sqlserver, redis, "
            "rediss or sqlite)"},
           {"localhost:5432",
            "unsupported scheme 'localhost' (use postgres, mysql, mariadb, sqlserver, redis, "
            "rediss or sqlite)"},
           {"Oracle://h",
            "unsupported scheme 'oracle' (use postgres, mysql, mariadb, sqlserver, redis, rediss or "
            "sqlite)"},
           {"AVeryVeryLongSchemeName://x",
            "unsupported scheme 'averyverylongschemen' (use postgres, mysql, "
            "mariadb, sqlserver, redis, rediss or sqlite)"},
           {"my sql://x",
            "unsupported scheme 'my sql' (use postgres, mysql, mariadb, sqlserver, redis, rediss or "
            "sqlite)"},
           {"jdbc:",
            "unsupported scheme 'jdbc' (use postgres, mysql, mariadb, sqlserver, redis, rediss or "
            "sqlite)"},
           {"h/db", "there is no scheme such as postgres://"},
           {"Database=app", "there is no scheme such as postgres://"},
           {"postgres://a:5432,b:5432/db", "several hosts in one URL aren't supported"},
           {"postgres://h:99999/db", "invalid port number"},
           {"postgres://:5432/db", "empty host"},
           {"mysql://[::1/db", "invalid IPv6 address"},
           {"redis://a b", "invalid domain character"},
           {"postgres://h%zz/db", "the host has a broken %-escape"},
           {"postgres://u%FF@h/db", "the user name has a broken %-escape"},
           {"postgres://u:%4@h/db", "the password has a broken %-escape"},
           {"postgres://h/%C3", "the path has a broken %-escape"},
           {"postgres://h%/%", "the host has a broken %-escape"},
           {"sqlite:", "there is no database file"},
           {"sqlite:?mode=ro", "there is no database file"},
           {"sqlite://localhost/%E2%82", "the path has a broken %-escape"},
       }) {
    EXPECT_EQ(outcome(parse_connection_text(text)), refusal(reason)) << text;
  }
  auto error = parse_connection_text("");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, ErrorKind::queryError);
  EXPECT_EQ(error.error().detail, std::nullopt);
}

TEST(ConnectionText, SharedRules) {
  EXPECT_EQ(percent_decode("a%40b%2fc+d"), "a@b/c+d");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
  for (std::string_view broken : {"%", "%4", "%zz", "%FF", "%C3%28"}) EXPECT_EQ(percent_decode(broken), std::nullopt);

  struct BoolCase {
    std::string_view word;
    std::optional<bool> value;
  };
  for (const auto& [word, value] : std::initializer_list<BoolCase>{
           {" YES ", true},
           {"1", true},
           {"strict", true},
           {"Mandatory", true},
           {"required", true},
           {"0", false},
           {"off", false},
           {"Disabled", false},
           {"optional", false},
           {"", std::nullopt},
           {"maybe", std::nullopt},
           {"2", std::nullopt},
       }) {
    EXPECT_EQ(parse_bool_word(word), value) << word;
  }

  struct AdoCase {
    std::string_view text;
    bool ado;
  };
  for (const auto& [text, ado] : std::initializer_list<AdoCase>{
           {"Server=h", true},
           {"x=1;DATA SOURCE=h", true},
           {"x=1; addr=h", true},
           {"Network Address=h", true},
           {"x=1;  server=h", false},
           {"Database=app", false},
           {"server", false},
           {"myserver=h", false},
       }) {
    EXPECT_EQ(looks_like_ado_string(text), ado) << text;
  }

  EXPECT_EQ(parse_port_number("+5432"), 5432);
  EXPECT_EQ(parse_port_number("-1"), std::nullopt);
  EXPECT_EQ(parse_database_number("4294967295"), 4294967295u);
  EXPECT_EQ(parse_database_number("4294967296"), std::nullopt);
  EXPECT_EQ(replace_byte("verify-ca-x", '-', '_'), "verify_ca_x");
}

TEST(ConnectionText, DefaultNames) {
  const auto name_of = [](Engine engine, std::optional<std::string> host, std::optional<std::string> database) {
    ParsedConnection connection;
    connection.engine = engine;
    connection.host = std::move(host);
    connection.database = std::move(database);
    return default_connection_name(connection);
  };
  EXPECT_EQ(name_of(Engine::mssql, std::nullopt, std::nullopt), "");
  EXPECT_EQ(name_of(Engine::mysql, "", "app"), "app");
  EXPECT_EQ(name_of(Engine::postgres, "h", ""), "h");
  EXPECT_EQ(name_of(Engine::postgres, std::nullopt, ""), "");
  EXPECT_EQ(name_of(Engine::redis, "", "1"), "Redis");
  EXPECT_EQ(name_of(Engine::sqlite, std::nullopt, std::nullopt), "SQLite");
  EXPECT_EQ(name_of(Engine::sqlite, std::nullopt, "\\\\server\\share\\a.db"), "a.db");
}

}  // namespace
}  // namespace pelmar::connurl
