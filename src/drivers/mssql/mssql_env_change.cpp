/*
 * Words one MssqlEnvChange as a single line of text; its kind decides which fields are read: the
 * old and new values, the routing address, or none for the transaction kinds.
 */
#include "drivers/mssql/mssql_env_change.hpp"

#include <fmt/format.h>

namespace pelmar {

std::string env_change_text(const MssqlEnvChange& change) {
  switch (change.kind) {
    case MssqlEnvChangeKind::database:
      return fmt::format("Database change from '{}' to '{}'", change.old_value, change.new_value);
    case MssqlEnvChangeKind::packet_size:
      return fmt::format("Packet size change from '{}' to '{}'", change.old_value, change.new_value);
    case MssqlEnvChangeKind::collation:
      // An empty old value means there was none, so the "from" part is dropped here, while the two
      // texts above would show it as ''.
      if (change.old_value.empty()) return fmt::format("SQL collation changed to {}", change.new_value);
      return fmt::format("SQL collation change from {} to {}", change.old_value, change.new_value);
    case MssqlEnvChangeKind::transaction_begun: return "Begin transaction";
    case MssqlEnvChangeKind::transaction_committed: return "Commit transaction";
    case MssqlEnvChangeKind::transaction_rolled_back: return "Rollback transaction";
    case MssqlEnvChangeKind::transaction_defected: return "Defect transaction";
    case MssqlEnvChangeKind::routing:
      return fmt::format("Server requested routing to a new address: {}:{}", change.routing_host, change.routing_port);
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

}  // namespace pelmar
