// The MCP server's input framing, without I/O: bytes in, one JSON-RPC line
// out at a time. A line longer than the cap is not kept: its bytes are
// dropped as they arrive and the line is reported as overlong once its end
// is seen, so a client that sends too much costs no more than the cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelmar {

// 16 MiB: far above any request an agent sends (an SQL text, a command line).
inline constexpr std::size_t kMaxMcpLineBytes = std::size_t{16} << 20;

struct McpOverlongLine {};
// Bytes that are not UTF-8: the input is treated as ended there.
struct McpInvalidInput {};
using McpLineEvent = std::variant<std::string, McpOverlongLine, McpInvalidInput>;

class McpLineReader {
 public:
  explicit McpLineReader(std::size_t max_line_bytes = kMaxMcpLineBytes) : max_line_bytes_(max_line_bytes) {}

  // Takes more input; the bytes are copied.
  void feed(std::string_view bytes);
  // The input ended: a last line without a line feed is then complete.
  void finish() { finished_ = true; }
  // The next complete line, without its line feed and one carriage return
  // before it; nothing until more input is fed (or after the end).
  std::optional<McpLineEvent> next();

 private:
  std::size_t max_line_bytes_;
  std::string pending_;          // bytes not yet cut into lines
  std::size_t scanned_ = 0;      // bytes of pending_ known to hold no line feed
  bool discarding_ = false;      // inside an overlong line: its bytes are dropped
  bool overlong_ended_ = false;  // an overlong line ended and is not reported yet
  bool finished_ = false;
  bool ended_ = false;
};

}  // namespace pelmar
