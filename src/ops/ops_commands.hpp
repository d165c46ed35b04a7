// The commands of the server views: overview with replication, sessions,
// top queries, table statistics, index fixes and measured plans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

enum class Engine;
struct TableInfo;

std::vector<CommandSpec> ops_commands();

// The limit of ops_top_queries: 50 when none, then raised to 1 and cut to 100.
std::uint64_t top_queries_limit(std::optional<std::uint64_t> limit);

// The name the engine's table_stats resolves: PostgreSQL and SQL Server a
// quoted, qualified name; MySQL and SQLite the bare name.
std::string table_stats_target(const TableInfo& table, Engine engine);

}  // namespace pelmar
