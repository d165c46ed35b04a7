// Connection parameters of the test servers started by tests/services/run_with_services.sh, from
// their PELMAR_* environment variables.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "drivers/mod/connect_params.hpp"

namespace pelmar::test {

// The test PostgreSQL (Engine::postgres) or MariaDB (Engine::mysql, TLS preferred) as its
// administrator, on `database` ("" for none).
ConnectParams service_connect_params(Engine engine, std::string database = "");

// The scripted TDS test server (SQL Server).
ConnectParams tds_params();

// Every request the TDS test server logged (PELMAR_TDS_REQUESTS), in order, one object each, but those of
// connections that other test processes logged in with.
std::vector<nlohmann::json> tds_logged_requests();

}  // namespace pelmar::test
