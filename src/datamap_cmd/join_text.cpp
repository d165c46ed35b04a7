/*
 * Writes each join path as a FROM and JOIN text in the engine's quoting and keeps it only if it
 * classifies as a plain read. paths_with_joins finds the paths, join_text writes one text per
 * path, and vet_generated_sql checks it; a failure at either step leaves the path with empty SQL
 * and a warning. All names are checked before any text is built. Alias counts last for one text,
 * so numbering starts afresh on each path.
 */
#include "datamap_cmd/join_text.hpp"

#include <algorithm>

#include "datamap/join_paths.hpp"
#include "datamap/map_links.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The pointer leads into map.edges, so it holds only while the map's edges stay unchanged.
const Edge* find_edge(const DataMap& map, std::string_view id) {
  const auto found = std::ranges::find(map.edges, id, &Edge::id);
  return found == map.edges.end() ? nullptr : &*found;
}

// Every name the JOIN text would quote, in the order they are checked.
std::vector<std::string> names_on_hops(const DataMap& map, const std::vector<PathHop>& hops) {
  std::vector<std::string> names;
  const auto add_node = [&](std::string_view id) {
    const MapNode* node = find_node(map, id);
    // A missing node adds no name, so the name check can't notice it; join_text finds it later
    // through an empty qualified_node.
    if (node == nullptr) return;
    names.push_back(node->name);
    if (node->schema) names.push_back(*node->schema);
  };
  for (const PathHop& hop : hops) {
    add_node(hop.from);
    add_node(hop.to);
    const Edge* edge = find_edge(map, hop.edge);
    const Evidence* evidence = edge == nullptr ? nullptr : paired_column_evidence(*edge);
    if (evidence == nullptr) continue;
    names.insert(names.end(), evidence->from_columns.begin(), evidence->from_columns.end());
    names.insert(names.end(), evidence->to_columns.begin(), evidence->to_columns.end());
  }
  return names;
}

// Empty means either that the node is missing or that it gives no table reference. join_text gives
// up on the path in both cases.
std::string qualified_node(const DataMap& map, std::string_view id, QuoteIdent quote) {
  const MapNode* node = find_node(map, id);
  if (node == nullptr) return {};
  const std::optional<TableInfo> table = table_ref_of_node(*node);
  return table ? qualify_name(*table, quote) : std::string{};
}

// Takes the first letter of each piece between characters that aren't ASCII letters or digits:
// order_items gives "oi". A piece starting with a digit adds nothing, so 2nd_item gives "i".
std::string initials(std::string_view name) {
  std::string base;
  bool at_piece_start = true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      at_piece_start = true;
      continue;
    }
    // Setting bit 0x20 lower-cases an ASCII letter, which is why the letter test comes first.
    if (at_piece_start && letter) base.push_back(static_cast<char>(c | 0x20));
    at_piece_start = false;
  }
  return base;
}

bool starts_with_from(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r\f\v");
  return start != std::string_view::npos && equals_ignoring_ascii_case(text.substr(start, 4), "FROM");
}

// join_text puts a line feed before each JOIN, so line feeds pass here. One inside a name has to
// be stopped earlier, by the name check in join_text.
bool has_unsafe_char_but_line_feed(std::string_view text) {
  std::string without_line_feeds(text);
  std::erase(without_line_feeds, '\n');
  return has_unsafe_name_char(without_line_feeds);
}

}  // namespace

QuoteIdent engine_quoting(Engine engine) {
  switch (engine) {
    case Engine::mysql: return &quote_ident_backtick;
    case Engine::mssql: return &quote_ident_brackets;
    default: return &quote_ident_double;
  }
}

std::string table_alias(const DataMap& map, AliasUses& uses, std::string_view node_id) {
  const MapNode* node = find_node(map, node_id);
  std::string base = initials(node == nullptr ? std::string_view{} : std::string_view{node->name});
  if (base.empty()) base = "t";
  // A new base starts at zero, so its first use counts as 1 and stays unnumbered. Bases hold
  // letters only, so "oi2" can't clash with another table's base.
  const std::size_t use = ++uses[base];
  return use == 1 ? base : base + std::to_string(use);
}

std::vector<std::string> join_conditions(const std::vector<std::string>& from_columns,
                                         const std::vector<std::string>& to_columns, QuoteIdent quote,
                                         std::string_view from_alias, std::string_view to_alias) {
  std::vector<std::string> conditions;
  // Columns pair up by position, and the shorter list ends the pairing.
  for (std::size_t j = 0; j < from_columns.size() && j < to_columns.size(); ++j) {
    conditions.push_back(quote(from_alias) + "." + quote(from_columns[j]) + " = " + quote(to_alias) + "." +
                         quote(to_columns[j]));
  }
  return conditions;
}

std::string join_text(Engine engine, const DataMap& map, const std::vector<PathHop>& hops) {
  if (hops.empty() || !sql_names_safe(names_on_hops(map, hops))) return {};
  const QuoteIdent quote = engine_quoting(engine);
  AliasUses uses;
  const std::string first = qualified_node(map, hops.front().from, quote);
  if (first.empty()) return {};
  std::string previous = table_alias(map, uses, hops.front().from);
  std::string text = "FROM " + first + " " + quote(previous);
  for (const PathHop& hop : hops) {
    const Edge* edge = find_edge(map, hop.edge);
    const Evidence* evidence = edge == nullptr ? nullptr : paired_column_evidence(*edge);
    const std::string target = qualified_node(map, hop.to, quote);
    // Returning empty drops the hops already written: a path gets its whole text or none.
    if (evidence == nullptr || target.empty()) return {};
    std::string alias = table_alias(map, uses, hop.to);
    // The from columns belong to the link's from side. Walking customers to orders goes against
    // the link, so the new alias "o" takes that side: "o"."customer_id" = "c"."id".
    const std::string& from_alias = hop.forward ? previous : alias;
    const std::string& to_alias = hop.forward ? alias : previous;
    std::string conditions;
    for (const std::string& condition :
         join_conditions(evidence->from_columns, evidence->to_columns, quote, from_alias, to_alias)) {
      if (!conditions.empty()) conditions += " AND ";
      conditions += condition;
    }
    text += "\nJOIN " + target + " " + quote(alias) + " ON " + conditions;
    // from_alias and to_alias refer to these two strings, so the move must come after their last
    // use.
    previous = std::move(alias);
  }
  return text;
}

std::optional<std::string> vet_generated_sql(Engine engine, std::string_view text) {
  if (has_unsafe_char_but_line_feed(text)) return std::nullopt;
  // A bare FROM fragment isn't a statement, so it is classified with "SELECT 1 " in front. The
  // caller gets the text back without it.
  const std::string probe = starts_with_from(text) ? "SELECT 1 " + std::string(text) : std::string(text);
  if (classify_sql(probe, engine) != StatementClass::read) return std::nullopt;
  return std::string(text);
}

std::vector<JoinPath> paths_with_joins(Engine engine, const DataMap& map, std::string_view from, std::string_view to,
                                       std::size_t k, bool include_assumed) {
  std::vector<JoinPath> paths = k_shortest_paths(map, from, to, k, include_assumed);
  for (JoinPath& path : paths) {
    path.sql = vet_generated_sql(engine, join_text(engine, map, path.hops)).value_or("");
    if (path.sql.empty()) path.warnings.emplace_back(kNoJoinWritten);
  }
  return paths;
}

}  // namespace pelmar
