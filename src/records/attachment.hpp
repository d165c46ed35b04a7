// What the front end attaches to a message for the built-in assistant: a
// piece of what the user is looking at. Only read. Fields holding whole JSON
// values from earlier replies are taken as they come, their shape unchecked.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

// The variants stand outside the union so that their member defaults are
// complete when the union's std::variant needs a default value.

// SQL from the query editor.
struct AttachmentEditorSql {
  std::string title;
  std::string sql;
  bool selection = false;  // `sql` is the user's selection
  static constexpr std::string_view kRecordName = "EditorSql";
  static constexpr std::string_view kTag = "editorSql";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("title", &AttachmentEditorSql::title),
                      record::required("sql", &AttachmentEditorSql::sql),
                      record::defaulted("selection", &AttachmentEditorSql::selection)};
  }
  bool operator==(const AttachmentEditorSql&) const = default;
};

// A statement that failed, with the database's error fields.
struct AttachmentError {
  std::string sql;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::int64_t> number;
  std::optional<std::uint32_t> position;
  std::optional<std::uint32_t> line;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> context;
  static constexpr std::string_view kRecordName = "Error";
  static constexpr std::string_view kTag = "error";
  static constexpr auto record_fields() {
    return std::tuple{record::required("sql", &AttachmentError::sql),
                      record::required("message", &AttachmentError::message),
                      record::optional("code", &AttachmentError::code),
                      record::optional("number", &AttachmentError::number),
                      record::optional("position", &AttachmentError::position),
                      record::optional("line", &AttachmentError::line),
                      record::optional("detail", &AttachmentError::detail),
                      record::optional("hint", &AttachmentError::hint),
                      record::optional("context", &AttachmentError::context)};
  }
  bool operator==(const AttachmentError&) const = default;
};

struct AttachmentPlan {
  std::string sql;
  std::string text;  // the plan as lines joined by line feeds
  static constexpr std::string_view kRecordName = "Plan";
  static constexpr std::string_view kTag = "plan";
  static constexpr auto record_fields() {
    return std::tuple{record::required("sql", &AttachmentPlan::sql), record::required("text", &AttachmentPlan::text)};
  }
  bool operator==(const AttachmentPlan&) const = default;
};

struct AttachmentResult {
  std::string sql;
  std::vector<nlohmann::json> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::uint64_t> row_count;
  bool truncated = false;
  static constexpr std::string_view kRecordName = "Result";
  static constexpr std::string_view kTag = "result";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("sql", &AttachmentResult::sql), record::defaulted("columns", &AttachmentResult::columns),
        record::defaulted("rows", &AttachmentResult::rows), record::optional("rowCount", &AttachmentResult::row_count),
        record::defaulted("truncated", &AttachmentResult::truncated)};
  }
  bool operator==(const AttachmentResult&) const = default;
};

struct AttachmentTable {
  std::optional<std::string> schema;
  std::string name;
  static constexpr std::string_view kRecordName = "Table";
  static constexpr std::string_view kTag = "table";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("schema", &AttachmentTable::schema),
                      record::required("name", &AttachmentTable::name)};
  }
  bool operator==(const AttachmentTable&) const = default;
};

struct AttachmentSessions {
  std::vector<nlohmann::json> rows;  // the focused session first
  std::optional<std::string> focus;  // absent: the user asks about all of them
  static constexpr std::string_view kRecordName = "Sessions";
  static constexpr std::string_view kTag = "sessions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("rows", &AttachmentSessions::rows),
                      record::defaulted("focus", &AttachmentSessions::focus)};
  }
  bool operator==(const AttachmentSessions&) const = default;
};

struct AttachmentTopQueries {
  std::string source;
  std::vector<nlohmann::json> rows;  // the focused statement first
  bool focus = false;                // the user asks about the first row only
  static constexpr std::string_view kRecordName = "TopQueries";
  static constexpr std::string_view kTag = "topQueries";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("source", &AttachmentTopQueries::source),
                      record::defaulted("rows", &AttachmentTopQueries::rows),
                      record::defaulted("focus", &AttachmentTopQueries::focus)};
  }
  bool operator==(const AttachmentTopQueries&) const = default;
};

struct AttachmentServer {
  nlohmann::json info;
  nlohmann::json replication;
  static constexpr std::string_view kRecordName = "Server";
  static constexpr std::string_view kTag = "server";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("info", &AttachmentServer::info),
                      record::defaulted("replication", &AttachmentServer::replication)};
  }
  bool operator==(const AttachmentServer&) const = default;
};

// Rows selected in the data grid of a table.
struct AttachmentRows {
  std::string table;  // "schema.name", or the name alone
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  static constexpr std::string_view kRecordName = "Rows";
  static constexpr std::string_view kTag = "rows";
  static constexpr auto record_fields() {
    return std::tuple{record::required("table", &AttachmentRows::table),
                      record::defaulted("columns", &AttachmentRows::columns),
                      record::defaulted("rows", &AttachmentRows::rows)};
  }
  bool operator==(const AttachmentRows&) const = default;
};

struct Attachment {
  using EditorSql = AttachmentEditorSql;
  using Error = AttachmentError;
  using Plan = AttachmentPlan;
  using Result = AttachmentResult;
  using Table = AttachmentTable;
  using Sessions = AttachmentSessions;
  using TopQueries = AttachmentTopQueries;
  using Server = AttachmentServer;
  using Rows = AttachmentRows;

  std::variant<EditorSql, Error, Plan, Result, Table, Sessions, TopQueries, Server, Rows> value;
  static constexpr std::string_view kUnionName = "Attachment";
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const Attachment&) const = default;
};

}  // namespace pelmar
