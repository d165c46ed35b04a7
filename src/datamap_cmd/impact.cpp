/*
 * Works out what a change to a table, view or column would touch: other database objects, saved
 * query files and past statements. object_impact drives it: the node id becomes an ImpactTarget,
 * the map's links are merged with definitions searched in the live database, and library files and
 * history then go through one shared test, touches_target. A target with a column narrows each of
 * these steps; without one, naming the table is enough. An id that can't be resolved is an error,
 * while a failed definition search or library listing only leaves its part empty. Link details are
 * masked and history statements reduced before they enter the result.
 */
#include "datamap_cmd/impact.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "ai/secrets/secret_masking.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/touches.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/statement_check.hpp"
#include "library/library_files.hpp"
#include "library/library_state.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Takes the place of a recent statement that reduce_statement_text gives no text for, so the entry
// still shows without its SQL.
constexpr std::string_view kWithheld = "[query text withheld]";

struct DefinitionUser {
  NodeKind kind;
  std::string_view word;
};

// Kinds without an entry here give nullopt, and the caller passes over them. Functions and
// procedures share the routine node kind, so only the word tells them apart in the detail text.
std::optional<DefinitionUser> definition_user(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::view: return DefinitionUser{NodeKind::view, "view"};
    case ObjectKind::materializedView: return DefinitionUser{NodeKind::materialized_view, "materialized view"};
    case ObjectKind::function: return DefinitionUser{NodeKind::routine, "function"};
    case ObjectKind::procedure: return DefinitionUser{NodeKind::routine, "procedure"};
    case ObjectKind::trigger: return DefinitionUser{NodeKind::trigger, "trigger"};
    default: return std::nullopt;
  }
}

TouchTarget touch_target_of(const ImpactTarget& target) {
  return TouchTarget{target.id, target.name, target.schema, target.column};
}

// What a definition reads is read from the whole of it with the statement
// scanner, never from the lines around the name's first occurrence: a view
// listing c.client_id before FROM client reads client, and a view reading
// employees.dept_emp in a database named employees doesn't read employees.
bool definition_uses(const TouchingObject& object, const TouchTarget& target, Engine engine,
                     const TableNameIndex& index) {
  return touch_kind(definition_refs(object.definition, engine, index), object.definition, target) != TouchKind::none;
}

// The kept evidence of one edge: all of it for a table, the pieces that
// name the column (or code of an object that names it) for a column.
std::vector<const Evidence*> kept_evidence(const Edge& edge, bool leads_to_target, const ImpactTarget& target,
                                           const MapNode& other, const std::unordered_set<std::string>& namers) {
  // The pointers lead into the edge's own evidence, so they are valid only while the map is alive
  // and unchanged.
  std::vector<const Evidence*> kept;
  for (const Evidence& item : edge.evidence) {
    if (!target.column) {
      kept.push_back(&item);
      continue;
    }
    // The target's columns are on the side of the link where the target is. For orders.customer_id
    // to customers.id, a target of customers.id is looked for in to_columns and a target of
    // orders.customer_id in from_columns.
    const std::vector<std::string>& side = leads_to_target ? item.to_columns : item.from_columns;
    // Code evidence also counts when its columns don't list the target, provided the object's
    // definition was found to use the column. namers holds lower-cased names, hence the lowering
    // here.
    if (std::ranges::find(side, *target.column) != side.end() ||
        (item.kind == EvidenceKind::code && namers.contains(unicode_lower(other.name))))
      kept.push_back(&item);
  }
  return kept;
}

Neighbor link_user(const MapNode& other, const std::vector<const Evidence*>& evidence) {
  std::vector<std::string> details;
  // Starts at assumed and rises to the strongest piece kept, so one firm piece of evidence
  // outweighs several guesses.
  LinkStrength strength = LinkStrength::assumed;
  for (const Evidence* item : evidence) {
    details.push_back(item->detail);
    strength = std::max(strength, evidence_strength(item->kind));
  }
  // The details are joined first and masked once, as one text.
  return Neighbor{other.id, other.kind, other.name, mask_secrets(join_texts(details, "; ")), strength};
}

std::string definition_label(const ImpactTarget& target) {
  return target.column ? target.name + " and " + *target.column : target.name;
}

std::vector<Neighbor> link_users(const DataMap& map, const ImpactTarget& target,
                                 const std::unordered_set<std::string>& namers) {
  std::vector<Neighbor> users;
  for (const Edge& edge : map.edges) {
    const bool leads_to_target = edge.to == target.id;
    // Links leaving the target matter only for a column: changing orders.customer_id affects its
    // link to customers, but for orders as a whole only the objects pointing at it are listed.
    if (!leads_to_target && !(target.column && edge.from == target.id)) continue;
    const MapNode* other = find_node(map, leads_to_target ? edge.from : edge.to);
    // A link whose other end isn't among the map's nodes has no name or kind to show, so it is
    // left out.
    if (other == nullptr) continue;
    const std::vector<const Evidence*> kept = kept_evidence(edge, leads_to_target, target, *other, namers);
    if (!kept.empty()) users.push_back(link_user(*other, kept));
  }
  return users;
}

// Runs after link_users and adds only objects not yet listed by name, so an entry backed by link
// evidence is kept over the weaker one made here. Entries added along the way count too, which
// keeps a second object of the same name out.
void add_definition_users(std::vector<Neighbor>& users, const DataMap& map, const ImpactTarget& target, Engine engine,
                          const std::vector<TouchingObject>& definitions, const TableNameIndex& index) {
  // Ids for MySQL are built without a schema, so the schema is dropped here for the lookup in the
  // map to match.
  const bool schemaless = engine == Engine::mysql;
  const TouchTarget touched = touch_target_of(target);
  for (const TouchingObject& found : definitions) {
    const DbObject& object = found.object;
    const std::optional<DefinitionUser> user = definition_user(object.kind);
    // An object bearing the target's own name is skipped, so that a view isn't listed as a user of
    // itself.
    if (!user || equals_ignoring_ascii_case(object.name, target.name)) continue;
    if (std::ranges::any_of(users, [&](const Neighbor& n) { return equals_ignoring_ascii_case(n.name, object.name); }))
      continue;
    if (!definition_uses(found, touched, engine, index)) continue;
    // Routine ids include the argument list, an empty one when no signature is known; other kinds
    // pass none.
    const std::optional<std::string> arguments =
        user->kind == NodeKind::routine ? std::optional<std::string>(object.signature.value_or("")) : std::nullopt;
    const std::string id =
        node_id(user->kind, schemaless ? std::nullopt : object.schema, object.name, std::nullopt, arguments);
    // An object absent from the map is still listed, with the kind from the search; when the map
    // knows it, the map's kind is used.
    const MapNode* known = find_node(map, id);
    users.push_back(
        Neighbor{id, known ? known->kind : user->kind, object.name,
                 std::string(user->word) + " " + object.name + ": its definition names " + definition_label(target),
                 LinkStrength::assumed});
  }
}

// Searches by the bare table name even for a column target, so the results are only candidates:
// definition_uses decides later which of them really read the target.
std::vector<TouchingObject> definitions_naming(AppHandle& app, const MapFrame& frame, const ImpactTarget& target) {
  std::vector<TouchingObject> definitions;
  // No error reaches the reply: a read that fails leaves no definitions.
  (void)run_read_only(app.runtime(), *frame.connection.driver, frame.connection.config.engine, kMapReadLimit,
                      [&](SqlSession& session) -> Result<void> {
                        definitions = search_touching_objects(session, target.name);
                        return {};
                      });
  return definitions;
}

}  // namespace

// For a column, the target's id is that of its table, because the map's links join tables and the
// column is kept separately. object_impact reports the id it was asked about, not this one.
Result<ImpactTarget> impact_of_object(const DataMap& map, std::string_view node_id_text) {
  const auto parsed = parse_node_id(node_id_text);
  if (!parsed) return fail(AppError::query("not an object of this database"));
  if (!parsed->column) {
    const MapNode* node = find_node(map, node_id_text);
    if (node == nullptr) return fail(AppError::query("That object isn't in this database's map."));
    if (!is_table_like(node->kind)) return fail(AppError::query("Impact is shown for tables, views and columns."));
    return ImpactTarget{std::string(node_id_text), node->name, node->schema, std::nullopt};
  }
  // The column list is looked up under a table-kind id whatever kind of object owns the column.
  const std::string table = node_id(NodeKind::table, parsed->schema, parsed->name);
  const auto listed = map.columns.find(table);
  if (listed == map.columns.end() || std::ranges::find(listed->second, *parsed->column) == listed->second.end())
    return fail(AppError::query("That column isn't in this database's map."));
  return ImpactTarget{table, parsed->name, parsed->schema, parsed->column};
}

// Name and schema must both match exactly: a reference without a schema matches only a target
// without one.
bool contains_table_ref(const TableRef& table, const std::vector<TableRef>& references) {
  return std::ranges::any_of(references,
                             [&](const TableRef& ref) { return ref.name == table.name && ref.schema == table.schema; });
}

// A statement that names one table only: its unqualified column names are that table's.
bool names_column_of_only_table(std::string_view sql, const SqlRefs& references, const ImpactTarget& target) {
  const TableRef table{target.schema, target.name};
  const auto other = [&](const TableRef& ref) { return !(ref.name == table.name && ref.schema == table.schema); };
  if (!contains_table_ref(table, references.reads) && !contains_table_ref(table, references.writes)) return false;
  // With a second table in the statement, a bare column name could belong to either, so it proves
  // nothing: SELECT email FROM users counts for users.email, but the same with a join to another
  // table doesn't.
  if (std::ranges::any_of(references.reads, other) || std::ranges::any_of(references.writes, other)) return false;
  const std::string column = unicode_lower(*target.column);
  const std::vector<PolicyToken> tokens = tokenize_for_policy(sql);
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (!tokens[at].word || tokens[at].text != column) continue;
    // Only a bare use counts. For a column named date, o.date is qualified, date(x) is a call and
    // date.x uses the word as a qualifier; qualified columns are left to the column references in
    // touches_target.
    const bool qualified = at > 0 && tokens[at - 1].text == ".";
    const bool called = at + 1 < tokens.size() && tokens[at + 1].text == "(";
    const bool qualifies = at + 1 < tokens.size() && tokens[at + 1].text == ".";
    if (!qualified && !called && !qualifies) return true;
  }
  return false;
}

// A table is touched when it is read or written. A column is touched when the scanner tied a
// reference to it, or, failing that, when a bare name can only mean this table's column.
bool touches_target(std::string_view sql, const SqlRefs& references, const ImpactTarget& target) {
  if (!target.column) {
    const TableRef table{target.schema, target.name};
    return contains_table_ref(table, references.reads) || contains_table_ref(table, references.writes);
  }
  return std::ranges::any_of(references.columns,
                             [&](const ColumnRef& ref) {
                               return ref.table == target.name && ref.schema == target.schema &&
                                      equals_ignoring_ascii_case(ref.column, *target.column);
                             }) ||
         names_column_of_only_table(sql, references, target);
}

// Collects the lower-cased names of table-like nodes, their schemas and their columns, which
// add_impact_history passes on when it reduces statements. Nodes of other kinds add nothing.
KnownNames map_known_names(const DataMap& map) {
  KnownNames known;
  for (const MapNode& node : map.nodes) {
    if (!is_table_like(node.kind)) continue;
    known.insert(unicode_lower(node.name));
    if (node.schema) known.insert(unicode_lower(*node.schema));
    const auto listed = map.columns.find(node.id);
    if (listed == map.columns.end()) continue;
    for (const std::string& column : listed->second) known.insert(unicode_lower(column));
  }
  return known;
}

std::vector<Neighbor> impact_users(const DataMap& map, const ImpactTarget& target, Engine engine,
                                   const std::vector<TouchingObject>& definitions) {
  const TableNameIndex index = build_name_index(map.nodes);
  // Filled before link_users, which needs it to judge code evidence for a column. It stays empty
  // for a table target, where all evidence is kept without consulting it.
  std::unordered_set<std::string> namers;
  if (target.column) {
    const TouchTarget touched = touch_target_of(target);
    for (const TouchingObject& object : definitions)
      if (definition_uses(object, touched, engine, index)) namers.insert(unicode_lower(object.object.name));
  }
  std::vector<Neighbor> users = link_users(map, target, namers);
  add_definition_users(users, map, target, engine, definitions, index);
  // Strongest first, then by name; entries equal in both keep the order they were found in.
  std::ranges::stable_sort(users, [](const Neighbor& a, const Neighbor& b) {
    if (a.strength != b.strength) return a.strength > b.strength;
    return a.name < b.name;
  });
  return users;
}

std::vector<std::string> impact_saved_queries(const std::vector<LibraryEntry>& entries, const ImpactTarget& target,
                                              Engine engine, const TableNameIndex& index) {
  std::vector<std::string> paths;
  // The bound is on entries looked at, not on matches, so entries skipped for missing text or size
  // use it up too.
  const std::size_t examined = std::min(entries.size(), kImpactLibraryEntries);
  for (std::size_t i = 0; i < examined; ++i) {
    const LibraryEntry& entry = entries[i];
    if (!entry.text || entry.size > kImpactFileBytes) continue;
    if (touches_target(*entry.text, extract_table_refs(*entry.text, engine, index), target))
      paths.push_back(entry.rel.value_or(entry.path));
  }
  return paths;
}

void add_impact_history(ObjectImpact& impact, std::vector<HistoryEntry> entries, const ImpactTarget& target,
                        Engine engine, const TableNameIndex& index, const KnownNames& known) {
  // Newest first, before the cut below: this makes the examined entries the latest ones and
  // history_recent the latest matches. The list is taken by value because it is reordered here.
  std::ranges::stable_sort(entries, std::greater<>{}, &HistoryEntry::started_at_ms);
  const std::size_t examined = std::min(entries.size(), kImpactHistoryExamined);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::string& sql = entries[i].sql;
    if (!touches_target(sql, extract_table_refs(sql, engine, index), target)) continue;
    // Counts every match among the examined entries, also those past kImpactRecent, so the count
    // can be larger than the list of recent texts.
    ++impact.history_count;
    if (impact.history_recent.size() < kImpactRecent)
      impact.history_recent.push_back(reduce_statement_text(sql, engine, known).value_or(std::string(kWithheld)));
  }
}

Result<ObjectImpact> object_impact(AppHandle& app, const MapFrame& frame, std::string_view node_id_text) {
  std::vector<HistoryEntry> history = recent_history_for_map(app, frame.connection.config.id);
  const DataMap& map = *frame.map;
  auto target = impact_of_object(map, node_id_text);
  if (!target) return fail(std::move(target).error());
  const Engine engine = frame.connection.config.engine;
  ObjectImpact impact{std::string(node_id_text), {}, {}, 0, {}};
  impact.objects = impact_users(map, *target, engine, definitions_naming(app, frame, *target));
  const TableNameIndex index = build_name_index(map.nodes);
  // The library is optional: with no Library state, or when listing its files fails, saved_queries
  // stays empty and the rest of the answer still stands.
  if (Library* library = app.states().find<Library>()) {
    if (auto listing = list_library_files(*library))
      impact.saved_queries = impact_saved_queries(listing->entries, *target, engine, index);
  }
  add_impact_history(impact, std::move(history), *target, engine, index, map_known_names(map));
  return impact;
}

}  // namespace pelmar
