/*
 * Collects the places that read or write one table or column. touches_report resolves the node id
 * against the map, loads candidate definitions from the database in a read-only run and saved
 * queries from the library, and passes them with the history to touches_from. There the SQL of
 * each candidate is turned into table references and judged by touch_kind, and a match is filed
 * under reads or writes, not both. One name index built from the map serves all three sources, and
 * the order of the add calls is the order of the entries in both lists.
 */
#include "datamap_cmd/touches.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "datamap/ids.hpp"
#include "datamap_cmd/impact.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/allow/statement_reduction.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "library/library_files.hpp"
#include "records/record_codec.hpp"
#include "text/text.hpp"

namespace pelmar {

PELMAR_RECORD_WRITER(TouchesResult);

namespace {

// Label of a history entry whose statement can't be reduced, so the raw text isn't shown in its
// place.
constexpr std::string_view kTouchTextWithheld = "[query text withheld]";
// Above kTouchesDefinitions (200), so matches whose definition can't be loaded leave room for
// later ones.
constexpr std::uint64_t kDefinitionMatches = 500;
constexpr std::size_t kLibraryLooked = 2000;
// Inclusive: a file of exactly 262144 bytes is still examined, one byte more is skipped.
constexpr std::uint64_t kLibraryFileBytes = 262'144;
constexpr std::size_t kHistoryLooked = 5000;

// kind goes into the entry as it is and word into its detail text; node is empty when the entry
// gets no node id.
struct ObjectWords {
  std::string_view kind;
  std::string_view word;
  std::optional<NodeKind> node;
};

// Several object kinds share the entry kind "routine", and only the word tells them apart: an
// event is filed as "routine" with the detail "event nightly writes it". The return after the
// switch covers a value outside the enumerators.
ObjectWords object_words(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table: return {"routine", "table", NodeKind::table};
    case ObjectKind::view: return {"view", "view", NodeKind::view};
    case ObjectKind::materializedView: return {"view", "materialized view", NodeKind::materialized_view};
    case ObjectKind::function: return {"routine", "function", NodeKind::routine};
    case ObjectKind::procedure: return {"routine", "procedure", NodeKind::routine};
    case ObjectKind::trigger: return {"trigger", "trigger", NodeKind::trigger};
    case ObjectKind::sequence: return {"routine", "sequence", NodeKind::sequence};
    case ObjectKind::event: return {"routine", "event", std::nullopt};
    case ObjectKind::synonym: return {"routine", "synonym", std::nullopt};
    case ObjectKind::type: return {"routine", "type", std::nullopt};
  }
  return {"routine", "routine", std::nullopt};
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares exactly, case and schema included: a target in public isn't matched by a reference
// without a schema. The references must therefore come from extraction with the map's name index,
// which lets a plain "FROM users" match public.users.
bool matches_target(const TableRef& ref, const TouchTarget& target) {
  return ref.name == target.name && (target.schema ? ref.schema == target.schema : !ref.schema.has_value());
}

bool any_matches(const std::vector<TableRef>& refs, const TouchTarget& target) {
  return std::ranges::any_of(refs, [&](const TableRef& ref) { return matches_target(ref, target); });
}

// Duplicates are kept; touch_kind only asks whether some reference matches.
void append_refs(SqlRefs& into, SqlRefs more) {
  into.reads.insert(into.reads.end(), more.reads.begin(), more.reads.end());
  into.writes.insert(into.writes.end(), more.writes.begin(), more.writes.end());
  into.columns.insert(into.columns.end(), more.columns.begin(), more.columns.end());
}

// Routines carry their signature in the id, an empty string if they have none, so overloads stay
// apart. MySQL ids have no schema, and an empty schema counts as none.
std::optional<std::string> object_node_id(const DbObject& object, const ObjectWords& words, Engine engine) {
  if (!words.node) return std::nullopt;
  const bool with_schema = engine != Engine::mysql && object.schema && !object.schema->empty();
  const bool routine = object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
  return node_id(*words.node, with_schema ? object.schema : std::nullopt, object.name, std::nullopt,
                 routine ? std::optional<std::string>(object.signature.value_or("")) : std::nullopt);
}

// Callers drop TouchKind::none first, because whatever isn't a write lands in reads.
void file_entry(TouchesResult& result, TouchKind kind, TouchEntry entry) {
  (kind == TouchKind::writes ? result.writes : result.reads).push_back(std::move(entry));
}

std::string_view verb(TouchKind kind) { return kind == TouchKind::writes ? "writes it" : "reads it"; }

void add_objects(TouchesResult& result, const std::vector<TouchingObject>& objects, const TouchTarget& target,
                 Engine engine, const TableNameIndex& index) {
  for (const auto& [object, definition] : objects) {
    // The search by name can also find the target's own definition, which would list a view as
    // reading itself.
    if (equals_ignoring_ascii_case(object.name, target.name)) continue;
    const TouchKind kind = touch_kind(definition_refs(definition, engine, index), definition, target);
    if (kind == TouchKind::none) continue;
    // For a trigger, signature holds the name of the table it is attached to.
    const bool own_trigger = object.kind == ObjectKind::trigger && object.signature &&
                             equals_ignoring_ascii_case(*object.signature, target.name);
    // "CREATE TRIGGER ... ON users" names users merely by being attached to it, so a read of the
    // trigger's own table says nothing. A write from its body is still reported.
    if (own_trigger && kind == TouchKind::reads) continue;
    const ObjectWords words = object_words(object.kind);
    file_entry(result, kind,
               {std::string(words.kind), object.name, object_node_id(object, words, engine),
                std::string(words.word) + " " + object.name + " " + std::string(verb(kind))});
  }
}

void add_saved_queries(TouchesResult& result, const std::vector<LibraryEntry>& entries, const TouchTarget& target,
                       Engine engine, const TableNameIndex& index) {
  // The limit counts entries looked at, including those skipped below, not matches.
  const std::size_t looked = std::min(entries.size(), kLibraryLooked);
  for (std::size_t i = 0; i < looked; ++i) {
    const LibraryEntry& entry = entries[i];
    if (!entry.text || entry.size > kLibraryFileBytes) continue;
    const TouchKind kind = touch_kind(extract_table_refs(*entry.text, engine, index), *entry.text, target);
    if (kind == TouchKind::none) continue;
    file_entry(result, kind, {"saved_query", entry.rel.value_or(entry.path), std::nullopt, std::string(verb(kind))});
  }
}

// Takes the entries by value because it sorts them in place.
void add_history(TouchesResult& result, std::vector<HistoryEntry> entries, const TouchTarget& target, Engine engine,
                 const TableNameIndex& index, const KnownNames& known) {
  // Newest first, so both limits below drop the oldest entries; entries with equal times keep
  // their incoming order.
  std::ranges::stable_sort(entries, std::greater<>{}, &HistoryEntry::started_at_ms);
  std::size_t reads = 0;
  std::size_t writes = 0;
  const std::size_t looked = std::min(entries.size(), kHistoryLooked);
  for (std::size_t i = 0; i < looked; ++i) {
    const std::string& sql = entries[i].sql;
    const TouchKind kind = touch_kind(extract_table_refs(sql, engine, index), sql, target);
    if (kind == TouchKind::none) continue;
    // Reads and writes have separate limits of five, so this must continue and not break: after
    // seven reads an older write can still be filed.
    if (++(kind == TouchKind::writes ? writes : reads) > kTouchesRecentHistory) continue;
    file_entry(result, kind,
               {"history", reduce_statement_text(sql, engine, known).value_or(std::string(kTouchTextWithheld)),
                std::nullopt, kind == TouchKind::writes ? "you ran it (writes)" : "you ran it (reads)"});
  }
}

}  // namespace

// A dollar-quoted body is a string literal in PostgreSQL, so each one is extracted again as SQL of
// its own. Bodies nested inside another body aren't split out further.
SqlRefs definition_refs(std::string_view definition, Engine engine, const TableNameIndex& index) {
  SqlRefs refs = extract_table_refs(definition, engine, index);
  for (std::string_view body : dollar_quoted_bodies(definition))
    append_refs(refs, extract_table_refs(body, engine, index));
  return refs;
}

std::vector<TouchingObject> search_touching_objects(SqlSession& session, const std::string& name) {
  std::vector<TouchingObject> found;
  auto matches = session.search_definitions(name, kDefinitionMatches);
  // A failed search looks the same to the caller as one without matches.
  if (!matches) return found;
  for (const DefinitionMatch& match : *matches) {
    // Counts loaded definitions, so a match skipped below doesn't use up a place.
    if (found.size() == kTouchesDefinitions) break;
    auto definition = session.object_definition(match.object);
    if (!definition || !*definition) continue;
    found.push_back({match.object, std::move(**definition)});
  }
  return found;
}

Result<TouchTarget> resolve_touch_target(const DataMap& map, std::string_view id) {
  const auto parsed = parse_node_id(id);
  if (!parsed) return fail(AppError::query("not an object of this database"));
  // Whatever kind the id has, its schema and name are looked up as a table. A column id thus leads
  // to its table, and the id of a routine f is refused unless the map has a table f.
  const std::string table = node_id(NodeKind::table, parsed->schema, parsed->name);
  const MapNode* node = find_node(map, table);
  if (node == nullptr || !is_table_like(node->kind)) return fail(AppError::query(std::string(kTableNotInMap)));
  if (parsed->column) {
    const auto listed = map.columns.find(table);
    // The column must be spelled as in the map: "Email" is refused where "email" is listed.
    if (listed == map.columns.end() || std::ranges::find(listed->second, *parsed->column) == listed->second.end())
      return fail(AppError::query("That column isn't in this database's map."));
  }
  return TouchTarget{table, node->name, node->schema, parsed->column};
}

// The bodies are views into sql, which must outlive them, and come without their delimiters.
std::vector<std::string_view> dollar_quoted_bodies(std::string_view sql) {
  std::vector<std::string_view> bodies;
  std::size_t at = 0;
  while (at + 1 < sql.size()) {
    // A digit after the dollar sign means a parameter such as $1, since a tag can't start with a
    // digit.
    if (sql[at] != '$' || (sql[at + 1] >= '0' && sql[at + 1] <= '9')) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < sql.size() && is_tag_char(sql[end])) ++end;
    // Not a complete opening tag; moving on by one character lets a later dollar sign open a body.
    if (end >= sql.size() || sql[end] != '$') {
      ++at;
      continue;
    }
    const std::string_view tag = sql.substr(at, end - at + 1);
    // Only the same tag closes a body, so "$o$ x $i$ y $i$ z $o$" gives one body with the inner
    // tags left in it.
    const std::size_t close = sql.find(tag, end + 1);
    if (close == std::string_view::npos) {
      ++at;
      continue;
    }
    // For "$$a$$", at is 0, end is 1 and close is 3, so the body is the one character at 2 and the
    // scan goes on at 5.
    bodies.push_back(sql.substr(end + 1, close - end - 1));
    at = close + tag.size();
  }
  return bodies;
}

// A statement that both reads and writes the table counts as a write. For a column the verdict is
// still the table's: "UPDATE users SET id = 1 WHERE email = 'x'" is a write for email.
TouchKind touch_kind(const SqlRefs& refs, std::string_view sql, const TouchTarget& target) {
  const bool writes = any_matches(refs.writes, target);
  const bool reads = any_matches(refs.reads, target);
  if (!writes && !reads) return TouchKind::none;
  const TouchKind kind = writes ? TouchKind::writes : TouchKind::reads;
  if (!target.column) return kind;
  const bool named = std::ranges::any_of(refs.columns, [&](const ColumnRef& ref) {
    return matches_target(TableRef{ref.schema, ref.table}, target) &&
           equals_ignoring_ascii_case(ref.column, *target.column);
  });
  // The text search catches columns missing from the extracted references. It matches whole words,
  // so email_verified doesn't count as email.
  return named || mentions_word(sql, *target.column) ? kind : TouchKind::none;
}

TouchesResult touches_from(const std::vector<TouchingObject>& objects, const std::vector<LibraryEntry>& library,
                           std::vector<HistoryEntry> history, const DataMap& map, const TouchTarget& target,
                           Engine engine) {
  TouchesResult result{target.name, {}, {}};
  const TableNameIndex index = build_name_index(map.nodes);
  add_objects(result, objects, target, engine, index);
  add_saved_queries(result, library, target, engine, index);
  add_history(result, std::move(history), target, engine, index, map_known_names(map));
  // Cutting from the end drops history first, then saved queries, then definitions.
  if (result.reads.size() > kTouchesPerList) result.reads.resize(kTouchesPerList);
  if (result.writes.size() > kTouchesPerList) result.writes.resize(kTouchesPerList);
  return result;
}

Result<TouchesResult> touches_report(TaskRuntime& runtime, SqlDriver& driver, std::vector<HistoryEntry> history,
                                     const DataMap& map, std::string_view node, const Library* library, Engine engine) {
  auto target = resolve_touch_target(map, node);
  // A bad id is refused before the database is touched.
  if (!target) return fail(std::move(target).error());
  auto read = run_read_only(runtime, driver, engine, kMapReadLimit, [&](SqlSession& session) {
    return Result<std::vector<TouchingObject>>(search_touching_objects(session, target->name));
  });
  // A database part that fails or times out leaves only its own entries out.
  const std::vector<TouchingObject> objects = read ? std::move(*read) : std::vector<TouchingObject>{};
  std::vector<LibraryEntry> saved;
  // Having no library, or one that can't be listed, just leaves out the saved queries.
  if (library != nullptr) {
    if (auto listing = list_library_files(*library)) saved = std::move(listing->entries);
  }
  return touches_from(objects, saved, std::move(history), map, *target, engine);
}

}  // namespace pelmar
