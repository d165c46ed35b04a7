// The assistant's tool server: the agent program of a turn reaches the
// assistant's tools over MCP on HTTP at 127.0.0.1, told apart by the bearer
// token of its agent session. One server per application run, started by
// the first turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

struct AiState;

struct ToolServerReply {
  enum class Kind { reply, no_reply, unauthorized };
  Kind kind = Kind::reply;
  nlohmann::json body;
};

// One JSON-RPC message with the request's bearer token (empty when none). A
// batch (an array) is answered with one error, since its requests are not run.
ToolServerReply tool_server_request(AiState& ai, const std::string& token, const nlohmann::json& body);

// The HTTP limits of one request.
inline constexpr std::size_t kToolHeadBytes = 65'536;
inline constexpr std::uint64_t kToolBodyBytes = std::uint64_t{16} << 20;
// A connection that has not sent a whole request head this long after it
// opened, or after its last response, is closed unanswered.
inline constexpr std::chrono::milliseconds kToolHeadTime{10'000};
// A response the peer hasn't taken in whole this long after it began is
// abandoned with the connection.
inline constexpr std::chrono::milliseconds kToolWriteTime{30'000};

// Binds 127.0.0.1 on a port the system picks and serves every loopback
// connection on a thread of its own for the rest of the run; the URL
// "http://127.0.0.1:{port}/mcp", or the system's reason.
Result<std::string> start_tool_server(std::shared_ptr<AiState> ai, std::chrono::milliseconds head_time = kToolHeadTime,
                                      std::chrono::milliseconds write_time = kToolWriteTime);

}  // namespace pelmar
