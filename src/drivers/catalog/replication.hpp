// The replication readers of MySQL/MariaDB and SQL Server, run on a session
// whose read-only transaction the caller opened. Neither fails: a refused
// status statement becomes a note, a refused listing is passed over. The
// PostgreSQL reader, which fails as a whole, lives with its engine.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "drivers/mod/driver.hpp"

namespace pelmar {

struct ReplicationStatus;

ReplicationStatus mysql_replication_status(SqlSession& session);
ReplicationStatus mssql_replication_status(SqlSession& session);

// The present parts joined with " · "; none when no part is present.
std::optional<std::string> join_dot_parts(std::initializer_list<std::optional<std::string>> parts);

}  // namespace pelmar
