/*
 * Proposes links between tables from the names of their columns. infer_name_links drives the work:
 * reference_stem cuts a suffix off a column name, parent_candidates turns the stem into table
 * names, find_parent settles on a single table, and find_parent_column picks the column whose type
 * family must agree. Doubt ends in no link, so two equally good parents produce nothing.
 * declared_fk_child_columns runs beforehand to collect the columns to leave alone, and both sides
 * build its keys in the same lower-cased form.
 */
#include "datamap/name_inference.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "datamap/ids.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

struct FamilyNames {
  std::string_view family;
  std::vector<std::string_view> names;
};

const std::array<FamilyNames, 5>& family_table() {
  // Lookups here are exact, after lower-casing and cutting at a space or bracket, so each entry
  // must be one lower-case word.
  static const std::array<FamilyNames, 5> kFamilies = {{
      {"integer",
       {"int", "int2", "int4", "int8", "integer", "tinyint", "smallint", "mediumint", "bigint", "serial", "smallserial",
        "bigserial"}},
      {"decimal", {"numeric", "decimal", "number"}},
      {"text",
       {"text", "char", "clob", "name", "nchar", "ntext", "citext", "string", "varchar", "nvarchar", "tinytext",
        "longtext", "mediumtext", "character"}},
      {"uuid", {"uuid", "uniqueidentifier"}},
      {"time", {"date", "datetime", "datetime2", "timestamp", "timestamptz", "smalldatetime", "datetimeoffset"}},
  }};
  return kFamilies;
}

// A table without a schema keeps the leading dot: orders becomes ".orders".
std::string dotted(const std::optional<std::string>& schema, std::string_view name) {
  return (schema ? unicode_lower(*schema) : std::string()) + "." + unicode_lower(name);
}

std::optional<ReferenceStem> camel_case_stem(std::string_view name) {
  if (name.size() <= 2 || !name.ends_with("Id")) return std::nullopt;
  const std::u32string before = utf8_scalars(name.substr(0, name.size() - 2));
  if (before.empty()) return std::nullopt;
  const char32_t last = before.back();
  const std::string last_text = [&] {
    std::string text;
    append_utf8(text, last);
    return text;
  }();
  // The character before Id must be a lower-case letter or an ASCII digit, so that Id is a word of
  // its own: item2Id passes, while a capital or an underscore there gives no stem.
  const bool lower_letter = unicode_lower(last_text) == last_text && is_unicode_alphanumeric(last) &&
                            !(last < 0x80 && is_ascii_digit(static_cast<char>(last)));
  if (!lower_letter && !(last < 0x80 && is_ascii_digit(static_cast<char>(last)))) return std::nullopt;
  std::string stem;
  for (std::size_t index = 0; index < before.size(); ++index) {
    std::string character;
    append_utf8(character, before[index]);
    const std::string lowered = unicode_lower(character);
    // A capital starts a new word except at the front. Each one counts by itself, so XMLFile
    // becomes x_m_l_file.
    if (index > 0 && lowered != character) stem += '_';
    stem += lowered;
  }
  return ReferenceStem{std::move(stem), {"id"}};
}

bool same_schema(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Searches the child's own schema first, and the others only if nothing there matched. Each round
// accepts exactly one match: public.customers beats sales.customers for a child in public, but
// sales.customers and archive.customers together give null. The result points into tables.
const InferenceTable* find_parent(const std::vector<InferenceTable>& tables, const InferenceTable& child,
                                  const std::vector<std::string>& candidates) {
  const auto named = [&](const InferenceTable& table) {
    return std::ranges::any_of(candidates,
                               [&](const std::string& name) { return equals_ignoring_ascii_case(table.name, name); });
  };
  for (const bool same : {true, false}) {
    const InferenceTable* found = nullptr;
    std::size_t matches = 0;
    for (const InferenceTable& table : tables) {
      if (same_schema(table.schema, child.schema) != same || !named(table)) continue;
      // A namesake in another schema is not excluded, so public.user may still reach auth.user.
      if (same && table.name == child.name) continue;
      found = &table;
      ++matches;
    }
    // Twins such as Customers and customers stop the search here, as a table from another schema
    // would not settle which was meant.
    if (same && matches >= 2) return nullptr;
    if (matches == 1) return found;
    if (same && matches == 0) continue;
    return nullptr;
  }
  return nullptr;
}

// A sole primary key column wins whatever its name. With no key or a composite one, the stem's
// default names are tried in order, so a _uuid column looks for uuid before id.
const InferenceColumn* find_parent_column(const InferenceTable& parent, const ReferenceStem& stem) {
  const InferenceColumn* key = nullptr;
  std::size_t keys = 0;
  for (const InferenceColumn& column : parent.columns) {
    if (!column.primary_key) continue;
    key = &column;
    ++keys;
  }
  if (keys == 1) return key;
  for (const std::string& name : stem.parent_columns) {
    for (const InferenceColumn& column : parent.columns) {
      if (equals_ignoring_ascii_case(column.name, name)) return &column;
    }
  }
  return nullptr;
}

// MediaTypeId names the table MediaType as well as media_type.
std::vector<std::string> parent_candidates(const ReferenceStem& stem, std::string_view column) {
  std::vector<std::string> candidates = plural_candidates(stem.stem);
  // The joined spelling is only for CamelCase columns of several words: MediaTypeId adds mediatype
  // and its plurals, while media_type_id stays with media_type.
  if (column.find('_') != std::string_view::npos || stem.stem.find('_') == std::string::npos) return candidates;
  std::string joined = stem.stem;
  std::erase(joined, '_');
  for (std::string& name : plural_candidates(joined)) candidates.push_back(std::move(name));
  return candidates;
}

}  // namespace

std::optional<std::string> type_family(std::string_view type) {
  const std::string lowered = ascii_lowered(type);
  const std::string_view base = std::string_view(lowered).substr(0, lowered.find_first_of(" ("));
  for (const FamilyNames& family : family_table()) {
    if (std::ranges::find(family.names, base) != family.names.end()) return std::string(family.family);
  }
  // Reached only by names missing from the table, and searches the whole type. "int" is tried
  // first, so interval lands in the integer family.
  if (lowered.find("int") != std::string::npos) return std::string("integer");
  if (lowered.find("char") != std::string::npos || lowered.find("text") != std::string::npos)
    return std::string("text");
  return std::nullopt;
}

// Suffixes are cut from the lower-cased copy, whose byte length may differ from the original. The
// size checks demand a non-empty stem. CamelCase comes last and gets the original spelling,
// because it depends on capitals.
std::optional<ReferenceStem> reference_stem(std::string_view column) {
  const std::string lowered = unicode_lower(column);
  if (lowered.size() > 3 && lowered.ends_with("_id"))
    return ReferenceStem{lowered.substr(0, lowered.size() - 3), {"id"}};
  if (lowered.size() > 5 && lowered.ends_with("_uuid")) {
    return ReferenceStem{lowered.substr(0, lowered.size() - 5), {"uuid", "id"}};
  }
  if (lowered.size() > 5 && lowered.ends_with("_code"))
    return ReferenceStem{lowered.substr(0, lowered.size() - 5), {"code"}};
  return camel_case_stem(column);
}

std::vector<std::string> plural_candidates(std::string_view stem) {
  std::vector<std::string> candidates = {std::string(stem), std::string(stem) + "s", std::string(stem) + "es"};
  if (stem.ends_with('y')) candidates.push_back(std::string(stem.substr(0, stem.size() - 1)) + "ies");
  return candidates;
}

// Only declared_fk evidence counts, whatever else the link carries. A link whose from id does not
// parse adds nothing.
DeclaredKeyColumns declared_fk_child_columns(const std::vector<Edge>& links) {
  DeclaredKeyColumns declared;
  for (const Edge& link : links) {
    const auto child = parse_node_id(link.from);
    if (!child) continue;
    for (const Evidence& item : link.evidence) {
      if (item.kind != EvidenceKind::declared_fk) continue;
      for (const std::string& column : item.from_columns) {
        declared.emplace(dotted(child->schema, child->name), unicode_lower(column));
      }
    }
  }
  return declared;
}

InferredLinks infer_name_links(const std::vector<InferenceTable>& tables, const DeclaredKeyColumns& declared,
                               const std::string& at) {
  InferredLinks inferred;
  std::set<std::string> notes;
  for (const InferenceTable& table : tables) {
    std::unordered_set<std::string> names;
    // Gathered before the main loop, because owner_type may be listed after owner_id.
    for (const InferenceColumn& column : table.columns) names.insert(unicode_lower(column.name));
    for (const InferenceColumn& column : table.columns) {
      const auto stem = reference_stem(column.name);
      if (!stem || declared.contains({dotted(table.schema, table.name), unicode_lower(column.name)})) continue;
      // With owner_type beside it, owner_id may refer to different tables row by row, so it gets a
      // note and no link. owner_uuid would repeat that note, which the set absorbs.
      if (names.contains(stem->stem + "_type")) {
        notes.insert("polymorphic: " + stem->stem + "_* in " + table.name);
        continue;
      }
      const auto family = type_family(column.data_type);
      if (!family) continue;
      const InferenceTable* parent = find_parent(tables, table, parent_candidates(*stem, column.name));
      if (parent == nullptr) continue;
      // A table's own key names its own rows: sales.orders.order_id says
      // nothing of crm.orders, however well their serial keys overlap.
      if (column.primary_key && equals_ignoring_ascii_case(parent->name, table.name)) continue;
      const InferenceColumn* parent_column = find_parent_column(*parent, *stem);
      // family holds a value by now, so a parent type of no known family also differs and is
      // dropped.
      if (parent_column == nullptr || type_family(parent_column->data_type) != family) continue;
      std::string from = node_id(NodeKind::table, table.schema, table.name);
      std::string to = node_id(NodeKind::table, parent->schema, parent->name);
      std::vector<std::string> child_columns{std::string(column.name)};
      std::vector<std::string> parent_columns{std::string(parent_column->name)};
      // The id and the detail read strings that are moved away below, so both must be built first.
      std::string id = edge_id(from, to, child_columns, parent_columns);
      std::string detail = child_columns[0] + " is named like a reference to " + parent->name + "." + parent_columns[0];
      inferred.links.push_back(Edge{std::move(id),
                                    std::move(from),
                                    std::move(to),
                                    {Evidence{EvidenceKind::inferred_name, std::move(detail), std::move(child_columns),
                                              std::move(parent_columns), at}}});
    }
  }
  inferred.notes.assign(notes.begin(), notes.end());
  return inferred;
}

}  // namespace pelmar
