// What the data copy and compare benchmarks share: a PostgreSQL driver on a
// fresh pool of the test server, as a window's connection holds one.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "drivers/postgres/pg_driver.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "pg_bench.hpp"
#include "records/table_identity.hpp"

namespace pelmar::bench {

inline std::unique_ptr<PostgresDriver> open_pg_driver(const PgServer& server, bool tls) {
  auto opened = open_postgres_pool_for(pg_connect_options(pg_connect_params(server, tls)), {}, false);
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().message.c_str());
    return nullptr;
  }
  return std::make_unique<PostgresDriver>(opened->pool, new_read_only_flag(false), false);
}

inline TableInfo table_in_public(const std::string& name) { return {"public", name, TableKind::table}; }

}  // namespace pelmar::bench
