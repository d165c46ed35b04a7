// How a read-only SQLite connection stays read-only: SQLite has no session
// setting a client asks for at login, so every pooled connection of a
// read-only profile switches `query_only` on and proves it; each session
// brings its connection in line with the live connection's current mode
// before every text; and the driver's own writes are refused up front.
// (The connection's authorizer, sqlite_connection.hpp, refuses what
// query_only leaves open.)
#pragma once

#include <memory>
#include <string_view>

#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_connection.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kQueryOnlyDidNotStick = "pelmar: query_only did not stick";
inline constexpr std::string_view kSessionNotReadOnly =
    "This connection is read-only, but the server reports this session is not (it is inside a read-write "
    "transaction). Nothing more runs on it until you ROLLBACK.";

// The after-connect hook of a read-only profile: "PRAGMA query_only = ON",
// then "PRAGMA query_only" must read 1.
Result<void> set_read_only_session_sqlite(SqliteConnection& connection);

// Brings one session's connection in line with the live connection's mode.
// `query_only_off` is the session's memory that this function switched
// query_only off and has not switched it on since.
Result<void> sqlite_enforce_read_only(SqliteConnection& connection, const ReadOnlyFlag& flag, bool& query_only_off);

// A pooled connection for a write of the driver itself: refused while
// read-only (no connection is taken); switched writable first when the
// connection was ever read-only.
Result<PooledSqlite> sqlite_writable_connection(SqlitePool& pool, const ReadOnlyFlag& flag);

}  // namespace pelmar
