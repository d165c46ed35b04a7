// A PostgreSQL test database's login, for fixtures whose routines connect
// back to the database itself.
#pragma once

#include <string>

namespace pelmar::test {

struct PgLogin {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// The libpq connection string of the login.
inline std::string loopback_conninfo(const PgLogin& login) {
  return "host=" + login.host + " port=" + std::to_string(login.port) + " dbname=" + login.database +
         " user=" + login.user + " password=" + login.password;
}

}  // namespace pelmar::test
