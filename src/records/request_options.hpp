// Option enumerations of command and tool arguments, and the arguments of the
// assistant's proposal tool, whose keys have a second (camelCase) spelling.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace pelmar {

enum class AuditClass { read, write, delete_, ddl, tx, admin, export_, audit };
constexpr auto enum_names(AuditClass) {
  return std::array<std::string_view, 8>{"read", "write", "delete", "ddl", "tx", "admin", "export", "audit"};
}

enum class AuditOutcome { ok, error, cancelled, abandoned };
constexpr auto enum_names(AuditOutcome) {
  return std::array<std::string_view, 4>{"ok", "error", "cancelled", "abandoned"};
}

enum class ImportMode { insert, upsert, truncate };
constexpr auto enum_names(ImportMode) { return std::array<std::string_view, 3>{"insert", "upsert", "truncate"}; }

enum class ImportErrorPolicy { abort, reject };
constexpr auto enum_names(ImportErrorPolicy) { return std::array<std::string_view, 2>{"abort", "reject"}; }

// One step of a multi-step proposal.
struct StepArg {
  std::optional<std::string> title;
  std::string sql;
  std::optional<std::int64_t> expected_rows;

  static constexpr std::string_view kRecordName = "StepArg";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("title", &StepArg::title), record::required("sql", &StepArg::sql),
                      record::optional("expected_rows", &StepArg::expected_rows).also("expectedRows")};
  }
  bool operator==(const StepArg&) const = default;
};

struct ProposeArgs {
  std::string title;
  std::optional<std::string> sql;
  std::optional<std::string> explanation;
  std::optional<std::string> target_connection;  // id or name
  std::optional<std::vector<StepArg>> steps;
  std::optional<std::string> rollback_sql;
  std::optional<std::string> verify_sql;
  std::optional<std::map<std::string, nlohmann::json>> params;  // values for :name placeholders

  static constexpr std::string_view kRecordName = "ProposeArgs";
  static constexpr auto record_fields() {
    return std::tuple{record::required("title", &ProposeArgs::title),
                      record::optional("sql", &ProposeArgs::sql),
                      record::optional("explanation", &ProposeArgs::explanation),
                      record::optional("target_connection", &ProposeArgs::target_connection).also("targetConnection"),
                      record::optional("steps", &ProposeArgs::steps),
                      record::optional("rollback_sql", &ProposeArgs::rollback_sql).also("rollbackSql"),
                      record::optional("verify_sql", &ProposeArgs::verify_sql).also("verifySql"),
                      record::optional("params", &ProposeArgs::params)};
  }
  bool operator==(const ProposeArgs&) const = default;
};

}  // namespace pelmar
