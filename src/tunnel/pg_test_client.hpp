// A bare PostgreSQL client for tests that need a real database conversation
// through a tunnel before an engine is at hand. Test support only.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/service_env.hpp"

namespace pelmar::tunnel_test {

struct PgConnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgConn = std::unique_ptr<PGconn, PgConnFinish>;
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

// The test server's user and password at this address (TLS off: the
// address is usually a tunnel's local end).
inline PgConn connect_test_postgres(const std::string& host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string user = test::service_env("PELMAR_PG_USER").value_or("postgres");
  const std::string password = test::service_env("PELMAR_PG_PASSWORD").value_or("");
  const std::array<const char*, 8> keys{"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout",
                                        nullptr};
  const std::array<const char*, 8> values{host.c_str(), port_text.c_str(), user.c_str(), password.c_str(),
                                          "postgres",   "disable",         "10",         nullptr};
  return PgConn(PQconnectdbParams(keys.data(), values.data(), 0));
}

// The one value of a one-row query, or none (the error is in PQerrorMessage).
inline std::optional<std::string> single_value(PGconn* conn, const char* sql) {
  PgResult result(PQexec(conn, sql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

}  // namespace pelmar::tunnel_test
