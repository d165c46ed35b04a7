// What the MariaDB sides of the benchmarks share: the test server of
// PELMAR_MY_HOST, PELMAR_MY_PORT, PELMAR_MY_USER and PELMAR_MY_PASSWORD, the
// mariadb client on it (TLS on), and Pelmar's connection to one database.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/mysql/my_connect.hpp"

namespace pelmar::bench {

struct MyServer {
  std::string host = env_or("PELMAR_MY_HOST", "127.0.0.1");
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env_required("PELMAR_MY_PORT")));
  std::string user = env_or("PELMAR_MY_USER", "root");
  std::string password = env_or("PELMAR_MY_PASSWORD", "");

  // The client's options without a database; its password goes in MYSQL_PWD.
  std::string options() const {
    return "--no-defaults --ssl -h " + host + " -P " + std::to_string(port) + " -u " + user;
  }
  std::string client() const { return "mariadb " + options() + " -D mysql"; }
  bool run(const std::string& sql) const {
    return run_client({"sh", "-c", client() + " -e \"" + sql + "\""}, {"MYSQL_PWD=" + password}).ok;
  }
  // Pelmar's side on a new connection to `database`, TLS preferred as a
  // profile made in the window has it; none, with the reason on standard error, when it fails.
  std::unique_ptr<SqlDriver> open_driver(const std::string& database) const {
    ConnectParams params;
    params.engine = Engine::mysql;
    params.host = host;
    params.port = port;
    params.user_name = user;
    params.password = password;
    params.database = database;
    params.tls.mode = TlsMode::prefer;
    auto driver = connect_mysql(params);
    if (!driver) std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return driver ? std::move(*driver) : nullptr;
  }
};

// The benchmark's rows in a MariaDB table made by CREATE ... SELECT over the
// sequence engine: narrow, a key and a text; wide, the PostgreSQL wide row's
// ten kinds twice in MariaDB's types (no key, as there).
inline std::string my_table_sql(const std::string& table, bool wide, std::uint64_t rows) {
  const std::string from = " FROM seq_1_to_" + std::to_string(rows);
  if (!wide) {
    return "CREATE TABLE " + table +
           " (id bigint PRIMARY KEY, label varchar(40)) SELECT seq AS id, CONCAT('row ', seq) AS label" + from;
  }
  std::string columns;
  for (const std::string n : {"1", "2"}) {
    if (!columns.empty()) columns += ", ";
    columns +=
        "CAST(seq AS SIGNED) AS int_" + n + ", seq * 1000003 AS big_" + n +
        ", CAST(seq * 1.2345 AS DECIMAL(18,4)) AS num_" + n + ", RPAD(CONCAT('text of row ', seq), 50, '.') AS text_" +
        n + ", TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND AS at_" + n + ", MD5(seq + " + n + ") AS uuid_" +
        n + ", JSON_OBJECT('id', seq, 'name', CONCAT('item ', seq), 'even', seq % 2 = 0) AS doc_" + n +
        ", seq % 2 = 0 AS flag_" + n + ", seq * 0.5e0 AS ratio_" + n + ", UNHEX(LPAD(HEX(seq), 8, '0')) AS bytes_" + n;
  }
  return "CREATE TABLE " + table + " SELECT " + columns + from;
}

}  // namespace pelmar::bench
