/*
 * Turns a link of the data map into a foreign key draft, lists the rows that stand in its way, and
 * recognises the statements a plan may contain. foreign_key_draft and orphans_sql both start from
 * the link's paired column evidence and refuse names with unsafe characters before any name is
 * used. The draft answers with a sentence saying why it was refused, while orphans_sql just
 * returns nothing. is_plan_statement works on text alone: a statement must match a known form, and
 * outside the fixed control statements the SQL classifier must agree with it.
 */
#include "datamap_cmd/promotion.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "datamap/build/build_map.hpp"
#include "datamap/key_sets.hpp"
#include "datamap/map_links.hpp"
#include "datamap/name_inference.hpp"
#include "datamap_cmd/join_text.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Works on a copy, because the order of the evidence's columns pairs child with parent and must
// not change.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

// The name must match exactly, case included. The pointer leads into `structure` and is valid only
// as long as that is.
const StructColumn* column_of(const TableStructure& structure, std::string_view name) {
  const auto found = std::ranges::find(structure.columns, name, &StructColumn::name);
  return found == structure.columns.end() ? nullptr : &*found;
}

// Expects both column lists to be equally long, since one index walks both. Type families are
// compared, not exact types, so two declarations of one family pass; a type without a known family
// is refused.
std::optional<std::string> pair_refusal(const TableStructure& child, const TableStructure& parent,
                                        const Evidence& columns) {
  for (std::size_t i = 0; i < columns.from_columns.size(); ++i) {
    const StructColumn* from = column_of(child, columns.from_columns[i]);
    const StructColumn* to = column_of(parent, columns.to_columns[i]);
    if (from == nullptr || to == nullptr)
      return fmt::format("{} or {} isn't a column any more.", columns.from_columns[i], columns.to_columns[i]);
    const std::optional<std::string> from_family = type_family(from->data_type);
    const std::optional<std::string> to_family = type_family(to->data_type);
    if (!from_family || !to_family || *from_family != *to_family)
      return fmt::format("Types differ: {} is {}, {} is {}.", from->name, from->data_type, to->name, to->data_type);
  }
  return std::nullopt;
}

// Called only with a count above zero, which is what makes the cast to unsigned sound.
std::string orphan_refusal(std::int64_t orphans) {
  const std::string count = format_thousands(static_cast<std::uint64_t>(orphans));
  return orphans == 1 ? count + " row has no parent \u2014 fix them first."
                      : count + " rows have no parent \u2014 fix them first.";
}

// Works by character, not by byte, so an accented letter becomes one underscore: "Größe Nr" gives
// "gr__e_nr". The result is plain ASCII, which lets constraint_name cut it at any byte.
std::string name_part(std::string_view name) {
  std::string part;
  for (const char32_t scalar : utf8_scalars(name)) {
    if (scalar >= 'A' && scalar <= 'Z') {
      part.push_back(static_cast<char>(scalar - 'A' + 'a'));
    } else if ((scalar >= 'a' && scalar <= 'z') || (scalar >= '0' && scalar <= '9') || scalar == '_') {
      part.push_back(static_cast<char>(scalar));
    } else {
      part.push_back('_');
    }
  }
  return part;
}

std::vector<std::string> table_names_of(const MapNode& node) {
  std::vector<std::string> names{node.name};
  if (node.schema) names.push_back(*node.schema);
  return names;
}

}  // namespace

// Avoids the names of the child's foreign keys, constraints and indexes, compared without regard
// to ASCII case. If fk_orders_users is taken, fk_orders_users_2 is tried, then _3, and so on.
std::string constraint_name(std::string_view child, std::string_view parent, const TableStructure& child_structure) {
  const std::string base = ("fk_" + name_part(child) + "_" + name_part(parent)).substr(0, kConstraintNameLimit);
  std::set<std::string> taken;
  for (const StructForeignKey& key : child_structure.foreign_keys) taken.insert(ascii_lowered(key.name));
  for (const StructConstraint& constraint : child_structure.constraints) taken.insert(ascii_lowered(constraint.name));
  for (const StructIndex& index : child_structure.indexes) taken.insert(ascii_lowered(index.name));
  std::string candidate = base;
  for (std::size_t n = 2; taken.contains(ascii_lowered(candidate)); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The base is shortened to make room for the suffix. Appending to a base already at the limit
    // would make the name too long, and cutting afterwards would remove the number that sets it
    // apart.
    candidate = base.substr(0, kConstraintNameLimit - suffix.size()) + suffix;
  }
  return candidate;
}

// The checks run in order and the first that fails gives the answer, so the user sees one reason
// at a time. Later steps lean on earlier ones: the columns are used only after the null test, and
// the orphan count is read only once it is known to exist.
std::variant<ForeignKeyDraft, std::string> foreign_key_draft(const DataMap& map, std::string_view link_id,
                                                             std::optional<std::int64_t> orphans,
                                                             const TableStructure& parent,
                                                             const TableStructure& child) {
  const auto link = std::ranges::find(map.edges, link_id, &Edge::id);
  if (link == map.edges.end()) return std::string(kLinkNotInMap);
  if (std::ranges::any_of(link->evidence, [](const Evidence& item) { return item.kind == EvidenceKind::declared_fk; }))
    return std::string("This link is already a foreign key.");
  const Evidence* columns = paired_column_evidence(*link);
  if (columns == nullptr) return std::string("This link has no columns.");
  // No count means the link was never measured, which is not the same as zero orphans; only a
  // measured zero goes on.
  if (!orphans) return std::string("Measure the link first.");
  if (*orphans > 0) return orphan_refusal(*orphans);
  const std::vector<std::string> wanted = sorted(columns->to_columns);
  const std::vector<std::vector<std::string>> keys = unique_key_sets(parent);
  // Both sides are sorted because a key's column order doesn't affect uniqueness: a key on (a, b)
  // serves a link to (b, a). The sets must be equal, so a key on (a) alone doesn't serve a link to
  // (a, b).
  if (std::ranges::none_of(keys, [&](const std::vector<std::string>& key) { return sorted(key) == wanted; })) {
    return fmt::format("{} isn't the primary key or a unique key of the parent table, so it can't be referenced.",
                       fmt::join(columns->to_columns, ", "));
  }
  if (auto refused = pair_refusal(child, parent, *columns)) return std::move(*refused);
  const MapNode* child_node = find_node(map, link->from);
  const MapNode* parent_node = find_node(map, link->to);
  if (child_node == nullptr || parent_node == nullptr)
    return std::string("One of the tables is no longer in the database.");
  // Views and other nodes end here; the table references below are dereferenced without a test and
  // rely on this.
  if (child_node->kind != NodeKind::table || parent_node->kind != NodeKind::table)
    return std::string("Only tables can have foreign keys.");
  // Gathers every name the draft uses, schemas included, so that one check covers them all.
  std::vector<std::string> names = table_names_of(*child_node);
  const std::vector<std::string> parent_names = table_names_of(*parent_node);
  names.insert(names.end(), parent_names.begin(), parent_names.end());
  names.insert(names.end(), columns->from_columns.begin(), columns->from_columns.end());
  names.insert(names.end(), columns->to_columns.begin(), columns->to_columns.end());
  if (!sql_names_safe(names))
    return std::string(
        "A table or column name here holds control or line-break characters, so no statement is drafted for it.");
  // The columns go in as the evidence lists them, not sorted, so each child column still faces its
  // own parent column.
  return ForeignKeyDraft{*table_ref_of_node(*child_node), constraint_name(child_node->name, parent_node->name, child),
                         columns->from_columns, *table_ref_of_node(*parent_node), columns->to_columns};
}

// Returns nothing when the link, a table or the column pairing can't be found, when the gate hides
// something needed, or when a name is unsuitable. The caller isn't told which.
std::optional<std::string> orphans_sql(Engine engine, const HiddenColumns& gate, const DataMap& map,
                                       std::string_view link_id) {
  const auto link = std::ranges::find(map.edges, link_id, &Edge::id);
  if (link == map.edges.end()) return std::nullopt;
  const Evidence* columns = paired_column_evidence(*link);
  const MapNode* child_node = find_node(map, link->from);
  const MapNode* parent_node = find_node(map, link->to);
  if (columns == nullptr || child_node == nullptr || parent_node == nullptr) return std::nullopt;
  const std::optional<TableInfo> child = table_ref_of_node(*child_node);
  const std::optional<TableInfo> parent = table_ref_of_node(*parent_node);
  if (!child || !parent) return std::nullopt;
  // The key columns must be visible even if they aren't selected: the condition tests them, so the
  // rows returned would tell something about their values.
  if (hidden_reason(gate, child_node->name, columns->from_columns) ||
      hidden_reason(gate, parent_node->name, columns->to_columns))
    return std::nullopt;
  // Only the child's visible columns are listed, by name rather than with a star, which would
  // bring the hidden ones back.
  const std::vector<std::string> selected = visible_columns_of(gate, map, link->from);
  if (selected.empty()) return std::nullopt;
  std::vector<std::string> names = table_names_of(*child_node);
  const std::vector<std::string> parent_names = table_names_of(*parent_node);
  names.insert(names.end(), parent_names.begin(), parent_names.end());
  names.insert(names.end(), selected.begin(), selected.end());
  names.insert(names.end(), columns->from_columns.begin(), columns->from_columns.end());
  names.insert(names.end(), columns->to_columns.begin(), columns->to_columns.end());
  if (!sql_names_safe(names)) return std::nullopt;

  const QuoteIdent quote = engine_quoting(engine);
  const LinkSqlParts parts = link_sql_parts(engine, *child, *parent, columns->from_columns, columns->to_columns);
  std::vector<std::string> listed;
  for (const std::string& column : selected) listed.push_back("c." + quote(column));
  std::vector<std::string> filled;
  // A child row with a NULL in its key refers to nothing and is no orphan. Without this test it
  // would be listed, because a comparison with NULL never finds a parent.
  for (const std::string& column : columns->from_columns) filled.push_back("c." + quote(column) + " IS NOT NULL");
  // The aliases are fixed: c is the child row outside, p the parent row inside. The selected
  // columns carry the c prefix, so a name that both tables share stays unambiguous.
  const std::string condition = fmt::format("{} AND NOT EXISTS (SELECT 1 FROM {} p WHERE {})",
                                            fmt::join(filled, " AND "), parts.parent_table, parts.parent_to_child);
  const std::string sql = sample_select_sql(engine, fmt::format("{}", fmt::join(listed, ", ")),
                                            parts.child_table + " c", condition, std::nullopt, kOrphanRows);
  return vet_generated_sql(engine, sql);
}

// An allow list: what matches no form below is refused. The forms are compared with an upper-cased
// copy, so keyword case doesn't matter, while the classifier gets the text as written.
bool is_plan_statement(Engine engine, std::string_view statement) {
  if (has_unsafe_name_char(statement)) return false;
  const std::string_view trimmed = trim_ascii_space(statement);
  const std::string text = ascii_uppered(trimmed);
  if (text.empty()) return false;
  // These must equal the whole trimmed text, so "COMMIT" passes but "COMMIT;" does not.
  for (std::string_view control : {"BEGIN", "COMMIT", "START TRANSACTION", "BEGIN TRANSACTION", "COMMIT TRANSACTION"})
    if (text == control) return true;
  if (engine == Engine::mssql && text == "SET XACT_ABORT ON") return true;
  if (text.size() < 12) return false;
  // The opening words only choose which class to expect; the classifier reads the whole statement
  // and has the last word.
  if (text.starts_with("DELETE FROM ")) return classify_sql(trimmed, engine) == StatementClass::delete_;
  if (text.starts_with("SELECT COUNT(*) AS SHOULD_BE_0 ")) return classify_sql(trimmed, engine) == StatementClass::read;
  // The deletion plan's count checks: a read that fails when a count differs,
  // in exactly the form the plan writes, its stop text a plain literal.
  static const std::regex count_check(
      R"(^SELECT (CAST\(CASE WHEN COUNT\(\*\) [=>] \d+ THEN '0' ELSE '[^'\\]*' END AS INTEGER\)|)"
      R"(IF\(COUNT\(\*\) [=>] \d+, 0, ~0 \+ LENGTH\('[^'\\]*'\)\)|)"
      R"(CASE WHEN COUNT\(\*\) [=>] \d+ THEN 0 ELSE JSON_EXTRACT\('\{\}', '[^'\\]*'\) END) AS ROWS_AS_PLANNED FROM )");
  // The pattern is anchored at the start and ends at FROM; what follows is left to the classifier,
  // which must call it a read. The stop text may hold neither quote nor backslash, so it can't end
  // its literal early.
  if (std::regex_search(text, count_check)) return classify_sql(trimmed, engine) == StatementClass::read;
  // A reference cleared to break a cycle: names set to NULL, nothing else.
  static const std::string name = R"((?:"(?:[^"]|"")+"|`(?:[^`]|``)+`|\[(?:[^\]]|\]\])+\]))";
  // A name must be quoted in one of three styles, with its closing mark doubled inside. SET "x" =
  // NULL, "y" = NULL fits, while "x" = 0 does not.
  static const std::string cleared = name + " = NULL";
  static const std::regex set_null("^UPDATE " + name + "(?:\\." + name + ")? SET (?:" + cleared + ", )*" + cleared +
                                   " WHERE ");
  // The pattern also requires WHERE after the last assignment, so an update of the whole table is
  // refused.
  if (std::regex_search(text, set_null)) return classify_sql(trimmed, engine) == StatementClass::write;
  return false;
}

}  // namespace pelmar
