// Connection parameters of the test servers started by tests/services/run_with_services.sh, from
// their PELMAR_* environment variables.
#pragma once

#include <string>

#include "drivers/mod/connect_params.hpp"

namespace pelmar::test {

// The test PostgreSQL (Engine::postgres) or MariaDB (Engine::mysql, TLS preferred) as its
// administrator, on `database` ("" for none).
ConnectParams service_connect_params(Engine engine, std::string database = "");

}  // namespace pelmar::test
