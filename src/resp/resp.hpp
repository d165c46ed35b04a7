// The Redis serialization protocol (RESP2 and RESP3), without I/O: a parser
// fed bytes as they arrive that hands out complete replies, and the encoder
// of commands. The socket loop lives with the Redis engine; tests and fuzz
// targets feed bytes directly.
//
// Replies come from outside: every malformed byte sequence and every reply
// beyond RespLimits is a protocol error, never an assert, and the parser
// keeps only bounded state while it waits for more bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"

namespace pelmar {

enum class RespKind : std::uint8_t {
  simple_string,  // +
  error,          // -
  integer,        // :
  bulk_string,    // $
  nil,            // $-1, *-1, _
  array,          // *
  map,            // %  (elements: key, value, key, value ...)
  set,            // ~
  push,           // >
  double_number,  // ,
  boolean,        // #
  verbatim,       // =  (text without its format tag)
  big_number,     // (  (text: the digits)
  bulk_error,     // !
};

struct RespValue {
  RespKind kind = RespKind::nil;
  std::string text;  // strings, errors, verbatim and big-number text
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<RespValue> elements;  // aggregates

  bool is_error() const { return kind == RespKind::error || kind == RespKind::bulk_error; }
  bool is_aggregate() const {
    return kind == RespKind::array || kind == RespKind::map || kind == RespKind::set || kind == RespKind::push;
  }
};

// Bounds on one reply. The defaults follow the server's own bulk limit and
// keep a hostile reply from pinning unbounded memory or nesting.
struct RespLimits {
  std::size_t max_bulk_bytes = std::size_t{512} * 1024 * 1024;
  std::size_t max_elements = 4'000'000;  // all aggregate elements of one reply
  std::size_t max_depth = 64;
  std::size_t max_line_bytes = 64 * 1024;  // a header or simple line without its CRLF
};

// Not thread-safe; one parser per connection.
class RespParser {
 public:
  explicit RespParser(RespLimits limits = {});

  void feed(std::string_view bytes);
  // The next complete reply; none while more bytes are needed; the protocol
  // error once the bytes can't be a reply. A failed parser stays failed.
  Expected<std::optional<RespValue>, std::string> next();
  // Bytes received and not yet handed out as part of a reply.
  std::size_t pending_bytes() const { return buffer_.size() - offset_; }
  bool mid_reply() const { return !stack_.empty() || pending_bytes() > 0; }

 private:
  struct Frame {
    RespValue value;
    std::size_t expected = 0;
    bool attribute = false;  // the attributes, then the value they describe
  };
  enum class Step { value, need_more, failed };

  Step read_value(RespValue& out, bool& opened_aggregate);
  Step fail(std::string message);
  void compact();

  RespLimits limits_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::vector<Frame> stack_;
  std::size_t elements_ = 0;  // of the reply being read
  std::optional<std::string> failure_;
};

// A command as a RESP array of bulk strings.
std::string encode_command(const std::vector<std::string>& arguments);
void append_command(std::string& out, const std::vector<std::string>& arguments);

// A readable rendering for logs and for values JSON can't carry as they are:
// int(5), nil, big(123), "text", [a, b], ...
std::string describe_resp(const RespValue& value);

}  // namespace pelmar
