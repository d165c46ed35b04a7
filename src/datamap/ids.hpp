// Node and link ids of the data map. Built only from what names an object,
// so the same object keeps its id across builds and ids written into the
// connection's files keep naming it. Ids coming back from outside are
// parsed, never trusted: a malformed id parses to none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/data_map.hpp"

namespace pelmar {

// Percent-encodes the reserved characters # % ( ) , . / : > | and every
// control character (upper-case hex of their UTF-8 bytes).
std::string encode_id_part(std::string_view text);
// None when a "%" lacks two hex digits or the result is not UTF-8.
std::optional<std::string> decode_id_part(std::string_view text);

// Views and materialized views share the table letter "t".
char node_kind_letter(NodeKind kind);

// Give a column only for column nodes and arguments only for routines.
std::string node_id(NodeKind kind, const std::optional<std::string>& schema, std::string_view name,
                    const std::optional<std::string>& column = std::nullopt,
                    const std::optional<std::string>& arguments = std::nullopt);

std::string edge_id(std::string_view from, std::string_view to, const std::vector<std::string>& from_columns,
                    const std::vector<std::string>& to_columns);

struct ParsedNodeId {
  char letter = 't';
  std::optional<std::string> schema;  // none when the schema part is empty
  std::string name;
  std::optional<std::string> column;     // kind "c" only
  std::optional<std::string> arguments;  // present, maybe empty, when the id has "(...)"
  bool operator==(const ParsedNodeId&) const = default;
};

std::optional<ParsedNodeId> parse_node_id(std::string_view id);

}  // namespace pelmar
