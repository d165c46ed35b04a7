/*
 * Resolves a policy and a catalog into one HiddenColumns value and answers from it whether a
 * column, an object or a map node may be read or shown. resolve_hidden_columns must succeed first;
 * the predicates only read its result. Catalog names are looked up lower-cased, so the sets must
 * hold lower-case names, while redact patterns handle case themselves. hidden_reason and
 * is_node_hidden combine the simpler predicates into a refusal or a yes or no.
 */
#include "gate/redact/hidden_columns.hpp"

#include <algorithm>

#include "gate/redact/name_patterns.hpp"
#include "records/data_map.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kUnreadableSettings =
    "The hidden-column settings of this connection couldn't be read, so nothing was read.";

// An empty set holds nothing: most connections hide nothing, and lowering every name of a large map costs.
bool contains_lowered(const NameSet& set, std::string_view name) {
  return !set.empty() && set.contains(unicode_lower(name));
}

NameSet unreadable_objects_of(const PolicyCatalog& catalog) {
  NameSet unreadable;
  // The sum is an upper bound, since a relation can occur in several of these sets and is stored
  // once.
  unreadable.reserve(catalog.views_reading_hidden.size() + catalog.uncheckable_relations.size() + catalog.views.size() +
                     catalog.matview_definitions.size() + catalog.hidden_sequences.size() +
                     catalog.hidden_feeds.size());
  unreadable.insert(catalog.views_reading_hidden.begin(), catalog.views_reading_hidden.end());
  // A sequence's rows are the values its hidden column takes.
  unreadable.insert(catalog.hidden_sequences.begin(), catalog.hidden_sequences.end());
  // So are the rows of a table a hidden column is filled from.
  unreadable.insert(catalog.hidden_feeds.begin(), catalog.hidden_feeds.end());
  unreadable.insert(catalog.uncheckable_relations.begin(), catalog.uncheckable_relations.end());
  // Views and materialized views go in by name whatever they read, so a view over visible columns
  // is unreadable too; views_shown_in_map is what keeps such a view listed.
  for (const auto& [name, entries] : catalog.views) unreadable.insert(name);
  for (const auto& [name, definitions] : catalog.matview_definitions) unreadable.insert(name);
  return unreadable;
}

}  // namespace

Result<HiddenColumns> resolve_hidden_columns(const RedactionPolicy& policy, const PolicyCatalog& catalog) {
  // Patterns with no known relation mean the catalog wasn't filled, unless from_engine says the
  // database really is empty. Continuing on an unfilled catalog would treat its empty sets as
  // "nothing hidden".
  if (!policy.redact.empty() && catalog.relations.empty() && !catalog.from_engine)
    return fail(AppError::query(std::string(kUnreadableSettings)));
  HiddenColumns hc{
      policy.redact, policy.allow, policy.data_mode, catalog.hidden_columns, catalog.tables_with_hidden, {}, {}};
  // The two object sets stay empty when there are neither patterns nor hidden columns, so views
  // remain readable on such a connection.
  if (!policy.redact.empty() || !catalog.hidden_columns.empty()) {
    hc.unreadable_objects = unreadable_objects_of(catalog);
    hc.views_shown_in_map = catalog.views_reading_visible_only;
  }
  return hc;
}

bool is_hidden_column(const HiddenColumns& hc, std::string_view name) {
  return matches_any_pattern(hc.redact, name) || contains_lowered(hc.hidden_columns, name);
}

bool has_hidden_columns(const HiddenColumns& hc, std::string_view table) {
  return contains_lowered(hc.tables_with_hidden, table);
}

bool is_readable_object(const HiddenColumns& hc, std::string_view name) {
  return !contains_lowered(hc.unreadable_objects, name);
}

std::vector<std::string> visible_columns_of(const HiddenColumns& hc, const DataMap& map, const std::string& node_id) {
  std::vector<std::string> visible;
  const auto entry = map.columns.find(node_id);
  // An unknown node gives the same empty list as a node whose columns are all hidden; callers
  // can't tell the two apart.
  if (entry == map.columns.end()) return visible;
  for (const std::string& column : entry->second) {
    if (!is_hidden_column(hc, column)) visible.push_back(column);
  }
  return visible;
}

bool is_shown_in_map(const HiddenColumns& hc, std::string_view name) {
  return is_readable_object(hc, name) || contains_lowered(hc.views_shown_in_map, name);
}

bool is_node_hidden(const HiddenColumns& hc, const DataMap& map, const MapNode& node) {
  if (node.kind != NodeKind::table && node.kind != NodeKind::view && node.kind != NodeKind::materialized_view) {
    return false;
  }
  // The node's own name is tested like a column name, so with the pattern "secret" a table called
  // Secret is withheld whatever its columns are.
  if (!is_shown_in_map(hc, node.name) || is_hidden_column(hc, node.name)) return true;
  const auto entry = map.columns.find(node.id);
  // all_of is true for an empty list, so without this check a table with no known columns would
  // count as hidden.
  if (entry == map.columns.end() || entry->second.empty()) return false;
  return std::ranges::all_of(entry->second, [&](const std::string& column) { return is_hidden_column(hc, column); });
}

std::optional<AppError> hidden_reason(const HiddenColumns& hc, std::string_view object,
                                      const std::vector<std::string>& columns) {
  // The object is judged before its columns, so an unreadable view gives this reason even when a
  // hidden column is named as well.
  if (!is_readable_object(hc, object)) {
    return AppError::query(std::string(object) + " reads columns hidden on this connection, so it isn't read here.");
  }
  for (const std::string& column : columns) {
    if (!is_hidden_column(hc, column)) continue;
    // Only the wording depends on this test. A column that is both matched by a pattern and listed
    // in the catalog is reported as a pattern match, and neither message repeats the column's
    // name.
    if (matches_any_pattern(hc.redact, column)) {
      return AppError::query("This uses a hidden column (matching the redaction rules), so it isn't read.");
    }
    return AppError::query("This uses a hidden column (hidden by the policy), so it isn't read.");
  }
  return std::nullopt;
}

bool may_hide_anything(const HiddenColumns& hc) {
  return !hc.redact.empty() || hc.data_mode == DataMode::schema_and_numbers || !hc.hidden_columns.empty();
}

}  // namespace pelmar
