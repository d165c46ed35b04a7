// The PostgreSQL connection pool of one live connection: the libpq options
// built from the connect parameters, the session-limit statements, and the
// after-connect step that makes and verifies the read-only start on every
// new physical connection before the pool hands it out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/connection_pool.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

using PgPool = ConnectionPool<PostgresConnection>;
using PgPooledConnection = PooledConnection<PostgresConnection>;

// How new connections are made read-only.
enum class PgReadOnlyStart : std::uint8_t {
  Off,              // writable
  StartupOption,    // the start-up "options" parameter does it; the hook checks it
  SetAfterConnect,  // the hook sets it, then checks it
};

inline constexpr std::string_view kStartupOptionNotApplied =
    "pelmar: default_transaction_read_only startup option was not applied";

// "SET statement_timeout = {ms}" then "SET lock_timeout = {ms}", each only
// when set and not 0.
std::vector<std::string> pg_session_limit_statements(const SessionDefaults& defaults);

// libpq's sslmode of a profile's TLS mode.
std::string_view pg_ssl_mode(TlsMode mode);

// The client options of a connect attempt, without any start-up setting.
PgConnectOptions pg_connect_options(const ConnectParams& params);

// The after-connect step: SET (SetAfterConnect), the SHOW check (both
// read-only modes), the text forms, then the session-limit statements in
// order. The first failure is the answer.
Result<void> set_read_only_session_postgres(PostgresConnection& connection, const std::vector<std::string>& statements,
                                            PgReadOnlyStart mode);

// States on the connection the text forms Pelmar's reads and scripts
// assume (sql_text/script_assumptions.hpp), over whatever the server,
// database or role set.
Result<void> state_text_forms(PostgresConnection& connection);

// Opens a pool of at most 10 connections (8 s to get one, 1800 s lifetime,
// 600 s idle, each idle connection pinged before it is handed out) and makes
// its first connection, hook included, before answering. A hook failure
// retries until the limit, except the StartupOption check of the first
// connection, which ends the open at once with kStartupOptionNotApplied.
Result<std::shared_ptr<PgPool>> open_postgres_pool(const PgConnectOptions& options, std::vector<std::string> statements,
                                                   PgReadOnlyStart mode, PoolOptions pool_options = {});

struct PgOpenedPool {
  std::shared_ptr<PgPool> pool;
  bool startup_read_only = false;  // the pool starts its connections with the start-up option
};

// The pool of a connection: writable (Off), or read-only by start-up option
// with, when that option is refused or not applied, one more open that sets
// the default after connecting. Errors are the client's, not yet hinted.
Result<PgOpenedPool> open_postgres_pool_for(const PgConnectOptions& options, const std::vector<std::string>& statements,
                                            bool read_only, PoolOptions pool_options = {});

// Whether a failed read-only open is tried again with SET after connecting:
// the error's text says the start-up option was refused ("unsupported
// startup parameter", as poolers answer) or not applied.
bool needs_read_only_fallback(const AppError& error);

}  // namespace pelmar
