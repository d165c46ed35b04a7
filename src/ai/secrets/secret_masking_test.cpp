#include "ai/secrets/secret_masking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmar {
namespace {

const std::string kHidden(kSecretHidden);

struct MaskCase {
  std::string_view text;
  std::string expected;
};

TEST(MaskSecrets, MasksEachKindOfSecret) {
  const MaskCase cases[] = {
      {"select 1 from orders", "select 1 from orders"},
      {"", ""},
      {"postgres://app:s3cr3t@db.example.com:5432/shop", "postgres://app:" + kHidden + "@db.example.com:5432/shop"},
      {"postgres://app@db.example.com/shop", "postgres://app@db.example.com/shop"},
      {"mysql://root:p@ss@host", "mysql://root:" + kHidden + "@host"},
      {"ALTER USER bob PASSWORD 'hunter2'", "ALTER USER bob PASSWORD '***'"},
      {"CREATE USER 'bob'@'%' IDENTIFIED BY 'hunter2'", "CREATE USER 'bob'@'%' IDENTIFIED BY '***'"},
      {"CREATE USER bob IDENTIFIED WITH mysql_native_password BY 'pw'",
       "CREATE USER bob IDENTIFIED WITH mysql_native_password BY '***'"},
      {"CREATE USER scott IDENTIFIED BY tiger", "CREATE USER scott IDENTIFIED BY ***"},
      {"EXEC sp_password 'old1', 'new2', 'bob'", "EXEC sp_password '***', '***', 'bob'"},
      {"EXEC sp_addlogin 'bob', 'pw1'", "EXEC sp_addlogin 'bob', '***'"},
      {"password=hunter2", "password=" + kHidden},
      {"DB_PASSWORD=\"hunter2\"", "DB_PASSWORD=" + kHidden},
      {"Password: 'abc def'", "Password: " + kHidden},
      {"\"api_key\": \"xyz\"", "\"api_key\": " + kHidden},
      {"token => `abc`", "token => " + kHidden},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "Authorization: Bearer " + kHidden},
      {"key AKIAIOSFODNN7EXAMPLE here", "key " + kHidden + " here"},
      {"temp ASIAIOSFODNN7EXAMPLE", "temp " + kHidden},
      {"sha 0123456789abcdef0123456789abcdef01", "sha " + kHidden},
      {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYabc", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYabc"},
      {"ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7", kHidden},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mask_secrets(text), expected) << text;
  }
}

// The one pass that lets a text skip the passes never changes what they
// answer: a text for each pass's pattern, its near misses, and texts as the
// audit record carries them.
TEST(MaskSecrets, SkippingThePassesNeverChangesTheAnswer) {
  const std::string_view texts[] = {
      "",
      " ",
      "select ? from orders where id = ?",
      "outcome of record 12: rows 3",
      "relation \"public.orders\" does not exist",
      "ALTER USER bob PASSWORD ''hunter2''",
      "ALTER USER bob PASSWORD 'hunter2'",
      "ALTER USER bob PASSWORD ?",
      "SET PASSWORD FOR 'u'@'%' = PASSWORD('pw')",
      "CHANGE MASTER TO MASTER_PASSWORD = 'pw'",
      "ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
      "'***' replace 'old'",
      "EXEC sp_password NULL, 'new2'",
      "EXEC sp_addlogin 'bob', 'pw1'",
      "PRAGMA main.key = 'k'",
      "pragma rekey('k')",
      "CREATE USER scott IDENTIFIED BY tiger",
      "CREATE USER scott IDENTIFIED BY PASSWORD",
      "select 'host=h password=pw9 user=u'",
      "select 'nothing here'",
      "AUTH default s3cret",
      "HELLO 3 AUTH default s3cret",
      "CONFIG SET requirepass s3cret",
      "CONFIG SET masterauth s3cret",
      "ACL SETUSER bob on >pw1 #0123 ~*",
      "ACL SETUSER bob on",
      "postgres://app:s3cr3t@db.example.com/shop",
      "postgres://app@db.example.com/shop",
      "user:pw@host",
      "password=hunter2",
      "pwd : x",
      "DB_PASSWORD=\"hunter2\"",
      "client_secret => 'a'",
      "passwords are rotated",
      "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----",
      "-----BEGIN PUBLIC KEY-----",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0",
      "AKIAIOSFODNN7EXAMPLE",
      "AKIAIOSFODNN7EXAMPL",
      "0123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcde",
      "ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7",
      "aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7",
      "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
      "caf\u00e9 \u2039secret hidden\u203a \xff\xfe",
  };
  for (std::string_view text : texts) EXPECT_EQ(mask_secrets(text), mask_secrets_in_every_pass(text)) << text;
}

TEST(MaskSecrets, PasswordInsideAStringLiteralIsHidden) {
  const std::string masked = mask_secrets("EXEC sp_executesql N'ALTER LOGIN x WITH PASSWORD = N''pw9x'''");
  EXPECT_EQ(masked.find("pw9x"), std::string::npos);
  EXPECT_NE(masked.find(kHidden), std::string::npos);
}

TEST(MaskSecrets, DotEnvLinesKeepKeysAndHideValues) {
  const std::string env = "DATABASE_URL=postgres://u:pw123@h/db\nSECRET_KEY=abc123\nAPI_TOKEN=zz9\nDEBUG=true\n";
  const std::string masked = mask_secrets(env);
  EXPECT_EQ(masked.find("pw123"), std::string::npos);
  EXPECT_EQ(masked.find("abc123"), std::string::npos);
  EXPECT_EQ(masked.find("zz9"), std::string::npos);
  EXPECT_NE(masked.find("DEBUG=true"), std::string::npos);
  EXPECT_NE(masked.find("SECRET_KEY="), std::string::npos);
}

TEST(MaskSecrets, PrivateKeyBlockBodyIsHidden) {
  const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC/KcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  const std::string block = "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----";
  const std::string masked = mask_secrets(block);
  EXPECT_EQ(masked.find(body), std::string::npos);
  EXPECT_NE(masked.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(mask_secrets("-----BEGIN RSA PRIVATE KEY-----\n" + body).find(body), std::string::npos);
  EXPECT_TRUE(contains_secret(block));
}

TEST(MaskJsonSecrets, MasksValuesAndNeverTheDocumentsSyntax) {
  struct Case {
    nlohmann::json document;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      // A column named like a secret is a name, not a secret: the text mask read "…password","writes" as one.
      {{{"target", "customers.password"}, {"writes", nlohmann::json::array()}},
       {{"target", "customers.password"}, {"writes", nlohmann::json::array()}}},
      {{{"detail", "ran password=hunter2 once"}}, {{"detail", "ran password=" + kHidden + " once"}}},
      {{{"api_key", "abc"}, {"db_password", 1234}, {"token", nullptr}, {"secret", {{"note", "plain"}}}},
       {{"api_key", kHidden}, {"db_password", kHidden}, {"token", nullptr}, {"secret", {{"note", "plain"}}}}},
      {nlohmann::json::array({"postgres://ann:hunter2@db.example", 7}),
       nlohmann::json::array({"postgres://ann:" + kHidden + "@db.example", 7})},
  };
  for (const Case& test : cases) {
    nlohmann::json masked = test.document;
    mask_json_secrets(masked);
    EXPECT_EQ(masked, test.expected) << test.document;
  }
}

TEST(MaskSqlSecrets, DropsLiteralsAndNumbers) {
  const MaskCase cases[] = {
      {"select * from t1 where col_2 = 'x' and n > 42", "select * from t1 where col_2 = ? and n > ?"},
      {"select N'abc', E'a\\'b', x'1F', name'z'", "select ?, ?, ?, name?"},
      {"select $$body 'x'$$, $tag$ y $tag$", "select ?, ?"},
      {"select 'open", "select ? \u2026"},
      {"select $q$ open", "select ? \u2026"},
      {"select 1.5e3, 0x1F", "select ?, ?"},
      {"ALTER USER bob PASSWORD 'x'", "ALTER USER bob PASSWORD ?"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mask_sql_secrets(text), expected) << text;
  }
}

TEST(IsSecretSetting, NameDecidesUnlessHarmless) {
  struct SettingCase {
    std::string_view name;
    std::string_view value;
    bool secret;
  };
  const SettingCase cases[] = {
      {"password_encryption", "scram-sha-256", false},
      {"port", "5432", true},
      {"data_directory", "/var/lib/pg", true},
      {"unix_socket_dir", "/tmp", true},
      {"mysql_port", "3306", true},
      {"work_mem", "4MB", false},
      {"max_connections", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
      {" SSL ", "on", false},
      {"ssl_cert_file", "server.crt", true},
      {"application_name", "postgres://u:p@h", true},
      {"", "", false},
  };
  for (const auto& [name, value, secret] : cases) {
    EXPECT_EQ(is_secret_setting(name, value), secret) << name << " = " << value;
  }
}

TEST(LooksLikeToken, NeedsAllThreeClassesAndNoSlash) {
  EXPECT_TRUE(looks_like_token("aB3"));
  EXPECT_FALSE(looks_like_token("ab3"));
  EXPECT_FALSE(looks_like_token("aB3/x"));
  EXPECT_FALSE(looks_like_token(""));
}

}  // namespace
}  // namespace pelmar
