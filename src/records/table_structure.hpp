// The structure of one table as an engine's catalog describes it: columns,
// indexes, constraints, foreign keys, triggers and comment, plus the foreign
// keys of other tables that point at it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"

namespace pelmar {

// No "foreign": catalog foreign keys are StructForeignKey records, and the
// kind of a constraint to create is the separate ConstraintDefKind.
enum class ConstraintKind { primary, unique, check };
// Order follows the enumerators. The spelling is exact: `Primary` and `foreign` are refused when
// read.
constexpr auto enum_names(ConstraintKind) { return std::array<std::string_view, 3>{"primary", "unique", "check"}; }

// Optional fields that the array form may leave off are declared `defaulted`
// (an absent default); those the array form needs are `optional`.

struct StructColumn {
  std::string name;
  std::string data_type;
  // The initializers here serve columns built in code: a read still refuses JSON that lacks
  // `nullable`, `isPk` or `isComputed`.
  bool nullable = false;
  // JSON calls this `default`, a C++ keyword that can't name a member.
  std::optional<std::string> default_value{};
  bool is_pk = false;
  bool is_computed = false;
  std::optional<std::string> foreign_key{};
  std::optional<std::string> comment{};
  std::optional<std::string> extra{};
  std::optional<std::string> identity{};
  std::optional<std::string> generated{};
  std::optional<std::string> collation{};
  // SQL Server's name of the column's DEFAULT constraint, which changing the
  // default must drop first; kept in memory only, never in the JSON forms.
  std::optional<std::string> default_constraint{};

  static constexpr std::string_view kRecordName = "StructColumn";
  // The first eight entries, through `comment`, are the places an array must fill, with null for
  // an absent optional one; the last four may be left off the end. So eight elements read and
  // seven don't, though the refusal speaks of 12. A new entry placed before `comment` would shift
  // the elements after it, so a `defaulted` one belongs at the end.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &StructColumn::name),
                      record::required("dataType", &StructColumn::data_type),
                      record::required("nullable", &StructColumn::nullable),
                      record::optional("default", &StructColumn::default_value),
                      record::required("isPk", &StructColumn::is_pk),
                      record::required("isComputed", &StructColumn::is_computed),
                      record::optional("foreignKey", &StructColumn::foreign_key),
                      record::optional("comment", &StructColumn::comment),
                      record::defaulted("extra", &StructColumn::extra),
                      record::defaulted("identity", &StructColumn::identity),
                      record::defaulted("generated", &StructColumn::generated),
                      record::defaulted("collation", &StructColumn::collation)};
  }
  // Compares default_constraint too, which record_fields leaves out, so a column that has it set
  // differs from its own JSON round trip.
  bool operator==(const StructColumn&) const = default;
};

// Holds a column name or an expression such as `lower(x)`. The type doesn't enforce that one of
// them is set, and `{}` reads as a member with neither.
struct IndexMember {
  std::optional<std::string> column{};
  std::optional<std::string> expression{};
  bool descending = false;
  std::optional<std::string> nulls{};  // "FIRST" or "LAST" where it differs from the direction's default
  // Negative numbers are taken too, so -1 is kept as it stands; 9223372036854775808, one past the
  // int64 maximum, is refused.
  std::optional<std::int64_t> prefix{};

  static constexpr std::string_view kRecordName = "IndexMember";
  // Both leading entries are `optional`, so an object may omit them, yet the array form needs both
  // places: `[null]` is refused and `[null,"lower(x)"]` is read.
  static constexpr auto record_fields() {
    return std::tuple{
        record::optional("column", &IndexMember::column), record::optional("expression", &IndexMember::expression),
        record::defaulted("descending", &IndexMember::descending), record::defaulted("nulls", &IndexMember::nulls),
        record::defaulted("prefix", &IndexMember::prefix)};
  }
  // Compares `nulls` as text: an absent one and a spelled-out default for the direction are
  // unequal, so the rule stated at that field matters when two indexes are compared.
  bool operator==(const IndexMember&) const = default;
};

struct StructIndex {
  std::string name;
  std::vector<std::string> columns{};
  bool unique = false;
  std::vector<std::string> include{};
  // Carries what the names in `columns` can't: expressions, direction, placement of nulls and
  // prefix. It may be empty while `columns` is filled, as when JSON leaves the key out.
  std::vector<IndexMember> members{};
  std::optional<std::string> method{};
  std::optional<std::string> kind{};
  std::optional<std::string> predicate{};
  std::optional<std::string> unscriptable{};
  std::optional<std::string> definition{};

  static constexpr std::string_view kRecordName = "StructIndex";
  // An array needs just the first three elements, as in `["i",["a"],false]`; the later entries are
  // `defaulted` and stay empty or absent when left off.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &StructIndex::name),
                      record::required("columns", &StructIndex::columns),
                      record::required("unique", &StructIndex::unique),
                      record::defaulted("include", &StructIndex::include),
                      record::defaulted("members", &StructIndex::members),
                      record::defaulted("method", &StructIndex::method),
                      record::defaulted("kind", &StructIndex::kind),
                      record::defaulted("predicate", &StructIndex::predicate),
                      record::defaulted("unscriptable", &StructIndex::unscriptable),
                      record::defaulted("definition", &StructIndex::definition)};
  }
  bool operator==(const StructIndex&) const = default;
};

struct StructConstraint {
  std::string name;
  // Starts as `primary` in code, but a read needs the key, so JSON without a kind is refused
  // rather than taken for a primary key.
  ConstraintKind kind = ConstraintKind::primary;
  std::vector<std::string> columns{};
  std::optional<std::string> expression{};
  bool system_named = false;
  std::optional<std::string> unscriptable{};

  static constexpr std::string_view kRecordName = "StructConstraint";
  // `columns` is `defaulted` here, unlike in StructIndex, so `["c","check"]` is long enough and a
  // check constraint may go without columns.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &StructConstraint::name),
                      record::required("kind", &StructConstraint::kind),
                      record::defaulted("columns", &StructConstraint::columns),
                      record::defaulted("expression", &StructConstraint::expression),
                      record::defaulted("systemNamed", &StructConstraint::system_named),
                      record::defaulted("unscriptable", &StructConstraint::unscriptable)};
  }
  bool operator==(const StructConstraint&) const = default;
};

struct StructForeignKey {
  std::string name;
  std::vector<std::string> columns{};
  std::optional<std::string> ref_schema{};
  std::string ref_table;
  std::vector<std::string> ref_columns{};
  std::optional<std::string> on_delete{};  // SQL words; null when the engine states none
  std::optional<std::string> on_update{};

  static constexpr std::string_view kRecordName = "StructForeignKey";
  // `onDelete` and `onUpdate` come last but are `optional`, not `defaulted`: an object may omit
  // them, while an array must have all seven elements. `["f",["a"],null,"t",["id"],null]` has six
  // and is refused.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &StructForeignKey::name),
                      record::required("columns", &StructForeignKey::columns),
                      record::optional("refSchema", &StructForeignKey::ref_schema),
                      record::required("refTable", &StructForeignKey::ref_table),
                      record::required("refColumns", &StructForeignKey::ref_columns),
                      record::optional("onDelete", &StructForeignKey::on_delete),
                      record::optional("onUpdate", &StructForeignKey::on_update)};
  }
  bool operator==(const StructForeignKey&) const = default;
};

struct StructTrigger {
  std::string name;
  std::string timing;
  std::string event;  // several events joined with " OR "

  static constexpr std::string_view kRecordName = "StructTrigger";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &StructTrigger::name),
                      record::required("timing", &StructTrigger::timing),
                      record::required("event", &StructTrigger::event)};
  }
  bool operator==(const StructTrigger&) const = default;
};

struct TableStructure {
  std::vector<StructColumn> columns{};
  std::vector<StructIndex> indexes{};
  std::vector<StructTrigger> triggers{};
  std::optional<std::string> comment{};
  std::vector<StructForeignKey> foreign_keys{};
  std::vector<StructConstraint> constraints{};

  static constexpr std::string_view kRecordName = "TableStructure";
  // `columns` and `indexes` must be given, even as `[]`. A missing `triggers`, `foreignKeys` or
  // `constraints` reads as an empty list, but null doesn't, because a vector has no null state;
  // `comment` may be missing or null.
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &TableStructure::columns),
                      record::required("indexes", &TableStructure::indexes),
                      record::defaulted("triggers", &TableStructure::triggers),
                      record::defaulted("comment", &TableStructure::comment),
                      record::defaulted("foreignKeys", &TableStructure::foreign_keys),
                      record::defaulted("constraints", &TableStructure::constraints)};
  }
  // Vectors compare in order, so the same indexes listed in another order make two structures
  // unequal.
  bool operator==(const TableStructure&) const = default;
};

// A foreign key of another table that references this one. Only written.
struct IncomingForeignKey {
  std::string name;
  std::optional<std::string> schema{};
  std::string table;
  std::vector<std::string> columns{};
  std::vector<std::string> ref_columns{};

  static constexpr std::string_view kRecordName = "IncomingForeignKey";
  // `schema` is written as null when absent, so the five keys are present whatever the record
  // holds. This order shows in compact text; a JSON value sorts its keys instead.
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &IncomingForeignKey::name),
                      record::optional("schema", &IncomingForeignKey::schema),
                      record::required("table", &IncomingForeignKey::table),
                      record::required("columns", &IncomingForeignKey::columns),
                      record::required("refColumns", &IncomingForeignKey::ref_columns)};
  }
  bool operator==(const IncomingForeignKey&) const = default;
};

}  // namespace pelmar
