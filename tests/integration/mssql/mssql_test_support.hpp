// The scripted TDS test server as the SQL Server tests reach it, and the
// requests it logged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/mod/connect_params.hpp"
#include "drivers/mssql/mssql_config.hpp"
#include "support/service_params.hpp"

namespace pelmar::test {

MssqlClientConfig tds_config();
// The requests logged since the test began whose "sql" matches exactly.
std::vector<nlohmann::json> logged_requests(const std::string& sql);
// The logged entries of one kind ("login", "attention", ...).
std::vector<nlohmann::json> logged_of_kind(const std::string& kind);

}  // namespace pelmar::test
