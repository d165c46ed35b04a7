#include "drivers/sqlite/sqlite_connect.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "drivers/sqlite/sqlite_connection.hpp"
#include "drivers/sqlite/sqlite_driver.hpp"
#include "drivers/sqlite/sqlite_read_only.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kMemoryDatabase = ":memory:";

PoolOptions sqlite_pool_options() {
  using namespace std::chrono_literals;
  return PoolOptions{.max_connections = 4,
                     .acquire_timeout = 8000ms,
                     .max_lifetime = 1800s,
                     .idle_timeout = 600s,
                     .test_before_acquire = true};
}

// The path as written: SQLite would read a name beginning with "file:" as a
// URI, so such a relative name is made explicit.
std::string literal_path(const std::string& path) { return path.starts_with("file:") ? "./" + path : path; }

SqliteOpenOptions open_options(const ConnectParams& params) {
  if (params.database == kMemoryDatabase) return sqlite_memory_options();
  return sqlite_file_options(literal_path(params.database), params.read_only);
}

std::optional<HookFailure> read_only_hook(SqliteConnection& connection) {
  Result<void> switched = set_read_only_session_sqlite(connection);
  if (switched) return std::nullopt;
  return HookFailure{std::move(switched).error()};
}

}  // namespace

Result<std::unique_ptr<SqlDriver>> connect_sqlite(const ConnectParams& params) {
  std::shared_ptr<ReadOnlyFlag> flag = new_read_only_flag(params.read_only);
  PoolHooks<SqliteConnection> hooks;
  hooks.connect = [options = open_options(params), flag](PoolHooks<SqliteConnection>::Deadline) {
    return SqliteConnection::open(options, flag);
  };
  if (params.read_only) hooks.after_connect = read_only_hook;
  // A connection still inside a transaction is not handed out again.
  hooks.is_alive = [](SqliteConnection& connection) { return connection.in_autocommit(); };

  Result<std::shared_ptr<SqlitePool>> pool = SqlitePool::open(sqlite_pool_options(), std::move(hooks));
  if (!pool) return fail(std::move(pool).error());
  return std::unique_ptr<SqlDriver>(std::make_unique<SqliteDriver>(std::move(*pool), std::move(flag)));
}

}  // namespace pelmar
