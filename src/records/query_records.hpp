// What the front end asks of table rows and statements (pages, filters,
// sorts, parameters), and the pages and change counts the back end answers
// with. The edits of a result grid are in records/grid_edits.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/catalog_details.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

// The application-wide query settings.
struct QueryOptions {
  bool mysql_warnings = true;  // list the server's warnings after a MySQL statement

  static constexpr std::string_view kRecordName = "QueryOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("mysqlWarnings", &QueryOptions::mysql_warnings)};
  }
  bool operator==(const QueryOptions&) const = default;
};

struct Sort {
  std::string column;
  bool desc = false;

  static constexpr std::string_view kRecordName = "Sort";
  static constexpr auto record_fields() {
    return std::tuple{record::required("column", &Sort::column), record::required("desc", &Sort::desc)};
  }
  bool operator==(const Sort&) const = default;
};

// A condition on a named column; its reader errors call it `Filter`.
struct RowFilter {
  std::string column;
  FilterOp op = FilterOp::contains;
  std::string value;  // ignored by isNull and notNull

  static constexpr std::string_view kRecordName = "Filter";
  static constexpr auto record_fields() {
    return std::tuple{record::required("column", &RowFilter::column), record::required("op", &RowFilter::op),
                      record::required("value", &RowFilter::value)};
  }
  bool operator==(const RowFilter&) const = default;
};

// A condition on a query result's column, given by its position.
struct ClientFilter {
  record::usize column = 0;
  FilterOp op = FilterOp::contains;
  std::string value;

  static constexpr std::string_view kRecordName = "ClientFilter";
  static constexpr auto record_fields() {
    return std::tuple{record::required("column", &ClientFilter::column), record::required("op", &ClientFilter::op),
                      record::defaulted("value", &ClientFilter::value)};
  }
  bool operator==(const ClientFilter&) const = default;
};

// One page of a table's rows. The reader puts no bounds on limit and offset.
struct FetchOptions {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::optional<Sort> sort;
  std::vector<RowFilter> filters;  // all must hold

  static constexpr std::string_view kRecordName = "FetchOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::required("limit", &FetchOptions::limit),
                      record::required("offset", &FetchOptions::offset), record::optional("sort", &FetchOptions::sort),
                      record::required("filters", &FetchOptions::filters)};
  }
  bool operator==(const FetchOptions&) const = default;
};

// A named statement parameter; the value is always text (or none).
struct ParamInput {
  std::string name;
  std::string type = "auto";
  std::optional<std::string> value;

  static constexpr std::string_view kRecordName = "ParamInput";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &ParamInput::name), record::defaulted("type", &ParamInput::type),
                      record::defaulted("value", &ParamInput::value)};
  }
  bool operator==(const ParamInput&) const = default;
};

// ------------------------------------------------------------ replies --

struct RowsPage {
  std::vector<ColumnBrief> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::int64_t> total_estimate;  // none when the engine has no estimate
  std::string query;

  static constexpr std::string_view kRecordName = "RowsPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &RowsPage::columns), record::required("rows", &RowsPage::rows),
                      record::optional("totalEstimate", &RowsPage::total_estimate),
                      record::required("query", &RowsPage::query)};
  }
  bool operator==(const RowsPage&) const = default;
};

struct ChangeCounts {
  std::uint64_t updated = 0;
  std::uint64_t inserted = 0;
  std::uint64_t deleted = 0;

  static constexpr std::string_view kRecordName = "ChangeCounts";
  static constexpr auto record_fields() {
    return std::tuple{record::required("updated", &ChangeCounts::updated),
                      record::required("inserted", &ChangeCounts::inserted),
                      record::required("deleted", &ChangeCounts::deleted)};
  }
  bool operator==(const ChangeCounts&) const = default;
};

}  // namespace pelmar
