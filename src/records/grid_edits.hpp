// The edits of a result grid: changed cells, inserted and deleted rows,
// keyed by the row's primary-key values. Cell values are JSON values held by
// value, so this header needs the whole JSON library; it is kept apart from
// records/query_records.hpp so that only the grid-edit code pays for it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record_fields.hpp"

namespace pelmar {

// Column name to value; std::map walks the columns in key order.
using RowValues = std::map<std::string, nlohmann::json>;

struct CellChange {
  std::string column;
  nlohmann::json old_value;  // null is a value: NULL
  nlohmann::json new_value;

  static constexpr std::string_view kRecordName = "CellChange";
  static constexpr auto record_fields() {
    return std::tuple{record::required("column", &CellChange::column), record::required("old", &CellChange::old_value),
                      record::required("new", &CellChange::new_value)};
  }
  bool operator==(const CellChange&) const = default;
};

struct RowUpdate {
  RowValues pk;
  std::vector<CellChange> changes;

  static constexpr std::string_view kRecordName = "RowUpdate";
  static constexpr auto record_fields() {
    return std::tuple{record::required("pk", &RowUpdate::pk), record::required("changes", &RowUpdate::changes)};
  }
  bool operator==(const RowUpdate&) const = default;
};

struct RowDelete {
  RowValues pk;

  static constexpr std::string_view kRecordName = "RowDelete";
  static constexpr auto record_fields() { return std::tuple{record::required("pk", &RowDelete::pk)}; }
  bool operator==(const RowDelete&) const = default;
};

struct Changeset {
  std::vector<RowUpdate> updates;
  std::vector<RowValues> inserts;
  std::vector<RowDelete> deletes;
  std::vector<std::string> json_columns;    // values written and compared as JSON
  std::vector<std::string> binary_columns;  // values given as "0x" hex or base64
  std::vector<std::string> shape_columns;   // MariaDB shapes, whose values are their WKT ("SRID=n;" before it)
  std::vector<std::string> record_columns;  // PostgreSQL composites, compared by the server's text of them
  // PostgreSQL money and money[] columns, written as numeric the server
  // casts: a money text reads by the session's lc_monetary. The driver
  // fills these lists from the catalog; they don't travel.
  std::vector<std::string> money_columns;
  std::vector<std::string> money_array_columns;
  std::vector<std::string> json_array_columns;  // PostgreSQL json[] and jsonb[], whose elements are documents
  std::vector<std::string> hstore_columns;      // PostgreSQL hstore, shown as objects, written in its own form

  static constexpr std::string_view kRecordName = "Changeset";
  static constexpr auto record_fields() {
    return std::tuple{record::required("updates", &Changeset::updates),
                      record::required("inserts", &Changeset::inserts),
                      record::required("deletes", &Changeset::deletes),
                      record::defaulted("jsonColumns", &Changeset::json_columns),
                      record::defaulted("binaryColumns", &Changeset::binary_columns),
                      record::defaulted("shapeColumns", &Changeset::shape_columns),
                      record::defaulted("recordColumns", &Changeset::record_columns)};
  }
  bool operator==(const Changeset&) const = default;
};

}  // namespace pelmar
