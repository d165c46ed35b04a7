// The payloads of the query events that a statement's run sends to every
// window: "query:columns", "query:rows", "query:message", then "query:done"
// or "query:error". Each carries the query id the front end gave the run.
// Only written, as event payloads (record::to_json_value).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/catalog_details.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

// "query:columns": a result set starts.
struct QueryColumnsEvent {
  std::string query_id;
  std::vector<ColumnBrief> columns;

  static constexpr std::string_view kRecordName = "QueryColumnsEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("queryId", &QueryColumnsEvent::query_id),
                      record::required("columns", &QueryColumnsEvent::columns)};
  }
  bool operator==(const QueryColumnsEvent&) const = default;
};

// "query:rows": one batch, each row a JSON value per column.
struct QueryRowsEvent {
  std::string query_id;
  std::vector<std::vector<nlohmann::json>> rows;

  static constexpr std::string_view kRecordName = "QueryRowsEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("queryId", &QueryRowsEvent::query_id),
                      record::required("rows", &QueryRowsEvent::rows)};
  }
  bool operator==(const QueryRowsEvent&) const = default;
};

// "query:message": a notice or message of the server.
struct QueryMessageEvent {
  std::string query_id;
  std::string message;

  static constexpr std::string_view kRecordName = "QueryMessageEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("queryId", &QueryMessageEvent::query_id),
                      record::required("message", &QueryMessageEvent::message)};
  }
  bool operator==(const QueryMessageEvent&) const = default;
};

// "query:done": the statement ended without error.
struct QueryDoneEvent {
  std::string query_id;
  std::uint64_t row_count = 0;
  std::uint64_t affected_rows = 0;
  std::uint64_t elapsed_ms = 0;
  bool truncated = false;  // the row cap dropped rows of a result set

  static constexpr std::string_view kRecordName = "QueryDoneEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("queryId", &QueryDoneEvent::query_id),
                      record::required("rowCount", &QueryDoneEvent::row_count),
                      record::required("affectedRows", &QueryDoneEvent::affected_rows),
                      record::required("elapsedMs", &QueryDoneEvent::elapsed_ms),
                      record::required("truncated", &QueryDoneEvent::truncated)};
  }
  bool operator==(const QueryDoneEvent&) const = default;
};

// "query:error": the statement failed or was given up.
struct QueryErrorEvent {
  std::string query_id;
  nlohmann::json error;  // the AppError's JSON object

  static constexpr std::string_view kRecordName = "QueryErrorEvent";
  static constexpr auto record_fields() {
    return std::tuple{record::required("queryId", &QueryErrorEvent::query_id),
                      record::required("error", &QueryErrorEvent::error)};
  }
  bool operator==(const QueryErrorEvent&) const = default;
};

}  // namespace pelmar
