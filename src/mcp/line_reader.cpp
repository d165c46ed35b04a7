/*
 * Cuts a stream of bytes into lines and drops a line over the cap while it is still arriving. The
 * caller feeds a chunk and then calls next until it gives nothing, because that is where an
 * overlong line is noticed and its bytes released.
 */
#include "mcp/line_reader.hpp"

#include <utility>

#include "text/text.hpp"

namespace pelmar {

void McpLineReader::feed(std::string_view bytes) {
  if (ended_) return;
  if (discarding_) {
    const std::size_t line_end = bytes.find('\n');
    if (line_end == std::string_view::npos) return;
    // The overlong line ends here; what follows starts fresh, after the report.
    discarding_ = false;
    // Makes next report the overlong line before the lines that followed it.
    overlong_ended_ = true;
    bytes.remove_prefix(line_end + 1);
  }
  pending_.append(bytes);
}

std::optional<McpLineEvent> McpLineReader::next() {
  if (ended_) return std::nullopt;
  if (overlong_ended_) {
    overlong_ended_ = false;
    return McpLineEvent{McpOverlongLine{}};
  }
  if (discarding_) {
    if (!finished_) return std::nullopt;
    ended_ = true;
    return McpLineEvent{McpOverlongLine{}};
  }
  const std::size_t line_end = pending_.find('\n', scanned_);
  if (line_end == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() > max_line_bytes_) {
      pending_.clear();
      scanned_ = 0;
      discarding_ = true;
      // Now discarding: gives nothing yet, or the overlong report if the input has finished.
      return next();
    }
    if (!finished_) return std::nullopt;
    ended_ = true;
    if (pending_.empty()) return std::nullopt;
    if (!is_valid_utf8(pending_)) return McpLineEvent{McpInvalidInput{}};
    return McpLineEvent{std::move(pending_)};
  }
  // A line whose end arrived before its length was checked.
  if (line_end > max_line_bytes_) {
    pending_.erase(0, line_end + 1);
    scanned_ = 0;
    return McpLineEvent{McpOverlongLine{}};
  }
  std::string line = pending_.substr(0, line_end);
  pending_.erase(0, line_end + 1);
  scanned_ = 0;
  if (line.ends_with('\r')) line.pop_back();
  if (!is_valid_utf8(line)) {
    ended_ = true;
    return McpLineEvent{McpInvalidInput{}};
  }
  return McpLineEvent{std::move(line)};
}

}  // namespace pelmar
