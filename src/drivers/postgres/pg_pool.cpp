/*
 * Turns connect parameters into libpq options and session statements, and opens connection pools
 * whose hooks prepare each new connection. open_postgres_pool_for picks the read-only mode and may
 * open twice; open_postgres_pool wires the hooks for one mode, and its after-connect hook runs
 * set_read_only_session_postgres. The two levels are tied together by the text of
 * kStartupOptionNotApplied, which the check puts in its error, the hook compares to stop retrying,
 * and needs_read_only_fallback searches for to choose the second open.
 */
#include "drivers/postgres/pg_pool.hpp"

#include <atomic>
#include <utility>

#include "drivers/postgres/pg_types.hpp"
#include "sql_text/script_assumptions.hpp"

namespace pelmar {

// An unset limit and a limit of 0 both give no statement, so the server's own setting stays. With
// a statement timeout of 0 and a lock timeout of 5000, the list is just "SET lock_timeout = 5000".
std::vector<std::string> pg_session_limit_statements(const SessionDefaults& defaults) {
  std::vector<std::string> statements;
  if (defaults.statement_timeout_ms.value_or(0) != 0) {
    statements.push_back("SET statement_timeout = " + std::to_string(*defaults.statement_timeout_ms));
  }
  if (defaults.lock_timeout_ms.value_or(0) != 0) {
    statements.push_back("SET lock_timeout = " + std::to_string(*defaults.lock_timeout_ms));
  }
  return statements;
}

std::string_view pg_ssl_mode(TlsMode mode) {
  switch (mode) {
    case TlsMode::disable: return "disable";
    case TlsMode::prefer: return "prefer";
    case TlsMode::require: return "require";
    case TlsMode::verify_ca: return "verify-ca";
    case TlsMode::verify_full: return "verify-full";
  }
  // Reached only by a value outside the named modes, since the switch has no default.
  return "prefer";
}

PgConnectOptions pg_connect_options(const ConnectParams& params) {
  PgConnectOptions options;
  options.host = params.host;
  options.port = params.port;
  options.user = params.user_name;
  options.password = params.password.value_or("");
  options.database = params.database;
  options.sslmode = std::string(pg_ssl_mode(params.tls.mode));
  options.sslrootcert = params.tls.ca_path;
  options.sslcert = params.tls.client_cert_path;
  options.sslkey = params.tls.client_key_path;
  options.application_name = params.application_name;
  return options;
}

Result<void> set_read_only_session_postgres(PostgresConnection& connection, const std::vector<std::string>& statements,
                                            PgReadOnlyStart mode) {
  if (mode == PgReadOnlyStart::SetAfterConnect) {
    if (auto set = connection.exec("SET default_transaction_read_only = on"); !set) return fail(std::move(set).error());
  }
  if (mode != PgReadOnlyStart::Off) {
    Result<std::optional<std::string>> shown = connection.query_text("SHOW default_transaction_read_only");
    if (!shown) return fail(std::move(shown).error());
    // A missing value counts as not "on", so the connection is refused unless the server confirms
    // the setting.
    if (shown->value_or("") != "on") {
      return fail(app_error_from_client(ClientError{ClientErrorKind::protocol, std::string(kStartupOptionNotApplied)}));
    }
  }
  // Runs before the caller's statements, so a setting named in both ends with the caller's value.
  if (auto stated = state_text_forms(connection); !stated) return stated;
  for (const std::string& statement : statements) {
    if (auto run = connection.exec(statement); !run) return fail(std::move(run).error());
  }
  return {};
}

Result<void> state_text_forms(PostgresConnection& connection) {
  // One round trip: the statements go as one simple-protocol text.
  std::string text;
  for (const std::string& statement : pg_text_form_statements()) text += statement + ";\n";
  if (auto run = connection.exec(text); !run) return fail(std::move(run).error());
  return {};
}

bool needs_read_only_fallback(const AppError& error) {
  // Searches for a part of the text, in the message or the detail, so words a server or pooler
  // puts around it don't hide the match.
  auto says = [&error](std::string_view text) {
    return error.message.find(text) != std::string::npos ||
           (error.detail && error.detail->find(text) != std::string::npos);
  };
  return says("unsupported startup parameter") || says(kStartupOptionNotApplied);
}

Result<std::shared_ptr<PgPool>> open_postgres_pool(const PgConnectOptions& options, std::vector<std::string> statements,
                                                   PgReadOnlyStart mode, PoolOptions pool_options) {
  // Shared by every connection of the pool: OIDs are the same database-wide.
  auto types = std::make_shared<PgTypeCatalog>();
  // Only the first connection's failed start-up check ends the open at once;
  // later connections retry like any other hook failure.
  auto opened = std::make_shared<std::atomic<bool>>(false);

  PoolHooks<PostgresConnection> hooks;
  hooks.connect = [options, types](
                      PoolHooks<PostgresConnection>::Deadline deadline) -> Result<std::unique_ptr<PostgresConnection>> {
    auto connection = PostgresConnection::connect(options, deadline);
    // The catalog is attached only to a connection that opened; a failed connect passes through as
    // its error.
    if (connection) (*connection)->set_type_catalog(types);
    return connection;
  };
  hooks.after_connect = [statements = std::move(statements), mode,
                         opened](PostgresConnection& connection) -> std::optional<HookFailure> {
    Result<void> prepared = set_read_only_session_postgres(connection, statements, mode);
    if (prepared) return std::nullopt;
    // Final only while the pool has not opened yet. In SetAfterConnect mode, or once opened is
    // true, the same failed check leaves the retry to the pool.
    const bool final = mode == PgReadOnlyStart::StartupOption && !opened->load() &&
                       prepared.error().message == kStartupOptionNotApplied;
    return HookFailure{std::move(prepared).error(), final};
  };
  hooks.is_alive = [](PostgresConnection& connection) { return connection.ping(); };

  auto pool = PgPool::open(std::move(pool_options), std::move(hooks));
  // The hook holds the same flag through its shared_ptr, so connections made after this call
  // returns see the change.
  if (pool) opened->store(true);
  return pool;
}

Result<PgOpenedPool> open_postgres_pool_for(const PgConnectOptions& options, const std::vector<std::string>& statements,
                                            bool read_only, PoolOptions pool_options) {
  if (!read_only) {
    auto pool = open_postgres_pool(options, statements, PgReadOnlyStart::Off, pool_options);
    if (!pool) return fail(std::move(pool).error());
    return PgOpenedPool{std::move(*pool), false};
  }
  // The setting goes on a copy, because the fallback below needs the options without it.
  PgConnectOptions startup = options;
  startup.startup_settings.emplace_back("default_transaction_read_only", "on");
  auto pool = open_postgres_pool(startup, statements, PgReadOnlyStart::StartupOption, pool_options);
  if (pool) return PgOpenedPool{std::move(*pool), true};
  // Other errors, such as a wrong password, are returned without a second open.
  if (!needs_read_only_fallback(pool.error())) return fail(std::move(pool).error());
  // A server or pooler that refuses or drops the start-up option: set the
  // default by statement on every new connection instead.
  auto fallback = open_postgres_pool(options, statements, PgReadOnlyStart::SetAfterConnect, pool_options);
  if (!fallback) return fail(std::move(fallback).error());
  // False tells how the pool became read-only, not that it is writable: its hook sets and checks
  // the default on each connection.
  return PgOpenedPool{std::move(*fallback), false};
}

}  // namespace pelmar
