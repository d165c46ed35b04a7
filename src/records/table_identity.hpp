// Identities of tables and other schema objects, independent of any live
// connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record.hpp"

namespace pelmar {

enum class TableKind { table, view, materializedView, partitionedTable, foreignTable };
constexpr auto enum_names(TableKind) {
  return std::array<std::string_view, 5>{"table", "view", "materializedView", "partitionedTable", "foreignTable"};
}

struct TableInfo {
  std::optional<std::string> schema;
  std::string name;
  TableKind kind = TableKind::table;

  static constexpr std::string_view kRecordName = "TableInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &TableInfo::schema), record::required("name", &TableInfo::name),
                      record::required("kind", &TableInfo::kind)};
  }
  bool operator==(const TableInfo&) const = default;
};

}  // namespace pelmar
