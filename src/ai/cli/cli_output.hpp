// The agent program's stream-JSON output turned into "ai:event" payloads
// (without the conversation and turn ids, which the emitter adds), and the
// usage and error texts of its result line.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

// One streamed model message.
struct StreamState {
  std::vector<nlohmann::json> blocks;              // by content-block index; null where not started
  std::map<std::size_t, std::string> tool_inputs;  // partial JSON input of tool-use blocks
  std::size_t base = 0;                            // block positions used by the run's earlier messages
  std::set<std::size_t> cut_inputs;                // tool-use blocks whose input outgrew the cap
};

// One agent run.
struct CliOutputState {
  std::optional<StreamState> stream;
  std::optional<nlohmann::json> result;  // the last result line
  std::size_t block_base = 0;
  bool init_seen = false;
};

std::vector<nlohmann::json> translate_cli_line(CliOutputState& state, const nlohmann::json& line);
// The block events of one streamed event, or the text of a streamed error.
Expected<std::vector<nlohmann::json>, std::string> translate_stream_event(StreamState& stream,
                                                                          const nlohmann::json& event);
bool mcp_server_connected(const nlohmann::json& servers);
std::optional<nlohmann::json> cli_usage(const nlohmann::json& result);
std::string cli_error_message(const nlohmann::json& result);

}  // namespace pelmar
