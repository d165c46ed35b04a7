// What a call's audit learnt before the call ran, handed on to the tool so
// that a call loads its connection and checks its statement once.
#pragma once

#include <optional>
#include <string>

#include "mcp/mcp_access.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

struct McpCallFacts {
  std::optional<ConnectionConfig> connection;  // as loaded for connection_name
  std::string connection_name;
  std::optional<std::string> checked_sql;  // the text `check` was made of, on `connection`
  McpStatementCheck check;
};

}  // namespace pelmar
