// libFuzzer target: any text as the SQL of a routine, view or statement the
// map reads code from, on each engine (the first byte picks it). Whatever
// it names, only tables of the map may come out. A difference aborts.
// Run: sql_refs_fuzz -max_len=16384
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datamap/build/sql_refs.hpp"

namespace {

using pelmar::TableRef;

// A map with a name in two schemas, a name that needs quoting and a view.
const std::vector<pelmar::MapNode>& map_nodes() {
  static const std::vector<pelmar::MapNode> nodes = [] {
    std::vector<pelmar::MapNode> made;
    const auto add = [&made](pelmar::NodeKind kind, std::optional<std::string> schema, std::string name) {
      made.push_back({"t:" + schema.value_or("") + "." + name, kind, std::move(schema), std::move(name), std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt});
    };
    add(pelmar::NodeKind::table, "public", "orders");
    add(pelmar::NodeKind::table, "public", "customers");
    add(pelmar::NodeKind::table, "archive", "orders");
    add(pelmar::NodeKind::table, "dbo", "Order Details");
    add(pelmar::NodeKind::table, std::nullopt, "notes");
    add(pelmar::NodeKind::view, "public", "active");
    return made;
  }();
  return nodes;
}

bool of_the_map(const TableRef& ref) {
  return std::any_of(map_nodes().begin(), map_nodes().end(), [&ref](const pelmar::MapNode& node) {
    return node.schema == ref.schema && node.name == ref.name;
  });
}

bool all_of_the_map(const std::vector<TableRef>& refs) { return std::all_of(refs.begin(), refs.end(), of_the_map); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const pelmar::TableNameIndex index = pelmar::build_name_index(map_nodes());
  constexpr pelmar::Engine kEngines[] = {pelmar::Engine::postgres, pelmar::Engine::mysql, pelmar::Engine::sqlite,
                                         pelmar::Engine::mssql};
  const pelmar::Engine engine = kEngines[data[0] % 4];
  const std::string_view sql(reinterpret_cast<const char*>(data) + 1, size - 1);
  const pelmar::SqlRefs refs = pelmar::extract_table_refs(sql, engine, index);
  if (!all_of_the_map(refs.reads) || !all_of_the_map(refs.writes)) std::abort();
  for (const pelmar::ColumnPair& pair : refs.pairs) {
    if (!of_the_map({pair.left.schema, pair.left.table}) || !of_the_map({pair.right.schema, pair.right.table})) {
      std::abort();
    }
  }
  for (const pelmar::ColumnRef& column : refs.columns) {
    if (!of_the_map({column.schema, column.table})) std::abort();
  }
  return 0;
}
