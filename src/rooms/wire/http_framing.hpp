// The small part of HTTP/1.1 the room endpoint and its client speak: heads
// read from bytes as they arrive, under fixed limits on lines, head size and
// header count, the rules of a head (header lookup, body length, status
// code), and the exact texts each side writes. No I/O here: the caller
// reads, feeds and applies its own time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/expected.hpp"

namespace pelmar {

inline constexpr std::size_t kWireLineLimit = 8192;  // with its line feed
inline constexpr std::size_t kWireHeadLimit = 32768;
inline constexpr std::size_t kWireHeaderLimit = 50;
inline constexpr std::size_t kWireBlankLinesSkipped = 2;

enum class WireError {
  closed,
  line_too_long,
  head_too_large,
  too_many_headers,
  malformed,
  transfer_encoding,
  duplicate_length,
  bad_length,
  too_large,
  io,
};

struct HttpHead {
  std::string first_line;                                    // trailing white space removed
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, trimmed values, as received
};

// Reads one head after another from the bytes of a connection.
class HeadReader {
 public:
  enum class Step { more, head };
  // Takes bytes from the front of `input` until a head is complete (Step::head,
  // the rest of `input` left for the body) or the bytes run out (Step::more).
  Expected<Step, WireError> take(std::string_view& input);
  // The connection ended: nothing when no line of a head had begun (skipped
  // blank lines aside), else Closed.
  std::optional<WireError> end_of_input() const;
  // The head just completed; the reader is ready for the next one.
  HttpHead take_head();

 private:
  Expected<Step, WireError> take_line(std::string_view line);

  std::string line_;
  HttpHead head_;
  bool in_headers_ = false;
  std::size_t blank_lines_ = 0;
  std::size_t head_bytes_ = 0;
};

std::optional<std::string_view> find_header(const HttpHead& head, std::string_view name);
// The length a head announces, at most `limit`; 0 without content-length.
Expected<std::uint64_t, WireError> body_length(const HttpHead& head, std::uint64_t limit);
std::optional<std::uint16_t> status_code(std::string_view status_line);

struct RequestLine {
  std::string method;  // upper-cased
  std::string path;    // before any "?"
};
RequestLine split_request_line(std::string_view first_line);

// The client's texts: the hello, head and body together; a room request's head.
std::string hello_request_text(std::string_view address, std::string_view body);
std::string room_request_head(std::string_view signature, std::uint64_t seq, std::size_t body_size);

// The endpoint's reply, head and body; `proof` empty for an unsigned one.
std::string room_reply_text(int status, std::string_view proof, bool close, std::string_view body);

}  // namespace pelmar
