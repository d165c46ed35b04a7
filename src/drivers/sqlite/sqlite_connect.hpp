// The SQLite step of opening a live connection: a database file (never
// created when missing; opened read-only for a read-only profile) or, for
// ":memory:", an in-memory database shared by the pool's connections, with
// a pool of at most 4 connections and, for a read-only profile, the
// after-connect hook that switches query_only on.
#pragma once

#include <memory>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// Uses the database text (the file path) and the read-only flag; host,
// port, user, password, TLS and session defaults play no part. The first
// pooled connection is made (hook included) before answering.
Result<std::unique_ptr<SqlDriver>> connect_sqlite(const ConnectParams& params);

}  // namespace pelmar
