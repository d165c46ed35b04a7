// What one SQL text reads, writes and joins, in terms of the map's tables.
// Read from tokens, never run: a few keywords announce table names, aliases
// are bound on the way, and every name is resolved against the map's own
// index, so only tables of the map come out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/connection_config.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct TableRef {
  std::optional<std::string> schema;
  std::string name;
  bool operator==(const TableRef&) const = default;
};

struct ColumnRef {
  std::optional<std::string> schema;
  std::string table;
  std::string column;
  bool operator==(const ColumnRef&) const = default;
};

struct ColumnPair {
  ColumnRef left;
  ColumnRef right;
  bool operator==(const ColumnPair&) const = default;
};

struct SqlRefs {
  std::vector<TableRef> reads;
  std::vector<TableRef> writes;
  std::vector<ColumnPair> pairs;
  std::vector<ColumnRef> columns;
};

struct TableNameIndex {
  std::unordered_map<std::string, TableRef> by_dotted_name;        // "schema.name" lower-cased
  std::unordered_map<std::string, std::vector<TableRef>> by_name;  // lower-cased name
};

// The schema lower-cased (empty when none), a dot, the name lower-cased.
std::string dotted_name(const std::optional<std::string>& schema, std::string_view name);
TableNameIndex build_name_index(const std::vector<MapNode>& nodes);
std::optional<TableRef> resolve_table_ref(const TableNameIndex& index, const std::optional<std::string>& schema,
                                          std::string_view name);
SqlRefs extract_table_refs(std::string_view sql, Engine engine, const TableNameIndex& tables);

}  // namespace pelmar
