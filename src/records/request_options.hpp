// Option enumerations of command and tool arguments, and the steps of the
// assistant's proposal tool, whose keys have a second (camelCase) spelling
// (the whole proposal is in records/propose_args.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

enum class AuditClass { read, write, delete_, ddl, tx, admin, export_, audit };
constexpr auto enum_names(AuditClass) {
  return std::array<std::string_view, 8>{"read", "write", "delete", "ddl", "tx", "admin", "export", "audit"};
}

// `started`: the record written before a long action runs; the action's
// outcome is a later record that names it.
enum class AuditOutcome { ok, error, cancelled, abandoned, started };
constexpr auto enum_names(AuditOutcome) {
  return std::array<std::string_view, 5>{"ok", "error", "cancelled", "abandoned", "started"};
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

}  // namespace pelmar
