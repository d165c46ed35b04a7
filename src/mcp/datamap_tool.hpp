// The MCP "datamap" tool: read-only questions about a saved connection's
// data map for outside agents. A map is kept per connection while the
// catalog's model, the profile and the connection's map files stay as they
// were, and built afresh when one of them moved; a call that arrives while
// a build of the same connection runs waits for it and answers from the
// same map. People's text never reaches an outside agent.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

class McpContext;
struct HiddenColumns;
struct MapStore;
struct PolicyCache;

inline constexpr std::size_t kDatamapAnswerChars = 60000;

// What a map was built from, read before its build: a change made during
// the build moves one of them for the next call.
struct MapVersion {
  // The model KeptPolicyCaches handed out for the catalog as it was; none
  // where nothing is hidden, so no model is kept.
  std::shared_ptr<PolicyCache> catalog;
  std::uint64_t config = 0;  // config_fingerprint
  std::string store;         // map_store_stamp
  // Without a model: the catalog's fingerprint (read_policy_fingerprint)
  // and the snapshot it was read in; empty where none could be read, and
  // the map isn't kept.
  std::string catalog_print;
  std::string catalog_snapshot;
};

// The connection's map files as they are now: each one's name, size and
// time of its last write (every save replaces a file whole).
std::string map_store_stamp(const MapStore& store, const std::string& connection_id);

// The builds running now, one per connection id, and the last map built
// for each; shared by every call.
class DatamapBuilds {
 public:
  DatamapBuilds();
  ~DatamapBuilds();
  DatamapBuilds(const DatamapBuilds&) = delete;
  DatamapBuilds& operator=(const DatamapBuilds&) = delete;

  using Build = std::function<Result<std::shared_ptr<const DataMap>>()>;
  // The map kept for the id when it was built from `version`; else runs
  // `build` unless one for the id is running, then its outcome. A whole map
  // built is kept with its version.
  Result<std::shared_ptr<const DataMap>> shared_build(const std::string& connection_id, const MapVersion& version,
                                                      const Build& build);
  // The version of the map kept for the id; an empty one when none is kept.
  MapVersion kept_version(const std::string& connection_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

nlohmann::json datamap_tool_schema(const nlohmann::json& connection_property);
AppError unknown_map_action_error(std::string_view action);

struct DatamapAnswer {
  nlohmann::json value;
  std::vector<std::string> own_names;  // names the answer's SQL uses beside the map's
};

Result<DatamapAnswer> run_datamap_tool(const DataMap& view, const HiddenColumns& hidden, const MapStore& store,
                                       const ConnectionConfig& config, std::string_view action,
                                       const nlohmann::json& arguments);

Result<std::string> datamap_tool(McpContext& context, const nlohmann::json& arguments, const std::stop_token& stop);

}  // namespace pelmar
