// Requests of the data comparison, the copy between connections and the
// database export, and the plan a copy shows before it starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/copy_sources.hpp"
#include "records/import_export_records.hpp"
#include "records/record_fields.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

// Every option may be absent or null: not given.
struct CompareOptions {
  static constexpr record::usize kDefaultRows = 10000;
  static constexpr record::usize kMaxRows = 1000000;

  std::optional<std::vector<std::string>> key_columns;  // none: the primary key
  std::optional<std::vector<std::string>> columns;      // none: the comparison chooses
  std::optional<record::usize> chunk_rows;
  std::optional<record::usize> max_diffs;

  static constexpr std::string_view kRecordName = "CompareOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("keyColumns", &CompareOptions::key_columns),
                      record::defaulted("columns", &CompareOptions::columns),
                      record::defaulted("chunkRows", &CompareOptions::chunk_rows),
                      record::defaulted("maxDiffs", &CompareOptions::max_diffs)};
  }
  // An empty key list counts as not given; a given count is held within
  // 1..1000000 (0 counts as 1).
  std::optional<std::string> after_read() {
    if (key_columns && key_columns->empty()) key_columns.reset();
    for (auto* count : {&chunk_rows, &max_diffs}) {
      if (*count) **count = std::clamp<record::usize>(**count, 1, kMaxRows);
    }
    return std::nullopt;
  }
  record::usize effective_chunk_rows() const { return chunk_rows.value_or(kDefaultRows); }
  record::usize effective_max_diffs() const { return max_diffs.value_or(kDefaultRows); }
  bool operator==(const CompareOptions&) const = default;
};

struct CompareRequest {
  std::string source_id;
  TableInfo source_table;
  std::string target_id;
  TableInfo target_table;
  CompareOptions options;

  static constexpr std::string_view kRecordName = "CompareRequest";
  static constexpr auto record_fields() {
    return std::tuple{record::required("sourceId", &CompareRequest::source_id),
                      record::required("sourceTable", &CompareRequest::source_table),
                      record::required("targetId", &CompareRequest::target_id),
                      record::required("targetTable", &CompareRequest::target_table),
                      record::defaulted("options", &CompareRequest::options)};
  }
  bool operator==(const CompareRequest&) const = default;
};

// The front end fills exactly one of `table` and `create`; the reader does
// not check that.
struct CopyRequest {
  CopySource source;
  std::optional<TableInfo> table;
  std::optional<NewTable> create;
  std::vector<ColumnMap> mapping;  // source by index, target by name
  ImportMode mode = ImportMode::insert;
  std::vector<std::string> keys;  // the columns an upsert matches on

  static constexpr std::string_view kRecordName = "CopyRequest";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("source", &CopyRequest::source), record::optional("table", &CopyRequest::table),
        record::optional("create", &CopyRequest::create), record::required("mapping", &CopyRequest::mapping),
        record::defaulted("mode", &CopyRequest::mode),    record::defaulted("keys", &CopyRequest::keys)};
  }
  bool operator==(const CopyRequest&) const = default;
};

struct CopyPlan {
  std::vector<PreviewColumn> columns;
  std::string suggested_name;         // for a new target table
  std::optional<std::uint64_t> rows;  // none when not known beforehand
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "CopyPlan";
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &CopyPlan::columns),
                      record::required("suggestedName", &CopyPlan::suggested_name),
                      record::optional("rows", &CopyPlan::rows), record::required("warnings", &CopyPlan::warnings)};
  }
  bool operator==(const CopyPlan&) const = default;
};

struct DumpOptions {
  bool data = true;   // false: schema only
  bool copy = false;  // rows as PostgreSQL COPY blocks instead of INSERTs
  bool gzip = false;

  static constexpr std::string_view kRecordName = "DumpOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("data", &DumpOptions::data), record::defaulted("copy", &DumpOptions::copy),
                      record::defaulted("gzip", &DumpOptions::gzip)};
  }
  bool operator==(const DumpOptions&) const = default;
};

}  // namespace pelmar
