// The MCP server mode: `pelmar --mcp` serves the Model Context Protocol to one
// outside agent over standard input and output, JSON-RPC 2.0, one JSON text
// per line. Each request runs as a task of its own; replies leave in the
// order their requests finish.
#pragma once

#include <cstddef>
#include <filesystem>

namespace pelmar {

class McpContext;
struct McpServices;

// Requests handled at the same time; the reading pauses while this many are
// unanswered, so a burst of requests queues in the pipe, not in memory.
inline constexpr std::size_t kMaxMcpRequestsInFlight = 64;

// Serves `input` and `output` (file descriptors) until the input ends or
// stops being UTF-8, then waits for the running requests' replies. Standard
// output failing only loses replies. Runs on the calling thread.
void run_mcp_server(McpContext& context, int input, int output);

// The whole mode: the context for the data directory, then the server on
// standard input and output. Returns the exit status, 0.
int run_mcp_mode(const std::filesystem::path& data_dir, McpServices services);

}  // namespace pelmar
