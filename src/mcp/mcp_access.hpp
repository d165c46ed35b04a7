// What an outside agent may do on a saved connection: its MCP access level,
// lowered to read by the read-only flag, the production-writes switch and
// the explicit allow_writes of the call. Pure functions of the saved record
// and the request; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

struct StatementAnalysis;

// A read-only connection stored at write or above counts as read.
McpAccess effective_mcp_access(const ConnectionConfig& config);
// "read", "write", "delete", "full" (and "off").
std::string_view mcp_access_name(McpAccess access);
// Level write or above, and production only with the switch on.
bool mcp_writes_allowed(const ConnectionConfig& config);

// The statement class the text may run as: 0 read, 1 write, 2 delete, 3
// schema/DDL; or the refusal (kind queryError).
Result<int> check_mcp_statement(const ConnectionConfig& config, std::string_view sql, bool allow_writes);

// The check of one text on one connection as the call's audit made it, with
// allow_writes, so the tool that runs the text need not analyse it again.
struct McpStatementCheck {
  Result<int> with_writes = 0;
  std::string reason;  // what makes it a construct with outside effects; empty for none
  // The text's analysis the check was made of, for the call's later gates.
  std::shared_ptr<const StatementAnalysis> analysis;
};
McpStatementCheck check_mcp_statement_once(const ConnectionConfig& config, std::string_view sql);
// check_mcp_statement's answer for the text the check was made of.
Result<int> mcp_statement_verdict(const McpStatementCheck& check, bool allow_writes);

// Whether the admitted command changes data, or the refusal.
Result<bool> check_redis_command_access(const ConnectionConfig& config, const std::vector<std::string>& arguments,
                                        bool allow_writes);

}  // namespace pelmar
