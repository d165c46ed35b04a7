/*
 * Parses RESP replies incrementally from a buffer that feed() appends to and next() consumes.
 * read_value() takes one scalar, string or aggregate header at a time; open aggregates wait on an
 * explicit stack, so nesting uses no recursion and a reply can be resumed when more bytes arrive.
 * next() puts finished values into their parents until a top-level reply is complete. The first
 * protocol error is stored, discards all buffered state and is returned by every later call.
 */
#include <algorithm>
#include <charconv>
#include <utility>

#include "resp/resp.hpp"

namespace pelmar {
namespace {

// Erasing moves all bytes behind the gap, so it waits until this many are consumed rather than
// running after each small reply.
constexpr std::size_t kCompactAfter = 64 * 1024;
// A header claims its count before any element has arrived, so no more than this is reserved on
// its word; longer aggregates grow as elements come in.
constexpr std::size_t kReserveCap = 1024;

// The end check refuses trailing characters such as 12x, and a value beyond 64 bits comes back as
// an error.
bool parse_int64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Only checks the form, since the digits may exceed any integer type. A sign alone fails, as
// nothing is left after it.
bool is_big_number(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every byte a reply may open with; anything else fails before a whole line
// is waited for, so a peer that isn't Redis is found out by its first byte.
bool is_reply_type(char type) {
  constexpr std::string_view kTypes = "+-:$*%~>,#=(!_|";
  return kTypes.find(type) != std::string_view::npos;
}

bool is_blob_kind(char type) { return type == '$' || type == '!' || type == '='; }
bool is_aggregate_kind(char type) { return type == '*' || type == '%' || type == '~' || type == '>' || type == '|'; }

// An attribute header also lands on array, but that kind is never handed out: next() replaces the
// frame with the value it describes.
RespKind aggregate_kind(char type) {
  switch (type) {
    case '%': return RespKind::map;
    case '~': return RespKind::set;
    case '>': return RespKind::push;
    default: return RespKind::array;
  }
}

}  // namespace

RespParser::RespParser(RespLimits limits) : limits_(limits) {}

void RespParser::feed(std::string_view bytes) {
  // Bytes after a failure are dropped, so the buffer of a failed parser can't grow.
  if (failure_) return;
  buffer_.append(bytes);
}

// Clearing the buffer leaves views into it dangling, so read_value returns at once after calling
// this.
RespParser::Step RespParser::fail(std::string message) {
  failure_ = std::move(message);
  stack_.clear();
  buffer_.clear();
  offset_ = 0;
  return Step::failed;
}

void RespParser::compact() {
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > kCompactAfter) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

// Reads one value or the header of an aggregate at offset_, consuming its
// bytes only when it is complete.
RespParser::Step RespParser::read_value(RespValue& out, bool& opened_aggregate) {
  opened_aggregate = false;
  const std::string_view rest = std::string_view(buffer_).substr(offset_);
  if (rest.empty()) return Step::need_more;
  if (!is_reply_type(rest[0])) return fail("Redis protocol error: unknown reply type");
  // The type byte, the line and its CRLF.
  const std::size_t longest = limits_.max_line_bytes + 3;
  // Looks no further than the longest permitted line, so a missing line feed is refused instead of
  // waited for indefinitely. With the default limit of 65536 that is 65539 bytes.
  const std::size_t line_feed = rest.substr(0, std::min(rest.size(), longest)).find('\n');
  if (line_feed == std::string_view::npos) {
    if (rest.size() >= longest) return fail("Redis protocol error: a reply line is too long");
    return Step::need_more;
  }
  if (line_feed == 0 || rest[line_feed - 1] != '\r') return fail("Redis protocol error: a line doesn't end in CRLF");
  const char type = rest[0];
  // The line feed is at index 2 or later here, as the type byte is never a CR, so the subtraction
  // can't wrap. For +OK\r\n it is at 4, which gives the two bytes OK.
  const std::string_view line = rest.substr(1, line_feed - 2);
  if (line.find('\r') != std::string_view::npos) return fail("Redis protocol error: a line holds a CR");
  std::size_t consumed = line_feed + 1;

  out = RespValue{};
  if (is_blob_kind(type)) {
    std::int64_t length = 0;
    if (!parse_int64(line, length) || length < -1) return fail("Redis protocol error: bad length");
    if (length == -1) {
      if (type != '$') return fail("Redis protocol error: bad length");
      out.kind = RespKind::nil;
    } else {
      // Tested before waiting for the payload, so an oversized string fails on its header alone.
      if (static_cast<std::uint64_t>(length) > limits_.max_bulk_bytes) {
        return fail("Redis protocol error: a reply string is larger than the limit of " +
                    std::to_string(limits_.max_bulk_bytes) + " bytes");
      }
      const auto size = static_cast<std::size_t>(length);
      // Nothing has been consumed yet, so the header is parsed again on the next call. $5\r\nhel
      // has 3 bytes after the header and needs 7.
      if (rest.size() - consumed < size + 2) return Step::need_more;
      if (rest[consumed + size] != '\r' || rest[consumed + size + 1] != '\n') {
        return fail("Redis protocol error: a string doesn't end in CRLF");
      }
      std::string_view payload = rest.substr(consumed, size);
      consumed += size + 2;
      if (type == '$') {
        out.kind = RespKind::bulk_string;
      } else if (type == '!') {
        out.kind = RespKind::bulk_error;
      } else {
        // The text follows a three-byte format tag and a colon: txt:hello gives hello.
        if (payload.size() < 4 || payload[3] != ':') return fail("Redis protocol error: bad verbatim string");
        payload.remove_prefix(4);
        out.kind = RespKind::verbatim;
      }
      out.text.assign(payload);
    }
  } else if (is_aggregate_kind(type)) {
    std::int64_t count = 0;
    if (!parse_int64(line, count) || count < -1) return fail("Redis protocol error: bad length");
    if (count == -1) {
      if (type != '*') return fail("Redis protocol error: bad length");
      out.kind = RespKind::nil;
    } else {
      const std::uint64_t width = (type == '%' || type == '|') ? 2 : 1;
      // Map entries count as two elements, and an attribute adds the value it describes: %2
      // expects 4 and |1 expects 3. Even the largest int64 count fits in 64 unsigned bits after
      // this.
      const std::uint64_t children = static_cast<std::uint64_t>(count) * width + (type == '|' ? 1 : 0);
      // The first test stops a huge count before it could wrap the sum in the second.
      if (children > limits_.max_elements || elements_ + children > limits_.max_elements) {
        return fail("Redis protocol error: a reply has more than " + std::to_string(limits_.max_elements) +
                    " elements");
      }
      out.kind = aggregate_kind(type);
      // An empty aggregate is already complete. A frame expecting nothing would swallow the value
      // that follows it.
      if (children > 0) {
        if (stack_.size() >= limits_.max_depth) return fail("Redis protocol error: a reply is nested too deeply");
        // Counted from headers across the whole reply: an array of two arrays of three adds up to
        // 8.
        elements_ += children;
        Frame frame;
        frame.value.kind = out.kind;
        frame.value.elements.reserve(std::min<std::size_t>(children, kReserveCap));
        frame.expected = children;
        frame.attribute = type == '|';
        stack_.push_back(std::move(frame));
        opened_aggregate = true;
      }
    }
  } else {
    switch (type) {
      case '+':
        out.kind = RespKind::simple_string;
        out.text.assign(line);
        break;
      case '-':
        out.kind = RespKind::error;
        out.text.assign(line);
        break;
      case ':':
        out.kind = RespKind::integer;
        if (!parse_int64(line, out.integer)) return fail("Redis protocol error: bad integer");
        break;
      case ',':
        out.kind = RespKind::double_number;
        if (!parse_double(line, out.number)) return fail("Redis protocol error: bad double");
        break;
      case '#':
        out.kind = RespKind::boolean;
        if (line != "t" && line != "f") return fail("Redis protocol error: bad boolean");
        out.boolean = line == "t";
        break;
      case '_':
        if (!line.empty()) return fail("Redis protocol error: bad null");
        out.kind = RespKind::nil;
        break;
      case '(':
        if (!is_big_number(line)) return fail("Redis protocol error: bad big number");
        out.kind = RespKind::big_number;
        out.text.assign(line);
        break;
      default: return fail("Redis protocol error: unknown reply type");  // not reached: checked first
    }
  }
  offset_ += consumed;
  return Step::value;
}

Expected<std::optional<RespValue>, std::string> RespParser::next() {
  while (!failure_) {
    RespValue value;
    bool opened = false;
    const Step step = read_value(value, opened);
    // Open frames stay on the stack, so the next call goes on inside the same aggregate without
    // parsing finished children again.
    if (step == Step::need_more) return std::optional<RespValue>();
    if (step == Step::failed) break;
    // The header's frame is on the stack and has no value to pass on until its children are read.
    if (opened) continue;
    // Completed values fill their parents; a full parent completes in turn.
    while (!stack_.empty()) {
      // For *2 holding *1 with :1, then :2, the 1 completes the inner array, which becomes `value`
      // and fills the first place of the outer one; the 2 then completes that.
      Frame& top = stack_.back();
      top.value.elements.push_back(std::move(value));
      if (top.value.elements.size() < top.expected) break;
      if (top.attribute) {
        // Keeps only the last element, the described value; the attribute pairs go with the frame.
        // Both moves must come before pop_back, which destroys what `top` refers to.
        value = std::move(top.value.elements.back());
      } else {
        value = std::move(top.value);
      }
      stack_.pop_back();
    }
    if (stack_.empty()) {
      // The element limit applies to each top-level reply, so the count starts again here.
      elements_ = 0;
      compact();
      return std::optional<RespValue>(std::move(value));
    }
  }
  return Unexpected<std::string>(*failure_);
}

}  // namespace pelmar
