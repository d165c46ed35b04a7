// Small catalog and data-editing records exchanged with the front end, and
// the enumerations that records of other subsystems carry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

// The four SQL engines; Redis is not one of them.
enum class SqlEngine { mysql, postgres, sqlite, mssql };
constexpr auto enum_names(SqlEngine) { return std::array<std::string_view, 4>{"mysql", "postgres", "sqlite", "mssql"}; }

// The operator of a row filter; its SQL meaning is decided where filters are used.
enum class FilterOp {
  contains,
  equals,
  isNull,
  notNull,
  ne,
  gt,
  gte,
  lt,
  lte,
  in,
  notIn,
  between,
  notContains,
  startsWith,
  endsWith,
  raw
};
constexpr auto enum_names(FilterOp) {
  return std::array<std::string_view, 16>{"contains",    "equals",     "isNull",   "notNull", "ne",    "gt",
                                          "gte",         "lt",         "lte",      "in",      "notIn", "between",
                                          "notContains", "startsWith", "endsWith", "raw"};
}

// The tags (key "op") of a schema-change operation; the operations' fields
// belong to DDL editing.
enum class DdlOpName {
  createTable,
  addColumn,
  dropColumn,
  alterColumn,
  renameColumn,
  renameTable,
  addIndex,
  dropIndex,
  dropTable,
  truncateTable,
  setTableComment,
  setColumnComment,
  addConstraint,
  dropConstraint
};
constexpr auto enum_names(DdlOpName) {
  return std::array<std::string_view, 14>{"createTable",   "addColumn",     "dropColumn",      "alterColumn",
                                          "renameColumn",  "renameTable",   "addIndex",        "dropIndex",
                                          "dropTable",     "truncateTable", "setTableComment", "setColumnComment",
                                          "addConstraint", "dropConstraint"};
}
inline constexpr std::string_view kDdlOpTagKey = "op";

// A result column.
struct ColumnBrief {
  std::string name;
  std::string data_type;

  static constexpr std::string_view kRecordName = "ColumnBrief";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &ColumnBrief::name),
                      record::required("dataType", &ColumnBrief::data_type)};
  }
  bool operator==(const ColumnBrief&) const = default;
};

struct TableComments {
  std::optional<std::string> schema{};
  std::string table;
  std::vector<std::string> columns{};
  std::optional<std::string> table_comment{};
  std::map<std::string, std::string> column_comments{};  // keyed by column name

  static constexpr std::string_view kRecordName = "TableComments";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &TableComments::schema),
                      record::required("table", &TableComments::table),
                      record::required("columns", &TableComments::columns),
                      record::optional("tableComment", &TableComments::table_comment),
                      record::required("columnComments", &TableComments::column_comments)};
  }
  bool operator==(const TableComments&) const = default;
};

// The allowed values of an enumeration column (multi false) or a set column.
struct EnumValues {
  std::vector<std::string> values{};  // in declared order, unquoted
  bool multi = false;

  static constexpr std::string_view kRecordName = "EnumValues";
  static constexpr auto record_fields() {
    return std::tuple{record::required("values", &EnumValues::values), record::required("multi", &EnumValues::multi)};
  }
  bool operator==(const EnumValues&) const = default;
};

// One user rule of the type mapping between engines; "*" stands for any engine.
struct TypeOverride {
  std::string from = "*";
  std::string to = "*";
  std::string source;
  std::string target;

  static constexpr std::string_view kRecordName = "TypeOverride";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("from", &TypeOverride::from), record::defaulted("to", &TypeOverride::to),
                      record::required("source", &TypeOverride::source),
                      record::required("target", &TypeOverride::target)};
  }
  bool operator==(const TypeOverride&) const = default;
};

// How many rows of another table point at one row, counted up to a cap.
struct ReferencingCount {
  IncomingForeignKey fk;
  std::uint64_t count = 0;
  bool capped = false;  // more rows than the cap; count is then the cap

  static constexpr std::uint64_t kCap = 1000;
  static constexpr std::string_view kRecordName = "ReferencingCount";
  static constexpr auto record_fields() {
    return std::tuple{record::required("fk", &ReferencingCount::fk),
                      record::required("count", &ReferencingCount::count),
                      record::required("capped", &ReferencingCount::capped)};
  }
  bool operator==(const ReferencingCount&) const = default;
};

ReferencingCount referencing_count(IncomingForeignKey fk, std::uint64_t referencing_rows);

}  // namespace pelmar
