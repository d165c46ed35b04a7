// The MCP server mode: `pelmar --mcp` serves the Model Context Protocol to one
// outside agent over standard input and output, JSON-RPC 2.0, one JSON text
// per line. Each tool call runs as a task of its own, everything else is
// answered as it is read; replies leave in the order their requests finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace pelmar {

class McpContext;
struct McpServices;

// Tool calls run at the same time; a call past them is refused at once, and
// the reading never waits for one.
inline constexpr std::size_t kMaxMcpRequestsInFlight = 64;
// What the calls still running at the end of the input get, once told to
// stop, before the server gives up on them (as the window's Cancel does).
inline constexpr std::chrono::seconds kMcpEndOfInputGrace{3};

// Serves `input` and `output` (file descriptors) until the input ends or
// stops being UTF-8; then tells the running calls to stop and waits for
// them up to `grace`. Answers false when some were still running then.
// Standard output failing only loses replies. Blocks the calling thread; the
// reading and the calls run on threads of their own.
// `stop_fd`, when not -1, ends the serving as the end of the input does once
// it becomes readable (the mode's SIGTERM).
bool run_mcp_server(McpContext& context, int input, int output, std::chrono::milliseconds grace = kMcpEndOfInputGrace,
                    int stop_fd = -1);

// The whole mode: the context for the data directory, then the server on
// standard input and output. SIGTERM and SIGHUP end it as the end of the
// input does, so a running statement stops on its server. Returns the exit
// status, 0.
int run_mcp_mode(const std::filesystem::path& data_dir, McpServices services);

}  // namespace pelmar
