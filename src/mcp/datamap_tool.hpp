// The MCP "datamap" tool: read-only questions about a saved connection's
// data map for outside agents. Every call builds the map afresh; a call
// that arrives while a build of the same connection runs waits for it and
// answers from the same map. People's text never reaches an outside agent.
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

inline constexpr std::size_t kDatamapAnswerChars = 60000;

// The builds running now, one per connection id; shared by every call.
class DatamapBuilds {
 public:
  DatamapBuilds();
  ~DatamapBuilds();
  DatamapBuilds(const DatamapBuilds&) = delete;
  DatamapBuilds& operator=(const DatamapBuilds&) = delete;

  using Build = std::function<Result<std::shared_ptr<const DataMap>>()>;
  // Runs `build` unless one for the id is running; then its outcome.
  Result<std::shared_ptr<const DataMap>> shared_build(const std::string& connection_id, const Build& build);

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
