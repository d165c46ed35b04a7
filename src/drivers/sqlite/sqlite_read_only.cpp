#include "drivers/sqlite/sqlite_read_only.hpp"

#include <utility>

#include "drivers/mod/db_errors.hpp"
#include "gate/readonly/read_only_guard.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kReadQueryOnly = "PRAGMA query_only";
constexpr std::string_view kQueryOnlyOn = "PRAGMA query_only = ON";
constexpr std::string_view kQueryOnlyOff = "PRAGMA query_only = OFF";

// Anything but the integer 1 counts as off.
Result<bool> query_only_is_on(SqliteConnection& connection) {
  Result<std::optional<std::int64_t>> value = connection.query_i64(kReadQueryOnly);
  if (!value) return fail(std::move(value).error());
  return *value == 1;
}

}  // namespace

Result<void> set_read_only_session_sqlite(SqliteConnection& connection) {
  if (auto switched = connection.execute(kQueryOnlyOn); !switched) return switched;
  Result<bool> on = query_only_is_on(connection);
  if (!on) return fail(std::move(on).error());
  if (!*on) {
    return fail(app_error_from_client(
        ClientError{.kind = ClientErrorKind::protocol, .text = std::string(kQueryOnlyDidNotStick)}));
  }
  return {};
}

Result<void> sqlite_enforce_read_only(SqliteConnection& connection, const ReadOnlyFlag& flag, bool& query_only_off) {
  if (flag.read_only.load()) {
    // Reading first costs one statement when the mode is already on, the usual case for a
    // read-only session.
    Result<bool> on = query_only_is_on(connection);
    if (!on) return fail(std::move(on).error());
    if (*on) return {};
    if (auto switched = connection.execute(kQueryOnlyOn); !switched) return switched;
    // Cleared before the second read, so a later return to writable sends OFF even if that read
    // fails.
    query_only_off = false;
    on = query_only_is_on(connection);
    if (!on) return fail(std::move(on).error());
    if (*on) return {};
    return fail(AppError::query(std::string(kSessionNotReadOnly)));
  }
  if (flag.ever_read_only.load() && !query_only_off) {
    if (auto switched = connection.execute(kQueryOnlyOff); !switched) return switched;
    query_only_off = true;
  }
  return {};
}

Result<PooledSqlite> sqlite_writable_connection(SqlitePool& pool, const ReadOnlyFlag& flag) {
  if (flag.read_only.load()) return fail(read_only_refusal());
  Result<PooledSqlite> connection = pool.acquire();
  if (!connection) return fail(std::move(connection).error());
  if (flag.ever_read_only.load()) {
    if (auto switched = (*connection)->execute(kQueryOnlyOff); !switched) return fail(std::move(switched).error());
  }
  return connection;
}

}  // namespace pelmar
