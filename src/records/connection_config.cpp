/*
 * Maps each engine to a fixed display name.
 */
#include "records/connection_config.hpp"

namespace pelmar {

std::string_view engine_display_name(Engine engine) {
  switch (engine) {
    case Engine::mysql: return "MySQL";
    case Engine::postgres: return "PostgreSQL";
    case Engine::sqlite: return "SQLite";
    case Engine::redis: return "Redis";
    case Engine::mssql: return "SQL Server";
  }
  // Reached only when the value matches none of the enumerators above.
  return "this engine";
}

}  // namespace pelmar
