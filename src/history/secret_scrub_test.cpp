#include "history/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/library_records.hpp"

namespace pelmar {
namespace {

struct ScrubCase {
  std::string input;
  std::string expected;
};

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
  for (const ScrubCase& scrub_case : cases) {
    const std::string once = scrub_secret_text(scrub_case.input);
    EXPECT_EQ(once, scrub_case.expected) << scrub_case.input;
    EXPECT_EQ(scrub_secret_text(once), once) << "twice: " << scrub_case.input;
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
