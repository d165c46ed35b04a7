#include "commands/database_dump.hpp"

#include <utility>

namespace pelmar {

namespace {

std::string_view bare_name(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::string referenced_key(const DumpTable& from, const StructForeignKey& foreign_key,
                           const std::vector<std::string>& keys) {
  const std::optional<std::string>& schema = foreign_key.ref_schema ? foreign_key.ref_schema : from.table.schema;
  std::string candidate = schema ? *schema + "." + foreign_key.ref_table : foreign_key.ref_table;
  for (const std::string& key : keys)
    if (key == candidate) return candidate;
  for (const std::string& key : keys)
    if (bare_name(key) == foreign_key.ref_table) return key;
  return candidate;
}

}  // namespace

std::string dump_table_key(const TableInfo& table) {
  return table.schema ? *table.schema + "." + table.name : table.name;
}

std::vector<std::string> dump_table_keys(const std::vector<DumpTable>& tables) {
  std::vector<std::string> keys;
  keys.reserve(tables.size());
  for (const DumpTable& table : tables) keys.push_back(dump_table_key(table.table));
  return keys;
}

TableOrder dump_table_order(const std::vector<DumpTable>& tables) {
  const std::vector<std::string> keys = dump_table_keys(tables);
  std::vector<std::pair<std::string, std::string>> edges;
  for (std::size_t index = 0; index < tables.size(); ++index) {
    for (const StructForeignKey& foreign_key : tables[index].structure.foreign_keys) {
      edges.emplace_back(keys[index], referenced_key(tables[index], foreign_key, keys));
    }
  }
  return order_tables_by_dependencies(keys, edges);
}

}  // namespace pelmar
