// Identities of tables and other schema objects, independent of any live
// connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/column_defs.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

enum class TableKind { table, view, materializedView, partitionedTable, foreignTable };
// The unnamed parameter only selects the overload. Names stand in enumerator order, so index 2
// holds materializedView; a kind added above needs its name at the same position and a larger
// array.
constexpr auto enum_names(TableKind) {
  return std::array<std::string_view, 5>{"table", "view", "materializedView", "partitionedTable", "foreignTable"};
}

struct TableInfo {
  std::optional<std::string> schema;
  std::string name;
  TableKind kind = TableKind::table;

  static constexpr std::string_view kRecordName = "TableInfo";
  // The tuple's order is the key order of the compact form and the element order of the array
  // form, so `[null,"t","view"]` reads as a view named t without a schema. Moving an entry changes
  // what such arrays mean.
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &TableInfo::schema), record::required("name", &TableInfo::name),
                      record::required("kind", &TableInfo::kind)};
  }
  bool operator==(const TableInfo&) const = default;
};

enum class ObjectKind { table, view, materializedView, function, procedure, trigger, sequence, event, synonym, type };
// These positions part from TableKind's at index 3, function here and partitionedTable there, so a
// value can't be cast from one enum to the other.
constexpr auto enum_names(ObjectKind) {
  return std::array<std::string_view, 10>{"table",    "view",  "materializedView", "function", "procedure", "trigger",
                                          "sequence", "event", "synonym",          "type"};
}

struct DbObject {
  std::optional<std::string> schema{};
  std::string name;
  ObjectKind kind = ObjectKind::table;
  std::optional<std::string> signature{};  // tells routine overloads apart
  std::optional<std::string> id{};         // engine-specific exact identity

  static constexpr std::string_view kRecordName = "DbObject";
  // `signature` and `id` may be missing or null in an object, but the array form needs all five
  // places, with a null where one is absent.
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &DbObject::schema), record::required("name", &DbObject::name),
                      record::required("kind", &DbObject::kind), record::optional("signature", &DbObject::signature),
                      record::optional("id", &DbObject::id)};
  }
  // Compares the optional fields too: the same routine with and without an id is unequal.
  bool operator==(const DbObject&) const = default;
};

// One dependency edge seen from an object: the other object and how they link.
struct DependencyRef {
  DbObject object;
  std::string via;

  static constexpr std::string_view kRecordName = "DependencyRef";
  static constexpr auto record_fields() {
    return std::tuple{record::required("object", &DependencyRef::object), record::required("via", &DependencyRef::via)};
  }
  bool operator==(const DependencyRef&) const = default;
};

// A table to create. Read only; whether it can be created is the caller's call.
struct NewTable {
  std::string name;
  std::vector<ColumnDef> columns{};

  static constexpr std::string_view kRecordName = "NewTable";
  // An empty `columns` list reads as a table with no columns, while a missing key is refused.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &NewTable::name), record::required("columns", &NewTable::columns)};
  }
  bool operator==(const NewTable&) const = default;
};

}  // namespace pelmar
