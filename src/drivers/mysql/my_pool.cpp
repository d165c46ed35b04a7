/*
 * Prepares the connections of a pool: it turns connect parameters into client options and installs
 * hooks that connect, set up and ping. The setup hook makes a new session read-only, checks that,
 * and then applies the time limits in the server's dialect. It is left out when there is nothing
 * to set.
 */
#include "drivers/mysql/my_pool.hpp"

#include <fmt/format.h>

#include <utility>

#include "text/text.hpp"

namespace pelmar {

namespace {

// Zero means no limit here, the same as an absent value.
bool limit_set(const std::optional<std::uint64_t>& limit) { return limit.value_or(0) != 0; }

}  // namespace

std::vector<std::string> mysql_session_limit_statements(const SessionDefaults& defaults, bool is_maria_db) {
  std::vector<std::string> statements;
  if (limit_set(defaults.statement_timeout_ms)) {
    const std::uint64_t ms = *defaults.statement_timeout_ms;
    // The remainder is padded to three digits because it is a decimal fraction: 1050 ms gives
    // 1.050, where an unpadded 1.50 would mean 1500 ms.
    statements.push_back(is_maria_db ? fmt::format("SET SESSION max_statement_time = {}.{:03}", ms / 1000, ms % 1000)
                                     : fmt::format("SET SESSION max_execution_time = {}", ms));
  }
  if (limit_set(defaults.lock_timeout_ms)) {
    // Rounded up so that a short limit never becomes 0: 1 ms gives 1 second and 1001 ms gives 2.
    const std::uint64_t seconds = std::max<std::uint64_t>((*defaults.lock_timeout_ms + 999) / 1000, 1);
    statements.push_back(fmt::format("SET SESSION innodb_lock_wait_timeout = {}", seconds));
    // InnoDB's own limit covers waits for row locks, this one waits for metadata locks, such as
    // those of an ALTER TABLE.
    statements.push_back(fmt::format("SET SESSION lock_wait_timeout = {}", seconds));
  }
  return statements;
}

bool is_maria_db_version(std::string_view version) {
  return ascii_lowered(version).find("mariadb") != std::string::npos;
}

MyConnectOptions mysql_connect_options(const ConnectParams& params) {
  MyConnectOptions options;
  options.host = params.host.empty() ? "127.0.0.1" : params.host;
  options.port = params.port == 0 ? 3306 : params.port;
  options.user = params.user_name;
  options.database = params.database;
  options.password = params.password;
  options.tls = params.tls;
  return options;
}

Result<void> set_read_only_session_mysql(MysqlConnection& connection, bool read_only, const SessionDefaults& defaults) {
  if (read_only) {
    if (auto set = connection.exec("SET SESSION TRANSACTION READ ONLY"); !set) return set;
    // A SET that succeeds isn't taken as proof. The setting is read back, and anything but "on", a
    // missing value included, fails the connection.
    auto shown = connection.session_read_only();
    if (!shown) return fail(std::move(shown).error());
    if (shown->value_or("") != "on") {
      return fail(app_error_from_client(ClientError{ClientErrorKind::protocol, std::string(kSessionNotReadOnly)}));
    }
  }
  // The version is asked for only when a limit needs the dialect, which spares other connections
  // the query.
  if (!limit_set(defaults.statement_timeout_ms) && !limit_set(defaults.lock_timeout_ms)) return {};
  auto version = connection.query_text("SELECT VERSION()");
  if (!version) return fail(std::move(version).error());
  const bool is_maria_db = is_maria_db_version(version->value_or(""));
  for (const std::string& statement : mysql_session_limit_statements(defaults, is_maria_db)) {
    if (auto run = connection.exec(statement); !run) return run;
  }
  return {};
}

Result<std::shared_ptr<MyPool>> open_mysql_pool(const MyConnectOptions& options, bool read_only,
                                                const SessionDefaults& defaults, PoolOptions pool_options) {
  PoolHooks<MysqlConnection> hooks;
  // The options are captured by copy, since the pool connects again long after this function has
  // returned.
  hooks.connect = [options](PoolHooks<MysqlConnection>::Deadline deadline) {
    return MysqlConnection::connect(options, deadline);
  };
  if (read_only || limit_set(defaults.statement_timeout_ms) || limit_set(defaults.lock_timeout_ms)) {
    hooks.after_connect = [read_only, defaults](MysqlConnection& connection) -> std::optional<HookFailure> {
      Result<void> prepared = set_read_only_session_mysql(connection, read_only, defaults);
      if (prepared) return std::nullopt;
      return HookFailure{std::move(prepared).error(), false};
    };
  }
  hooks.is_alive = [](MysqlConnection& connection) { return connection.ping(); };
  return MyPool::open(std::move(pool_options), std::move(hooks));
}

}  // namespace pelmar
