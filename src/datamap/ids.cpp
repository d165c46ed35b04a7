/*
 * Builds and reads the text ids of map nodes and links. Each name is percent-escaped before it is
 * joined to others with separators, so a raw separator in an id is structure and not part of a
 * name. Parsing relies on this and works in the reverse order: it splits first and decodes the
 * pieces afterwards. Malformed ids give an empty result, not an exception.
 */
#include "datamap/ids.hpp"

#include <string_view>

#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kReserved = "#%(),./:>|";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The test for < 0x80 must come before the cast: U+012E narrowed to a char would become 0x2E, a
// dot, and be escaped by mistake.
bool needs_escape(char32_t scalar) {
  return (scalar < 0x80 && kReserved.find(static_cast<char>(scalar)) != std::string_view::npos) || scalar <= 31 ||
         (scalar >= 127 && scalar <= 159);
}

// Works on bytes, so U+0085 becomes %C2%85. The unsigned cast keeps bytes from 0x80 up from
// turning into negative table indexes where char is signed.
void append_escaped(std::string& out, std::string_view bytes) {
  for (char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    out += '%';
    out += kHexDigits[value >> 4];
    out += kHexDigits[value & 0x0F];
  }
}

int hex_value(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Empty pieces are kept, which the caller needs: .notes gives an empty schema and the name notes.
std::vector<std::string_view> split_at_dots(std::string_view head) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t dot = head.find('.'); dot != std::string_view::npos; dot = head.find('.', start)) {
    pieces.push_back(head.substr(start, dot - start));
    start = dot + 1;
  }
  pieces.push_back(head.substr(start));
  return pieces;
}

// Must list the same letters as node_kind_letter returns, or ids of a new kind won't parse.
bool is_node_letter(std::string_view prefix) {
  return prefix.size() == 1 && std::string_view("cgkrst").find(prefix.front()) != std::string_view::npos;
}

// The "(...)" tail: the head before it and the decoded arguments, or none when malformed.
struct SplitRest {
  std::string_view head;
  std::optional<std::string> arguments;
};

// Names have their parentheses escaped, so a second one means a malformed id. For a.f(int), open
// is 3 and the inner length is 8 - 3 - 2 = 3. Empty parentheses give an empty string, which is
// distinct from no arguments.
std::optional<SplitRest> split_arguments(std::string_view rest) {
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) {
    if (rest.find(')') != std::string_view::npos) return std::nullopt;
    return SplitRest{rest, std::nullopt};
  }
  if (open + 1 == rest.size() || !rest.ends_with(')')) return std::nullopt;
  const std::string_view inner = rest.substr(open + 1, rest.size() - open - 2);
  if (inner.find_first_of("()") != std::string_view::npos) return std::nullopt;
  auto arguments = decode_id_part(inner);
  if (!arguments) return std::nullopt;
  return SplitRest{rest.substr(0, open), std::move(arguments)};
}

}  // namespace

std::string encode_id_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    const std::size_t length = next.length;
    const std::string_view bytes = text.substr(offset, length);
    if (needs_escape(next.scalar)) {
      append_escaped(out, bytes);
    } else {
      out += bytes;
    }
    offset += length;
  }
  return out;
}

// A % needs two hex digits after it, so %2 fails and %2E gives a dot. UTF-8 is checked once at the
// end, because one character may be spread over several escapes.
std::optional<std::string> decode_id_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      out += text[index];
      continue;
    }
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[index + 1]);
    const int low = hex_value(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    index += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Tables and views share a letter, so a parsed id can't tell which of them it names.
char node_kind_letter(NodeKind kind) {
  switch (kind) {
    case NodeKind::table:
    case NodeKind::view:
    case NodeKind::materialized_view: return 't';
    case NodeKind::column: return 'c';
    case NodeKind::routine: return 'r';
    case NodeKind::trigger: return 'g';
    case NodeKind::sequence: return 's';
    case NodeKind::redis_pattern: return 'k';
  }
  return 't';
}

// A missing schema and an empty one give the same id, as in t:.notes. A column or arguments that
// are present but empty still leave their separators.
std::string node_id(NodeKind kind, const std::optional<std::string>& schema, std::string_view name,
                    const std::optional<std::string>& column, const std::optional<std::string>& arguments) {
  std::string id(1, node_kind_letter(kind));
  id += ':';
  id += encode_id_part(schema.value_or(""));
  id += '.';
  id += encode_id_part(name);
  if (column) id += '.' + encode_id_part(*column);
  if (arguments) id += '(' + encode_id_part(*arguments) + ')';
  return id;
}

// The two node ids go in as they are, already escaped; only the columns are encoded here. Columns
// correspond by position, so their order changes the id.
std::string edge_id(std::string_view from, std::string_view to, const std::vector<std::string>& from_columns,
                    const std::vector<std::string>& to_columns) {
  const auto joined = [](const std::vector<std::string>& columns) {
    std::string text;
    for (std::size_t index = 0; index < columns.size(); ++index) {
      if (index > 0) text += ',';
      text += encode_id_part(columns[index]);
    }
    return text;
  };
  std::string id = "e:";
  id += from;
  id += '>';
  id += to;
  id += '|';
  id += joined(from_columns);
  id += '>';
  id += joined(to_columns);
  return id;
}

std::optional<ParsedNodeId> parse_node_id(std::string_view id) {
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || !is_node_letter(id.substr(0, colon))) return std::nullopt;
  auto split = split_arguments(id.substr(colon + 1));
  if (!split) return std::nullopt;
  const std::vector<std::string_view> pieces = split_at_dots(split->head);
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  ParsedNodeId parsed;
  parsed.letter = id.front();
  auto name = decode_id_part(pieces[1]);
  auto schema = decode_id_part(pieces[0]);
  if (!name || name->empty() || !schema) return std::nullopt;
  parsed.name = std::move(*name);
  if (!schema->empty()) parsed.schema = std::move(*schema);
  const bool column_kind = parsed.letter == 'c';
  if (pieces.size() == 3) {
    auto column = decode_id_part(pieces[2]);
    if (!column) return std::nullopt;
    // A trailing dot with nothing after it is accepted, so t:public.orders. reads as the table; a
    // column's id must have a non-empty third piece.
    if (!column->empty() && !column_kind) return std::nullopt;
    if (!column->empty()) parsed.column = std::move(*column);
  }
  if (column_kind && !parsed.column) return std::nullopt;
  parsed.arguments = std::move(split->arguments);
  return parsed;
}

}  // namespace pelmar
