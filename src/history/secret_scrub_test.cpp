#include "history/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "history/pattern_prefilter.hpp"
#include "records/library_records.hpp"

namespace pelmar {
namespace {

struct ScrubCase {
  std::string input;
  std::string expected;
};

// Each input scrubs to its expected text, and scrubbing that changes nothing.
void expect_scrubbed(const std::vector<ScrubCase>& cases) {
  for (const ScrubCase& scrub_case : cases) {
    const std::string once = scrub_secret_text(scrub_case.input);
    EXPECT_EQ(once, scrub_case.expected) << scrub_case.input;
    // A text the scrub changes is never one its one-pass check lets by.
    EXPECT_TRUE(once == scrub_case.input || scrub_may_change(scrub_case.input)) << scrub_case.input;
    EXPECT_EQ(scrub_secret_text(once), once) << "twice: " << scrub_case.input;
  }
}

TEST(PatternPrefilter, AnswersWhetherAnyPatternMatchesAndYesWhenItCantTell) {
  const PatternPrefilter prefilter{"abc", R"((?i)\bx\d{2,}\b)"};
  for (const auto& [text, may] : std::vector<std::pair<std::string_view, bool>>{
           {"", false}, {"ab c", false}, {"zabcz", true}, {"a X12 b", true}, {"ax12", false}, {"x1", false}}) {
    EXPECT_EQ(prefilter.may_match(text), may) << text;
  }
  const PatternPrefilter refused{"abc", "(unclosed"};
  EXPECT_TRUE(refused.may_match("")) << "a pattern it refused: the passes decide";
  EXPECT_FALSE(scrub_may_change("select a, b from t where id = ?"));
}

TEST(SecretScrub, StatementsWithSecrets) {
  const std::vector<ScrubCase> cases = {
      {"", ""},
      {"select * from users where id = 1", "select * from users where id = 1"},
      // sp_password: NULL as the old password stays, in any case.
      {"exec sp_password NULL, 'n3w', 'sa'", "exec sp_password NULL, '***', 'sa'"},
      {"exec sp_password null, 'n3w'", "exec sp_password null, '***'"},
      {"exec sp_password 'old', 'n3w'", "exec sp_password '***', '***'"},
      {"exec sp_password @old = N'old', @new = E'n3w'", "exec sp_password @old = N'***', @new = E'***'"},
      {"EXEC sp_addlogin 'bob', 'pw'", "EXEC sp_addlogin 'bob', '***'"},
      {"EXEC sp_addlogin @loginame = N'bob', N'pw'", "EXEC sp_addlogin @loginame = N'bob', N'***'"},
      {"CREATE USER bob IDENTIFIED BY 'hunter2'", "CREATE USER bob IDENTIFIED BY '***'"},
      {"ALTER USER bob IDENTIFIED WITH mysql_native_password BY 'hunter2'",
       "ALTER USER bob IDENTIFIED WITH mysql_native_password BY '***'"},
      {"CREATE USER b IDENTIFIED BY PASSWORD '*ABCDEF'", "CREATE USER b IDENTIFIED BY PASSWORD '***'"},
      {"CREATE USER b IDENTIFIED BY hunter2", "CREATE USER b IDENTIFIED BY ***"},
      {"CREATE USER b IDENTIFIED BY PASSWORD", "CREATE USER b IDENTIFIED BY PASSWORD"},
      {"SET PASSWORD = 'x'", "SET PASSWORD = '***'"},
      {"SET PASSWORD FOR bob = PASSWORD('x')", "SET PASSWORD FOR bob = PASSWORD('***')"},
      {"ALTER ROLE r WITH PASSWORD \"dq\"", "ALTER ROLE r WITH PASSWORD \"***\""},
      {"select * from t where password = 'abc'", "select * from t where password = '***'"},
      {"select * from t where secret 'abc'", "select * from t where secret '***'"},
      {"select password, 'abc' from t", "select password, 'abc' from t"},
      {"copy t from 'postgres://alice:s3cr3t@db.example/app'", "copy t from 'postgres://alice:***@db.example/app'"},
      {"select 'https://alice@example.com'", "select 'https://alice@example.com'"},
      {"select 'Server=db;User Id=sa;Password=p@ss;Database=x'",
       "select 'Server=db;User Id=sa;Password=***;Database=x'"},
      {"select 'host=a pwd = hunter2 port=5'", "select 'host=a pwd = *** port=5'"},
      {"select 1 -- password=outside", "select 1 -- password=outside"},
      {"update t set note = 'cost $5 $1'", "update t set note = 'cost $5 $1'"},
  };
  expect_scrubbed(cases);
}

// The password forms each engine accepts, quoted accounts and wrapped values
// included; the secret must be gone and the rest readable.
TEST(SecretScrub, PasswordFormsOfEveryEngine) {
  const std::vector<ScrubCase> cases = {
      // MySQL and MariaDB
      {"SET PASSWORD FOR 'u'@'%' = PASSWORD('s3cr3t')", "SET PASSWORD FOR 'u'@'%' = PASSWORD('***')"},
      {"SET PASSWORD FOR 'u'@'%' = 's3cr3t'", "SET PASSWORD FOR 'u'@'%' = '***'"},
      {"SET PASSWORD FOR \"u\"@\"localhost\" = OLD_PASSWORD(\"s3cr3t\")",
       "SET PASSWORD FOR \"u\"@\"localhost\" = OLD_PASSWORD(\"***\")"},
      {"set password for `u`@`%` = password ( 's3cr3t' )", "set password for `u`@`%` = password ( '***' )"},
      {"SET PASSWORD FOR u@localhost = PASSWORD('s3cr3t')", "SET PASSWORD FOR u@localhost = PASSWORD('***')"},
      {"SET PASSWORD = PASSWORD('s3cr3t')", "SET PASSWORD = PASSWORD('***')"},
      {"SET PASSWORD FOR CURRENT_USER() = 's3cr3t'", "SET PASSWORD FOR CURRENT_USER() = '***'"},
      {"CREATE USER 'u'@'%' IDENTIFIED BY 's3cr3t'", "CREATE USER 'u'@'%' IDENTIFIED BY '***'"},
      {"ALTER USER 'u'@'%' IDENTIFIED BY 'n3w' REPLACE 's3cr3t'",
       "ALTER USER 'u'@'%' IDENTIFIED BY '***' REPLACE '***'"},
      {"CREATE USER u IDENTIFIED WITH mysql_native_password AS '*94BDCEBE19083CE2A1F9'",
       "CREATE USER u IDENTIFIED WITH mysql_native_password AS '***'"},
      {"CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='s3cr3t'",
       "CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='***'"},
      // PostgreSQL
      {"CREATE ROLE r WITH LOGIN ENCRYPTED PASSWORD 's3cr3t' VALID UNTIL 'infinity'",
       "CREATE ROLE r WITH LOGIN ENCRYPTED PASSWORD '***' VALID UNTIL 'infinity'"},
      {"ALTER USER r WITH PASSWORD E's3cr3t'", "ALTER USER r WITH PASSWORD E'***'"},
      {"CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'bob', password 's3cr3t')",
       "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'bob', password '***')"},
      {"select dblink_connect('host=h user=u password=s3cr3t dbname=d')",
       "select dblink_connect('host=h user=u password=*** dbname=d')"},
      // SQL Server
      {"CREATE LOGIN l WITH PASSWORD = N's3cr3t', CHECK_POLICY = OFF",
       "CREATE LOGIN l WITH PASSWORD = N'***', CHECK_POLICY = OFF"},
      {"ALTER LOGIN l WITH PASSWORD = 'n3w' OLD_PASSWORD = 's3cr3t'",
       "ALTER LOGIN l WITH PASSWORD = '***' OLD_PASSWORD = '***'"},
      {"EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'bob', @rmtpassword = 's3cr3t'",
       "EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'bob', @rmtpassword = '***'"},
      {"CREATE CREDENTIAL c WITH IDENTITY = 'u', SECRET = 's3cr3t'",
       "CREATE CREDENTIAL c WITH IDENTITY = 'u', SECRET = '***'"},
      {"select 'Server=db;Uid=sa;Pwd=s3cr3t;'", "select 'Server=db;Uid=sa;Pwd=***;'"},
      // SQLite with an encryption extension
      {"PRAGMA key = 's3cr3t'", "PRAGMA key = '***'"},
      {"PRAGMA main.rekey='s3cr3t'", "PRAGMA main.rekey='***'"},
      // Redis
      {"AUTH s3cr3t", "AUTH ***"},
      {"auth bob s3cr3t", "auth ***"},
      {"HELLO 3 AUTH bob s3cr3t", "HELLO 3 AUTH bob ***"},
      {"CONFIG SET requirepass s3cr3t", "CONFIG SET requirepass ***"},
      {"ACL SETUSER bob on >s3cr3t ~* +@all", "ACL SETUSER bob on >*** ~* +@all"},
      {"GET author", "GET author"},
      // Connection strings
      {"copy t from program 'psql postgres://u:s3cr3t@h/db'", "copy t from program 'psql postgres://u:***@h/db'"},
  };
  expect_scrubbed(cases);
}

// A server's error that quotes the statement back loses the same values.
TEST(SecretScrub, ErrorTextsLoseTheStatementsSecrets) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"SET PASSWORD FOR 'u'@'%' = PASSWORD('s3cr3t'",
       "You have an error in your SQL syntax; check the manual near 'PASSWORD('s3cr3t'' at line 1",
       "You have an error in your SQL syntax; check the manual near 'PASSWORD('***'' at line 1"},
      {"ALTER ROLE r WITH PASSWORD \"s3cr3t\" x", "syntax error at or near \"s3cr3t\"",
       "syntax error at or near \"***\""},
      {"CREATE USER u IDENTIFIED BY 'it''s' x", "near 'it's' x' at line 1", "near '***' x' at line 1"},
      // A short value is masked only where it stands alone.
      {"CREATE USER u IDENTIFIED BY 'x' y", "syntax error near 'x' y", "syntax error near '***' y"},
      {"AUTH s3cr3t extra", "ERR wrong number of arguments for 'auth' command",
       "ERR wrong number of arguments for 'auth' command"},
      {"select 1", "relation \"x\" does not exist", "relation \"x\" does not exist"},
  };
  for (const auto& [statement, error, expected] : cases) {
    HistoryEntry entry;
    entry.sql = statement;
    entry.status = "error";
    entry.error = error;
    EXPECT_EQ(scrub_history_entry(entry).error, expected) << statement;
    EXPECT_EQ(scrub_history_entry(scrub_history_entry(entry)), scrub_history_entry(entry)) << statement;
  }
}

TEST(SecretScrub, EntryMasksSecretParamsAndError) {
  HistoryEntry entry;
  entry.connection_id = "c1";
  entry.sql = "CREATE USER b IDENTIFIED BY 'pw'";
  entry.status = "error";
  entry.error = "syntax error near IDENTIFIED BY 'pw'";
  entry.params = std::vector<HistoryParam>{
      {"api_key", "text", "k-123"},      {"ApiKey", "", "abc"},  {"db_password", "", std::nullopt},
      {"client_secret", "", "s"},        {"authority", "", "a"}, {"note", "", "Password=x"},
      {"plain", "text", "just a value"},
  };
  const HistoryEntry scrubbed = scrub_history_entry(entry);
  EXPECT_EQ(scrubbed.sql, "CREATE USER b IDENTIFIED BY '***'");
  EXPECT_EQ(scrubbed.error, "syntax error near IDENTIFIED BY '***'");
  const std::vector<HistoryParam> expected = {
      {"api_key", "text", "***"},        {"ApiKey", "", "***"},    {"db_password", "", std::nullopt},
      {"client_secret", "", "***"},      {"authority", "", "***"}, {"note", "", "Password=x"},
      {"plain", "text", "just a value"},
  };
  EXPECT_EQ(scrubbed.params, expected);
  EXPECT_EQ(scrub_history_entry(scrubbed), scrubbed);
}

}  // namespace
}  // namespace pelmar
