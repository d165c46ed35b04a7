// A column or a constraint to create, as the structure editor asks for it.
// Read only; kept apart from the catalog records it resembles.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

// Describes a column and a constraint as plain aggregates whose record_fields tuples tie JSON keys
// to members, so the record reader can fill them from an object or an array. Tuple order is also
// element order in the array form, so moving an entry changes what an existing array means.
// Reading checks shapes, not sense: a foreign constraint with no columns and no referenced table
// is still accepted.
enum class ConstraintDefKind { primary, unique, check, foreign };
// One name per enumerator, in the same order; a new kind needs its name here and a larger array
// size.
constexpr auto enum_names(ConstraintDefKind) {
  return std::array<std::string_view, 4>{"primary", "unique", "check", "foreign"};
}

struct ColumnDef {
  std::string name;
  std::string data_type;
  // The initializers here and on is_pk serve code that builds a ColumnDef; a JSON object must
  // still give both keys.
  bool nullable = false;
  bool is_pk = false;
  std::optional<std::string> default_value{};
  std::optional<std::string> extra{};
  std::optional<std::string> comment{};

  static constexpr std::string_view kRecordName = "ColumnDef";
  // The four required entries come first, so an array may stop after them: ["id", "INTEGER",
  // false, true] leaves the last three empty.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &ColumnDef::name),
                      record::required("dataType", &ColumnDef::data_type),
                      record::required("nullable", &ColumnDef::nullable),
                      record::required("isPk", &ColumnDef::is_pk),
                      record::defaulted("default", &ColumnDef::default_value),
                      record::defaulted("extra", &ColumnDef::extra),
                      record::defaulted("comment", &ColumnDef::comment)};
  }
  bool operator==(const ColumnDef&) const = default;
};

struct ConstraintDef {
  std::string name;  // empty leaves the naming to the server
  ConstraintDefKind kind = ConstraintDefKind::primary;
  std::vector<std::string> columns{};
  std::optional<std::string> expression{};
  std::optional<std::string> ref_schema{};
  std::optional<std::string> ref_table{};
  std::vector<std::string> ref_columns{};
  std::optional<std::string> on_delete{};  // absent: no action clause
  std::optional<std::string> on_update{};

  static constexpr std::string_view kRecordName = "ConstraintDef";
  // An object may omit name, but an array must fill its position to reach the required kind, as in
  // ["", "check"].
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("name", &ConstraintDef::name),
                      record::required("kind", &ConstraintDef::kind),
                      record::defaulted("columns", &ConstraintDef::columns),
                      record::defaulted("expression", &ConstraintDef::expression),
                      record::defaulted("refSchema", &ConstraintDef::ref_schema),
                      record::defaulted("refTable", &ConstraintDef::ref_table),
                      record::defaulted("refColumns", &ConstraintDef::ref_columns),
                      record::defaulted("onDelete", &ConstraintDef::on_delete),
                      record::defaulted("onUpdate", &ConstraintDef::on_update)};
  }
  bool operator==(const ConstraintDef&) const = default;
};

}  // namespace pelmar
