// Builders of tables and a one-text rendering of plan items for the diff's tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_fields.hpp"
#include "records/schema_records.hpp"

namespace pelmar::diff_test {

inline StructColumn column(std::string name, std::string type, bool nullable = true,
                           std::optional<std::string> default_value = std::nullopt) {
  StructColumn out;
  out.name = std::move(name);
  out.data_type = std::move(type);
  out.nullable = nullable;
  out.default_value = std::move(default_value);
  return out;
}

inline TableSnap table(std::string name, std::vector<StructColumn> columns, std::vector<std::string> pk = {},
                       std::optional<std::string> schema = std::nullopt) {
  TableSnap out;
  out.table = TableInfo{std::move(schema), std::move(name), TableKind::table};
  out.structure.columns = std::move(columns);
  out.pk = std::move(pk);
  return out;
}

// "id [action kind] summary (selected, manual)", then "up <phase> <rank>: <sql>",
// "down ...", "warning: ...", "risk: text | check | label" lines.
inline std::string describe(const PlanItem& item) {
  std::string out = item.id + " [" + item.action + " " + item.kind + "] " + item.summary;
  if (!item.selected) out += " (unselected)";
  if (item.manual) out += " (manual)";
  if (item.lossy) out += "\n  lossy: " + *item.lossy;
  for (const auto& s : item.up)
    out += "\n  up " + std::string(record::enum_name(s.phase)) + " " + std::to_string(s.rank) + ": " + s.sql;
  for (const auto& s : item.down)
    out += "\n  down " + std::string(record::enum_name(s.phase)) + " " + std::to_string(s.rank) + ": " + s.sql;
  for (const auto& w : item.warnings) out += "\n  warning: " + w;
  for (const auto& r : item.risks)
    out += "\n  risk: " + r.text + " | " + r.check.value_or("-") + " | " + r.check_label.value_or("-");
  return out;
}

inline std::string describe(const std::vector<PlanItem>& items) {
  std::string out;
  for (const auto& item : items) out += describe(item) + "\n";
  return out;
}

// With PELMAR_PRINT_DIFF set to a file, each case's rendering is appended
// there under "== <name>", to review when a case is added or changed.
inline void print_case(std::string_view name, std::string_view rendering) {
  if (const char* path = std::getenv("PELMAR_PRINT_DIFF"))
    std::ofstream(path, std::ios::app) << "== " << name << "\n" << rendering;
}

}  // namespace pelmar::diff_test
