// The reading side of the record machinery: a JSON tree that keeps object
// members in their written order (duplicates included) and the byte offset
// where each value ends, so record readers can refuse a repeated key and say
// where in a file a value went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/expected.hpp"

namespace pelmar::json {

enum class NodeKind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Member;

// One JSON value. Integers keep their sign class as the text had it: a
// non-negative integer is unsigned, a negative one signed, anything with a
// fraction or exponent (or too large for 64 bits) floating.
struct Node {
  NodeKind kind = NodeKind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
  // Byte offset just past the value in the parsed text; kNoOffset for nodes
  // built from an in-memory value.
  std::size_t end = kNoOffset;

  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  bool is_null() const { return kind == NodeKind::null; }
};

struct Member {
  std::string key;
  std::size_t key_end = Node::kNoOffset;
  Node value;
};

// Line and column as the reader messages print them: line from 1, column the
// number of bytes since the start of the line up to and including the offset.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset);
std::string position_suffix(std::string_view text, std::size_t offset);  // " at line L column C"

// A failure of reading JSON text: the reader's message and where it happened.
struct TextError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string full() const;  // "<message> at line L column C"
};

// Parses JSON text strictly. Nesting deeper than 128 levels is refused.
Expected<Node, TextError> parse_text(std::string_view text);

// Builds a node from an in-memory value (an arguments object, say); such
// nodes carry no positions and never repeat a key.
Node node_from_value(const nlohmann::json& value);
nlohmann::json node_to_value(const Node& node);

// "integer `3`", "string \"x\"", "map" ...: how reader messages name a value.
std::string describe_found(const Node& node);

// Shortest decimal digits that read back to the same number, never with an
// exponent ("1.5", "100000000000000000000", "0.001").
std::string format_plain_double(double value);

// Escapes a string for a JSON text: quotes, backslash, control characters as
// short escapes or \u00xx; other characters (non-ASCII too) stay as bytes.
// Invalid UTF-8 becomes U+FFFD so the output always parses.
void append_escaped(std::string& out, std::string_view text);
// A text written through a pointer into storage made ahead: no length check
// per byte, and the storage stays for the next text once cleared. The row
// events are written so, a few bytes per cell.
class TextBuffer {
 public:
  TextBuffer() = default;
  explicit TextBuffer(std::string text) : storage_(std::move(text)), used_(storage_.size()) {}

  // At least `count` writable bytes at the end; valid until room is made again.
  char* room(std::size_t count) {
    if (storage_.size() - used_ < count) grow(count);
    return storage_.data() + used_;
  }
  // The text now ends at `end`, within the last room made.
  void end_at(const char* end) { used_ = static_cast<std::size_t>(end - storage_.data()); }
  // `bytes` must lie outside the buffer: making room may move it.
  void append(const char* bytes, std::size_t count) {
    std::memcpy(room(count), bytes, count);
    used_ += count;
  }
  TextBuffer& operator+=(std::string_view bytes) {
    append(bytes.data(), bytes.size());
    return *this;
  }
  TextBuffer& operator+=(char byte) {
    *room(1) = byte;
    ++used_;
    return *this;
  }
  std::size_t size() const { return used_; }
  // Cuts the text back to its first `size` bytes (never longer).
  void truncate(std::size_t size) { used_ = size; }
  void clear() { used_ = 0; }
  std::string_view view() const { return {storage_.data(), used_}; }
  std::string take() && {
    storage_.resize(used_);
    used_ = 0;
    return std::move(storage_);
  }

 private:
  void grow(std::size_t count);

  std::string storage_;  // all of it room; the text is its first used_ bytes
  std::size_t used_ = 0;
};

// Appends `value` byte for byte as nlohmann's compact dump() writes it with invalid UTF-8 replaced (the page's
// events are written so), strings escaped in runs rather than a byte at a time.
void append_dumped(std::string& out, const nlohmann::json& value);
void append_dumped(TextBuffer& out, const nlohmann::json& value);
// Appends `text` as a JSON string byte for byte as append_dumped writes a string value holding it.
void append_dumped_string(std::string& out, std::string_view text);
// append_escaped into a new string: the text as a JSON string, quotes included.
std::string escaped(std::string_view text);
// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD (one per byte, as append_escaped writes them; text/text.hpp's
// lossy_utf8 replaces each bad sequence once).
std::string lossy_utf8(std::string_view text);

}  // namespace pelmar::json
