// The connections a user adds to a chat for comparison: checked and taken
// live at the turn start, in the request's order; and the block that names
// them to the agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

class LiveConnection;
struct PolicyCache;

inline constexpr std::size_t kMaxAddedConnections = 3;

struct AddedConnection {
  ConnectionConfig config;  // the copy read for this turn
  std::shared_ptr<LiveConnection> live;
  std::shared_ptr<PolicyCache> cache;  // the model kept for this connection, or the turn's own
};

struct AddedConnectionSummary {
  std::string id;
  std::string name;
  bool is_production = false;
  bool read_only = false;
  Engine engine = Engine::postgres;
  bool operator==(const AddedConnectionSummary&) const = default;
};

// The saved connections, read under the connections file lock.
using SavedConnectionsRead = std::function<Result<std::vector<ConnectionConfig>>()>;
// The window's live connection for "{owner}:{id}", or null.
using LiveConnectionLookup = std::function<std::shared_ptr<LiveConnection>(const std::string& owner_key)>;

Result<std::vector<AddedConnection>> resolve_added_connections(const std::vector<std::string>& ids,
                                                               const ConnectionConfig& chat,
                                                               std::string_view owner_label,
                                                               const SavedConnectionsRead& saved,
                                                               const LiveConnectionLookup& live);

std::vector<AddedConnectionSummary> summarize_added_connections(const std::vector<AddedConnection>& added);

// Whether the assistant may work on this connection at all.
Result<void> check_assistant_access(const ConnectionConfig& config);

// None when nothing was added.
std::optional<std::string> added_connections_text(const ConnectionConfig& chat,
                                                  const std::vector<ConnectionConfig>& added);

}  // namespace pelmar
