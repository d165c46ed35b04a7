// Backups and restores through the engines' own client tools, as jobs:
// backup_tools (what the dialog can offer), backup_start (pg_dump,
// mysqldump or SQLite's VACUUM INTO into a file picked in the Save dialog),
// restore_start (psql, pg_restore + psql or mysql from a file picked in the
// Open dialog, behind the typed name and the production confirmation) and
// backup_script (SQL Server's BACKUP DATABASE, for a query tab).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

std::vector<CommandSpec> backup_commands();

// The typed name and, for a production connection, the explicit confirmation.
Result<void> check_restore_confirmation(const ConnectionConfig& config, std::string_view confirm_name,
                                        bool confirm_production);
std::string mssql_backup_script(std::string_view database);

}  // namespace pelmar
