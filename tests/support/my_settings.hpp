// Logins of the test MariaDB whose sessions start under settings a real
// server sets at login (init_connect), so that a test sees what Pelmar's own
// session set-up must state again after them. None has SUPER, which would
// skip init_connect. The server's init_connect serves every login of the
// table at once, so tests running side by side set the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"

namespace pelmar::test {

struct MySettingsLogin {
  std::string_view user;
  std::string_view sets;  // the init_connect statement of the login alone
};

inline constexpr std::string_view kMySettingsPassword = "pelmar-settings";

// The default-settings control comes first: a login without SUPER that
// init_connect leaves as it is.
inline const std::vector<MySettingsLogin>& my_settings_logins() {
  static const std::vector<MySettingsLogin> logins{
      {"pelmar_set_plain", ""},
      {"pelmar_set_latin1", "SET NAMES latin1"},
      {"pelmar_set_utf8", "SET NAMES utf8"},
      {"pelmar_set_lax", "SET sql_mode = ''"},
      {"pelmar_set_ansi", "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')"},
      {"pelmar_set_nobs", "SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"},
      {"pelmar_set_oldts", "SET explicit_defaults_for_timestamp = 0"},
  };
  return logins;
}

// One init_connect for all: each login's statement runs through a prepared
// statement that is a no-op for the others.
inline std::string my_settings_init_connect() {
  std::string text = "SET @pelmar_login = SUBSTRING_INDEX(USER(), '@', 1)";
  for (const MySettingsLogin& login : my_settings_logins()) {
    if (login.sets.empty()) continue;
    std::string quoted;
    for (const char byte : login.sets) quoted += byte == '\'' ? std::string("''") : std::string(1, byte);
    text += "; SET @pelmar_set = IF(@pelmar_login = '" + std::string(login.user) + "', '" + quoted +
            "', 'DO 0'); PREPARE pelmar_set FROM @pelmar_set; EXECUTE pelmar_set; DEALLOCATE PREPARE pelmar_set";
  }
  return text;
}

// What an administrator runs to create the logins (every database theirs;
// of global privileges only SET USER, so that what they copy keeps its
// views' definer) and set the server's init_connect.
inline std::vector<std::string> my_settings_set_up_statements() {
  std::vector<std::string> statements;
  for (const MySettingsLogin& login : my_settings_logins()) {
    const std::string user = "'" + std::string(login.user) + "'@'%'";
    statements.push_back("CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY '" + std::string(kMySettingsPassword) +
                         "'");
    statements.push_back("GRANT ALL ON `%`.* TO " + user);
    statements.push_back("GRANT SET USER ON *.* TO " + user);
  }
  std::string quoted;
  for (const char byte : my_settings_init_connect()) quoted += byte == '\'' ? std::string("''") : std::string(1, byte);
  statements.push_back("SET GLOBAL init_connect = '" + quoted + "'");
  return statements;
}

inline ConnectParams my_settings_params(ConnectParams admin, std::string_view user) {
  admin.user_name = std::string(user);
  admin.password = std::string(kMySettingsPassword);
  return admin;
}

}  // namespace pelmar::test
