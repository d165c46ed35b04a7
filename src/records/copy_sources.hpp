// Small tagged arguments the front end sends: one change to a table's indexes,
// what a data copy reads, and one side of a schema comparison. Only read.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/query_records.hpp"
#include "records/record_fields.hpp"
#include "records/schema_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

struct IndexFix {
  struct Drop {
    std::string index;  // as the table's structure names it
    static constexpr std::string_view kRecordName = "Drop";
    static constexpr std::string_view kTag = "drop";
    static constexpr auto record_fields() { return std::tuple{record::required("index", &Drop::index)}; }
    bool operator==(const Drop&) const = default;
  };
  struct Create {
    std::vector<std::string> columns;  // in key order
    static constexpr std::string_view kRecordName = "Create";
    static constexpr std::string_view kTag = "create";
    static constexpr auto record_fields() { return std::tuple{record::required("columns", &Create::columns)}; }
    bool operator==(const Create&) const = default;
  };

  std::variant<Drop, Create> value;
  static constexpr std::string_view kUnionName = "IndexFix";
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const IndexFix&) const = default;
};

struct CopySource {
  struct Table {
    TableInfo table;
    static constexpr std::string_view kRecordName = "Table";
    static constexpr std::string_view kTag = "table";
    static constexpr auto record_fields() { return std::tuple{record::required("table", &Table::table)}; }
    bool operator==(const Table&) const = default;
  };
  // The rows of a statement's result.
  struct Sql {
    std::string sql;
    std::vector<ParamInput> params;
    static constexpr std::string_view kRecordName = "Sql";
    static constexpr std::string_view kTag = "sql";
    static constexpr auto record_fields() {
      return std::tuple{record::required("sql", &Sql::sql), record::defaulted("params", &Sql::params)};
    }
    bool operator==(const Sql&) const = default;
  };

  std::variant<Table, Sql> value;
  static constexpr std::string_view kUnionName = "CopySource";
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const CopySource&) const = default;
};

struct DiffSide {
  // A saved connection whose current schema is the side.
  struct Connection {
    std::string id;
    static constexpr std::string_view kRecordName = "Connection";
    static constexpr std::string_view kTag = "connection";
    static constexpr auto record_fields() { return std::tuple{record::required("id", &Connection::id)}; }
    bool operator==(const Connection&) const = default;
  };
  // A whole snapshot as snapshot_read returned it, taken unchanged.
  struct Snapshot {
    SchemaSnapshot snapshot;
    static constexpr std::string_view kRecordName = "Snapshot";
    static constexpr std::string_view kTag = "snapshot";
    static constexpr auto record_fields() { return std::tuple{record::required("snapshot", &Snapshot::snapshot)}; }
    bool operator==(const Snapshot&) const = default;
  };

  std::variant<Connection, Snapshot> value;
  static constexpr std::string_view kUnionName = "DiffSide";
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const DiffSide&) const = default;
};

}  // namespace pelmar
