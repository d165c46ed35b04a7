// The SQL Server session's server overview, activity and statistics, read
// one statement at a time through the session's own runner; reads that only
// add detail degrade instead of failing. This header keeps the pure pieces
// that decide what is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

struct ServerSetting;

// A row of sys.configurations as the overview shows it: listed when its
// value in use differs from a watched default or waits for RECONFIGURE;
// none otherwise.
std::optional<ServerSetting> mssql_setting_row(std::string_view name, std::string_view configured,
                                               std::string_view in_use);

// The table statistics read, over every user table or only the one bound
// as @P1.
std::string mssql_table_stats_sql(bool one_table);
std::string mssql_table_stats_fallback_sql(bool one_table);

}  // namespace pelmar
