/*
 * Turns JSON text into a tree of nodes that remember where they end in the text, converts such
 * trees to and from the library's JSON values, and writes values back as compact text. Reading is
 * one forward pass: parse_text runs the parser, whose failures carry a byte offset that becomes a
 * line and column only at the end. Writing has a fast path that scans eight bytes at a time for
 * characters needing an escape, and hands invalid UTF-8 and binary values to the library. The
 * string writers share one template, which either replaces invalid bytes or undoes its output and
 * reports failure.
 */
#include "records/json_node.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/byte_words.hpp"
#include "text/text.hpp"

namespace pelmar::json {

// Counts newlines before the offset; the column is the number of bytes since the last one, not of
// characters. An offset just past a character therefore gives its column counted from one, and an
// offset right after a newline gives column 0 of the next line. Offsets beyond the text are
// clamped to its end.
TextPosition position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition position;
  std::size_t line_start = 0;
  for (std::size_t index = 0; index < offset; ++index) {
    if (text[index] == '\n') {
      ++position.line;
      line_start = index + 1;
    }
  }
  position.column = offset - line_start;
  return position;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const auto position = position_of(text, offset);
  return fmt::format(" at line {} column {}", position.line, position.column);
}

namespace {

// Arrays and objects count together: 128 open containers are accepted and the next one is refused.
// The bound keeps the recursion of the parser from exhausting the stack.
constexpr int kRecursionLimit = 128;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Holds a byte offset so that the parser need not track lines while reading; parse_text works out
// the position once, on failure.
struct SyntaxError {
  std::string message;
  std::size_t offset;
};

// A recursive-descent reader over the whole text. Errors about a character
// point just past it; errors about the end point at the end.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A document is one value with optional whitespace around it. Anything left over is an error, so
  // the text "1 2" fails at the 2 and is not read as 1.
  Expected<Node, SyntaxError> parse_document() {
    auto node = parse_value();
    if (!node) return node;
    skip_whitespace();
    if (index_ < text_.size()) return at_char("trailing characters");
    return node;
  }

 private:
  Unexpected<SyntaxError> at_char(std::string message) {
    return Unexpected<SyntaxError>(SyntaxError{std::move(message), index_ + 1});
  }
  Unexpected<SyntaxError> at_end(std::string message) {
    return Unexpected<SyntaxError>(SyntaxError{std::move(message), text_.size()});
  }
  // For errors found after the offending text was already consumed: the index then points just
  // past it, and adding one more would be off by a byte.
  Unexpected<SyntaxError> here(std::string message) {
    return Unexpected<SyntaxError>(SyntaxError{std::move(message), index_});
  }

  void skip_whitespace() {
    while (index_ < text_.size() && is_whitespace(text_[index_])) ++index_;
  }
  bool at_eof() const { return index_ >= text_.size(); }
  // Does no bounds check, so callers must have ruled out the end of the text first.
  char peek() const { return text_[index_]; }

  // Chooses the reader from the first byte after whitespace. On success the index stands just past
  // the value, with whitespace behind it still unread, which is what makes the end offset of a
  // node exact.
  Expected<Node, SyntaxError> parse_value() {
    skip_whitespace();
    if (at_eof()) return at_end("EOF while parsing a value");
    switch (peek()) {
      case 'n': return parse_literal("null", NodeKind::null, false);
      case 't': return parse_literal("true", NodeKind::boolean, true);
      case 'f': return parse_literal("false", NodeKind::boolean, false);
      case '"': return parse_string_node();
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return at_char("expected value");
    }
  }

  // Compares byte by byte to tell a text cut short, such as "nul", from a wrong letter, such as
  // "nulx". What follows the word is left to the caller: "nullx" fails there as trailing
  // characters.
  Expected<Node, SyntaxError> parse_literal(std::string_view word, NodeKind kind, bool value) {
    for (char expected : word) {
      if (at_eof()) return at_end("EOF while parsing a value");
      if (peek() != expected) return at_char("expected ident");
      ++index_;
    }
    Node node;
    node.kind = kind;
    node.boolean = value;
    node.end = index_;
    return node;
  }

  // Checks the JSON grammar by hand before converting, because the conversion functions accept a
  // different set of spellings. The value becomes an integer when it has no fraction or exponent
  // and fits 64 bits, and a double otherwise.
  Expected<Node, SyntaxError> parse_number() {
    const std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++index_;
    }
    if (at_eof()) return at_end("EOF while parsing a value");
    if (peek() == '0') {
      ++index_;
      // A leading zero must stand alone, so "01" is refused at the 1, while "0", "0.5" and "0e1"
      // go on.
      if (!at_eof() && peek() >= '0' && peek() <= '9') return at_char("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_eof() && peek() >= '0' && peek() <= '9') ++index_;
    } else {
      return at_char("invalid number");
    }
    bool is_float = false;
    if (!at_eof() && peek() == '.') {
      is_float = true;
      ++index_;
      if (at_eof()) return at_end("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return at_char("invalid number");
      while (!at_eof() && peek() >= '0' && peek() <= '9') ++index_;
    }
    if (!at_eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++index_;
      // The sign is optional but a digit must follow it, so "1e+" ends in an error and not in a
      // number with an empty exponent.
      if (!at_eof() && (peek() == '+' || peek() == '-')) ++index_;
      if (at_eof()) return at_end("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return at_char("invalid number");
      while (!at_eof() && peek() >= '0' && peek() <= '9') ++index_;
    }
    const std::string_view digits = text_.substr(start, index_ - start);
    Node node;
    node.end = index_;
    if (!is_float) {
      if (negative) {
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          // Signed nodes are strictly negative: "-0" is filed as an unsigned integer, so readers
          // of unsigned fields accept it.
          node.kind = value == 0 ? NodeKind::unsigned_integer : NodeKind::signed_integer;
          node.signed_value = value;
          return node;
        }
      } else {
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Overflow makes the conversion report an error, and control falls through to the double
        // below: 18446744073709551615 stays an integer, one more becomes floating.
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          node.kind = NodeKind::unsigned_integer;
          node.unsigned_value = value;
          return node;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are doubles.
    const std::string owned(digits);
    // The copy is needed because strtod reads up to a terminating zero, which a view into the
    // middle of the text does not have.
    char* end = nullptr;
    const double value = std::strtod(owned.c_str(), &end);
    // An overflow such as 1e999 comes back infinite and is refused. A value too small to represent
    // is finite and passes.
    if (!std::isfinite(value)) return here("number out of range");
    node.kind = NodeKind::floating;
    node.floating_value = value;
    return node;
  }

  // Reads exactly four hex digits in either case, highest first: for 00e9 the value goes 0, 0, 14
  // and then 14 * 16 + 9 = 233.
  Expected<unsigned, SyntaxError> parse_hex4() {
    unsigned value = 0;
    for (int digit = 0; digit < 4; ++digit) {
      if (at_eof()) return at_end("EOF while parsing a string");
      const char c = peek();
      unsigned nibble;
      if (c >= '0' && c <= '9')
        nibble = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        nibble = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        nibble = static_cast<unsigned>(c - 'A' + 10);
      else
        return at_char("invalid escape");
      ++index_;
      value = value * 16 + nibble;
    }
    return value;
  }

  // Entered with the index just past the backslash; appends the decoded character and leaves the
  // index after the whole escape, including the second half of a surrogate pair.
  Expected<void, SyntaxError> parse_escape(std::string& out) {
    if (at_eof()) return at_end("EOF while parsing a string");
    const char escape = peek();
    ++index_;
    switch (escape) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      // The index has already moved past the bad letter, so it is used as it is, without the extra
      // one that at_char would add.
      default: return Unexpected<SyntaxError>(SyntaxError{"invalid escape", index_});
    }
    auto first = parse_hex4();
    if (!first) return Unexpected<SyntaxError>(std::move(first).error());
    unsigned code_point = *first;
    // A low surrogate has no meaning without a high one before it.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) return here("lone leading surrogate in hex escape");
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (text_.size() - index_ < 2 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
        if (at_eof() || (text_.size() - index_ < 2 && peek() == '\\')) return at_end("unexpected end of hex escape");
        return here("unexpected end of hex escape");
      }
      index_ += 2;
      auto second = parse_hex4();
      if (!second) return Unexpected<SyntaxError>(std::move(second).error());
      if (*second < 0xDC00 || *second > 0xDFFF) return here("lone leading surrogate in hex escape");
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, code_point);
    return {};
  }

  // Reads a string whose opening quote is at the current index.
  Expected<std::string, SyntaxError> parse_string() {
    ++index_;
    std::string out;
    while (true) {
      if (at_eof()) return at_end("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++index_;
        return out;
      }
      if (c == '\\') {
        ++index_;
        auto escaped = parse_escape(out);
        if (!escaped) return Unexpected<SyntaxError>(std::move(escaped).error());
        continue;
      }
      // The comparison needs the unsigned byte: where char is signed, bytes of 0x80 and above are
      // negative and would be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return at_char("control character (\\u0000-\\u001F) found while parsing a string");
      // The run up to the next quote, escape or control character in one append.
      const std::size_t run_start = index_;
      while (!at_eof() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++index_;
      out.append(text_.substr(run_start, index_ - run_start));
    }
  }

  Expected<Node, SyntaxError> parse_string_node() {
    auto text = parse_string();
    if (!text) return Unexpected<SyntaxError>(std::move(text).error());
    Node node;
    node.kind = NodeKind::string;
    node.text = std::move(*text);
    node.end = index_;
    return node;
  }

  // Entered at the opening bracket. Error paths leave the depth raised, which does no harm because
  // the first error ends the whole parse.
  Expected<Node, SyntaxError> parse_array() {
    if (++depth_ > kRecursionLimit) return at_char("recursion limit exceeded");
    ++index_;
    Node node;
    node.kind = NodeKind::array;
    skip_whitespace();
    if (at_eof()) return at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++index_;
    } else {
      while (true) {
        auto item = parse_value();
        if (!item) return item;
        node.items.push_back(std::move(*item));
        skip_whitespace();
        if (at_eof()) return at_end("EOF while parsing a list");
        if (peek() == ']') {
          ++index_;
          break;
        }
        if (peek() != ',') return at_char("expected `,` or `]`");
        ++index_;
        // Looks past the comma so that "[1,]" is reported as a trailing comma; parse_value would
        // only say that it expected a value.
        skip_whitespace();
        if (at_eof()) return at_end("EOF while parsing a value");
        if (peek() == ']') return at_char("trailing comma");
      }
    }
    --depth_;
    // Large files hold millions of small containers: the growth slack would
    // be a third of the tree.
    node.items.shrink_to_fit();
    node.end = index_;
    return node;
  }

  // Members keep their order in the text, and a repeated key is stored again instead of replacing
  // the earlier one. What duplicates mean is left to whoever reads the tree.
  Expected<Node, SyntaxError> parse_object() {
    if (++depth_ > kRecursionLimit) return at_char("recursion limit exceeded");
    ++index_;
    Node node;
    node.kind = NodeKind::object;
    skip_whitespace();
    if (at_eof()) return at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++index_;
    } else {
      while (true) {
        // Each round starts at a non-space byte with the end already ruled out, by the check
        // before the loop the first time and by the one after the comma later.
        if (peek() != '"') return at_char("key must be a string");
        auto key = parse_string();
        if (!key) return Unexpected<SyntaxError>(std::move(key).error());
        Member member;
        member.key = std::move(*key);
        // Taken before whitespace and the colon are skipped, so an error about the key can point
        // right behind its closing quote.
        member.key_end = index_;
        skip_whitespace();
        if (at_eof()) return at_end("EOF while parsing an object");
        if (peek() != ':') return at_char("expected `:`");
        ++index_;
        auto value = parse_value();
        if (!value) return value;
        member.value = std::move(*value);
        node.members.push_back(std::move(member));
        skip_whitespace();
        if (at_eof()) return at_end("EOF while parsing an object");
        if (peek() == '}') {
          ++index_;
          break;
        }
        if (peek() != ',') return at_char("expected `,` or `}`");
        ++index_;
        skip_whitespace();
        if (at_eof()) return at_end("EOF while parsing a value");
        if (peek() == '}') return at_char("trailing comma");
      }
    }
    --depth_;
    node.members.shrink_to_fit();
    node.end = index_;
    return node;
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string TextError::full() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Parses a complete text and translates a failure into line and column. The scan for newlines
// costs another pass over the text up to the error, paid on failure alone.
Expected<Node, TextError> parse_text(std::string_view text) {
  Parser parser(text);
  auto node = parser.parse_document();
  if (!node) {
    const auto& error = node.error();
    const auto position = position_of(text, error.offset);
    return Unexpected<TextError>(TextError{error.message, position.line, position.column});
  }
  return std::move(*node);
}

// Builds the tree the parser would give for the same data, so that one set of readers serves both
// text and values. No text stands behind these nodes, hence no offsets.
Node node_from_value(const nlohmann::json& value) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean:
      node.kind = NodeKind::boolean;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind = NodeKind::unsigned_integer;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      // The library may hold a non-negative number as signed. Filing it as unsigned keeps the
      // parser's rule that signed nodes are negative.
      if (number >= 0) {
        node.kind = NodeKind::unsigned_integer;
        node.unsigned_value = static_cast<std::uint64_t>(number);
      } else {
        node.kind = NodeKind::signed_integer;
        node.signed_value = number;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.kind = NodeKind::floating;
      node.floating_value = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.kind = NodeKind::string;
      node.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
      // JSON has no binary kind, so the bytes become a list of numbers from 0 to 255.
      node.kind = NodeKind::array;
      for (auto byte : value.get_binary()) {
        Node item;
        item.kind = NodeKind::unsigned_integer;
        item.unsigned_value = byte;
        node.items.push_back(std::move(item));
      }
      break;
    case nlohmann::json::value_t::array:
      node.kind = NodeKind::array;
      node.items.reserve(value.size());
      for (const auto& item : value) node.items.push_back(node_from_value(item));
      break;
    case nlohmann::json::value_t::object:
      node.kind = NodeKind::object;
      node.members.reserve(value.size());
      for (const auto& [key, member] : value.items())
        node.members.push_back(Member{key, Node::kNoOffset, node_from_value(member)});
      break;
  }
  return node;
}

// The reverse of node_from_value, though not an exact one: offsets are dropped, the order of
// members gives way to the library's sorted keys, and binary data stays a list of numbers.
nlohmann::json node_to_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return nullptr;
    case NodeKind::boolean: return node.boolean;
    case NodeKind::unsigned_integer: return node.unsigned_value;
    case NodeKind::signed_integer: return node.signed_value;
    case NodeKind::floating: return node.floating_value;
    case NodeKind::string: return node.text;
    case NodeKind::array: {
      // Created explicitly as an array, because a default value is null and an empty list would
      // then come out as null.
      auto array = nlohmann::json::array();
      for (const auto& item : node.items) array.push_back(node_to_value(item));
      return array;
    }
    case NodeKind::object: {
      // A repeated key keeps its last value, as a generic map does.
      auto object = nlohmann::json::object();
      for (const auto& member : node.members) object[member.key] = node_to_value(member.value);
      return object;
    }
  }
  return nullptr;
}

// Gives the shortest digits that read back to the same double, without an exponent: 1e2 becomes
// 100. The buffer suffices because the largest doubles have 309 digits before the point and the
// smallest need fewer than 340 characters in all.
std::string format_plain_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[400];
  // Shortest round-trip digits first, then laid out without an exponent.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// Words the "found" half of type errors, as in: invalid type: integer `9`. Scalars show their
// value; arrays and objects just their kind, which keeps messages short.
std::string describe_found(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case NodeKind::unsigned_integer: return fmt::format("integer `{}`", node.unsigned_value);
    case NodeKind::signed_integer: return fmt::format("integer `{}`", node.signed_value);
    case NodeKind::floating: {
      std::string digits = format_plain_double(node.floating_value);
      if (digits.find_first_of(".NI") == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case NodeKind::string: {
      std::string out = "string ";
      append_escaped(out, node.text);
      return out;
    }
    case NodeKind::array: return "sequence";
    case NodeKind::object: return "map";
  }
  return "null";
}

namespace {
// Appends the character at `index`, or U+FFFD for the one byte there when
// no valid sequence starts at it; answers where the next character starts.
std::size_t append_char_or_replacement(std::string& out, std::string_view text, std::size_t index) {
  // Stepping a single byte after an invalid one lets decoding pick up again at the next valid
  // character, so one bad byte does not swallow its neighbours.
  const Utf8Char next = decode_utf8_at(text, index);
  if (!next.valid) {
    out += "\xEF\xBF\xBD";
    return index + 1;
  }
  out.append(text.substr(index, next.length));
  return index + next.length;
}
}  // namespace

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // A starting size, not a bound: a replaced byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) index = append_char_or_replacement(out, text, index);
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

namespace {

// Whether none of eight bytes needs a look of its own: no control byte, quote,
// backslash or non-ASCII byte.
bool plain_ascii_word(std::uint64_t word) {
  // The tests are combined so that one comparison clears eight bytes. A non-zero result just sends
  // the caller to the byte-by-byte path, which decides for itself.
  return (bytes_non_ascii(word) | bytes_below(word, 0x20) | bytes_equal(word, '"') | bytes_equal(word, '\\')) == 0;
}

// The two overloads give the template below one name for cutting either kind of output back.
void truncate_text(std::string& out, std::size_t size) { out.resize(size); }
void truncate_text(TextBuffer& out, std::size_t size) { out.truncate(size); }

// append_escaped; with `stop_on_invalid`, text holding invalid UTF-8 leaves
// `out` as it was and answers false.
template <class Out>
bool append_escaped_text(Out& out, std::string_view text, bool stop_on_invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A short text (most keys and many cells) tested as one word, padded with spaces, which need no escape.
  if (text.size() < sizeof(std::uint64_t)) {
    // Padding with spaces lets fewer than eight bytes go through the same test without reading
    // past the end of the text.
    std::uint64_t word = kEachByte * ' ';
    if (!text.empty()) std::memcpy(&word, text.data(), text.size());
    if (plain_ascii_word(word)) {
      char quoted[sizeof(std::uint64_t) + 2] = {'"'};
      // Copies the text without its padding: "id" leaves as four bytes, quotes included. Seven
      // bytes is the longest text here, so the ten-byte array has room.
      std::memcpy(quoted + 1, &word, text.size());
      quoted[text.size() + 1] = '"';
      out.append(quoted, text.size() + 2);
      return true;
    }
  }
  // Remembered before the opening quote, so that undoing a failed write removes the quote as well.
  const std::size_t start = out.size();
  out += '"';
  // Characters that need no escape go out in runs: cells are mostly plain text.
  std::size_t run = 0;
  // The bytes from run up to the index have been looked at but not written. Flushing writes them;
  // a caller that then handles the byte at the index itself must move run past it.
  const auto flush = [&](std::size_t index) {
    out.append(text.data() + run, index - run);
    run = index;
  };
  for (std::size_t index = 0; index < text.size();) {
    // With fewer than eight bytes left, the last eight of the text are tested instead. For 11
    // bytes the first word covers 0 to 7 and the second 3 to 10. An escape in the overlap merely
    // fails the test, and the rest is read byte by byte.
    if (index + sizeof(std::uint64_t) <= text.size()) {
      if (plain_ascii_word(load_byte_word(text, index))) {
        index += sizeof(std::uint64_t);
        continue;
      }
    } else if (text.size() >= sizeof(std::uint64_t) &&
               plain_ascii_word(load_byte_word(text, text.size() - sizeof(std::uint64_t)))) {
      break;  // a plain tail: the last eight bytes, overlapping what was read, hold it
    }
    const char c = text[index];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') {
      if (byte < 0x80) {
        ++index;
        continue;
      }
      // A valid multi-byte character stays in the run and is written unescaped. Moving by its full
      // length keeps the next step from starting inside it.
      const Utf8Char next = decode_utf8_at(text, index);
      if (next.valid) {
        index += next.length;
        continue;
      }
      if (stop_on_invalid) {
        truncate_text(out, start);
        return false;
      }
      flush(index);
      out += "\xEF\xBF\xBD";
      run = ++index;
      continue;
    }
    flush(index);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    run = ++index;
  }
  // Writes what is still pending, including the tail left unread by the early break above.
  flush(text.size());
  out += '"';
  return true;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) { append_escaped_text(out, text, false); }

// The added 256 bytes matter while the buffer is small: an empty one asked for 10 bytes gets 266,
// and many short appends then fit without another resize.
void TextBuffer::grow(std::size_t count) {
  // Doubling keeps the zero-filling of new room to a constant share of the text written.
  storage_.resize(std::max(storage_.size() * 2, used_ + count + 256));
}

namespace {

using Json = nlohmann::json;

// Values the writer leaves to the library: invalid UTF-8, whose replacement characters it places its own way,
// and binary values.
void library_dump(TextBuffer& out, const Json& value) {
  // The library writes into a string of its own, which is then copied over, because its output
  // adapter does not know the text buffer.
  std::string text;
  nlohmann::detail::serializer<Json>(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                     Json::error_handler_t::replace)
      .dump(value, false, false, 0);
  out += text;
}

// Makes room first and lets the conversion write straight into the buffer; end_at then sets the
// end to where the digits stopped, giving back the unused room.
template <class Integer>
void dump_integer(TextBuffer& out, Integer value) {
  constexpr std::size_t kRoom = 24;  // 20 digits and a sign
  char* start = out.room(kRoom);
  out.end_at(std::to_chars(start, start + kRoom, value).ptr);
}

// Valid UTF-8 as append_escaped writes it, which is what dump() writes for it.
void dump_string(TextBuffer& out, const std::string& text) {
  // The attempt leaves the buffer as it was when it fails, so the library's version can be
  // appended without cleaning up.
  if (!append_escaped_text(out, text, true)) library_dump(out, Json(text));
}

// Each scalar is one room made and its bytes stored.
void dump_value(TextBuffer& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false"; return;
    case Json::value_t::string: dump_string(out, *value.get_ptr<const Json::string_t*>()); return;
    case Json::value_t::number_integer: dump_integer(out, *value.get_ptr<const Json::number_integer_t*>()); return;
    case Json::value_t::number_unsigned: dump_integer(out, *value.get_ptr<const Json::number_unsigned_t*>()); return;
    case Json::value_t::number_float: {
      const double number = *value.get_ptr<const Json::number_float_t*>();
      // JSON has no spelling for NaN or the infinities, and the library's dump writes null for
      // them too.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The library's own shortest digits, ".0" after a whole number included.
      constexpr std::size_t kRoom = 64;
      char* start = out.room(kRoom);
      out.end_at(nlohmann::detail::to_chars(start, start + kRoom, number));
      return;
    }
    case Json::value_t::array: {
      out += '[';
      // Writing the comma before every item but the first avoids having to take back a trailing
      // one, and leaves an empty array as plain brackets.
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        dump_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the same path as string values, so quotes and invalid bytes in them are
        // handled alike.
        dump_string(out, key);
        out += ':';
        dump_value(out, item);
      }
      out += '}';
      return;
    }
    // Binary and discarded values end up here, where the library settles how they look.
    default: library_dump(out, value); return;
  }
}

}  // namespace

void append_dumped(TextBuffer& out, const nlohmann::json& value) { dump_value(out, value); }

// Moves the string into a buffer and back, so the text already in it is kept and the new text
// follows it. Between the two moves the string's content is unspecified, so nothing may read it
// there.
void append_dumped(std::string& out, const nlohmann::json& value) {
  TextBuffer buffer(std::move(out));
  append_dumped(buffer, value);
  out = std::move(buffer).take();
}

// Writes a string as append_dumped would write it inside a value, without building a JSON value
// for valid text. This differs from append_escaped for invalid UTF-8, where the library places the
// replacement characters.
void append_dumped_string(std::string& out, std::string_view text) {
  if (!append_escaped_text(out, text, true)) out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelmar::json
