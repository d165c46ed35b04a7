/*
 * Finds what many objects depend on with a few catalog statements for the whole list instead of
 * some for each object. Objects are first sorted into maps from id (PostgreSQL) or name (MySQL) to
 * their positions in the input, then the rows read are spread over the answers at those positions,
 * so answers line up with the input. An object that cannot be handled this way makes the whole
 * call succeed with an empty optional, before any statement has run. A failed statement is
 * returned as an error, except for the MySQL view usage read, whose failure only changes the note.
 */
#include "drivers/catalog/code/dependency_sets.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mysql/my_dependency_notes.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Each statement reads its objects' ids from a JSON array in $1 and answers
// (id, schema, name, kind, via) in the order object_dependencies gives them.
// The keys are looked up object by object (the fence keeps the lookup
// apart): after a migration the catalog's statistics still say there are
// hardly any, and a join would then scan every key once per object
// (0.37 s for 250 views at 10,000 tables, against 8 ms).
constexpr std::string_view kRelationNeeds =
    "WITH w AS (SELECT value AS key, value::oid AS oid FROM json_array_elements_text($1::text::json)) "
    "SELECT x.key, n.nspname::text, c.relname::text, c.relkind::text, x.via FROM ("
    "SELECT DISTINCT w.key, d.refobjid AS ref, 'reads it'::text AS via, 1 AS part FROM w JOIN pg_rewrite rw ON "
    "rw.ev_class = w.oid JOIN pg_depend d ON d.objid = rw.oid AND d.classid = 'pg_rewrite'::regclass WHERE "
    "d.refobjid <> w.oid "
    "UNION ALL SELECT w.key, con.confrelid, 'foreign key ' || con.conname, 2 FROM w CROSS JOIN LATERAL (SELECT "
    "k.confrelid, k.conname FROM pg_constraint k WHERE k.conrelid = w.oid AND k.contype = 'f' AND k.confrelid <> "
    "w.oid OFFSET 0) con "
    "UNION ALL SELECT w.key, d.objid, 'owns it (column default)', 3 FROM w JOIN pg_depend d ON d.refclassid = "
    "'pg_class'::regclass AND d.refobjid = w.oid AND d.classid = 'pg_class'::regclass JOIN pg_class s ON s.oid = "
    "d.objid WHERE s.relkind = 'S' AND d.deptype IN ('a', 'i')"
    ") x JOIN pg_class c ON c.oid = x.ref JOIN pg_namespace n ON n.oid = c.relnamespace "
    "ORDER BY x.key, x.part, n.nspname, c.relname, x.via";
// Routine ids are regprocedure texts, resolved as object_dependencies resolves them.
constexpr std::string_view kRoutineReads =
    "WITH w AS (SELECT value AS key, to_regprocedure(value)::oid AS oid FROM json_array_elements_text($1::text::json)) "
    "SELECT w.key, n.nspname::text, c.relname::text, c.relkind::text, 'reads it' FROM w JOIN pg_depend d ON "
    "d.classid = 'pg_proc'::regclass AND d.objid = w.oid AND d.refclassid = 'pg_class'::regclass JOIN pg_class c ON "
    "c.oid = d.refobjid JOIN pg_namespace n ON n.oid = c.relnamespace ORDER BY 1, 2, 3";
// The last column ranks the table before the function. It has to be selected because the ORDER BY
// of a UNION can sort only by output columns. The kind column mixes relkind letters with the words
// 'procedure' and 'function', and pg_dependency_ref gets both.
constexpr std::string_view kTriggerTargets =
    "WITH w AS (SELECT value AS key, value::oid AS oid FROM json_array_elements_text($1::text::json)) "
    "SELECT w.key, n.nspname::text, c.relname::text, c.relkind::text, 'fires on it', 1 FROM w JOIN pg_trigger t ON "
    "t.oid = w.oid JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
    "UNION ALL SELECT w.key, n.nspname::text, p.proname::text, CASE p.prokind WHEN 'p' THEN 'procedure' ELSE "
    "'function' END, 'runs it', 2 FROM w JOIN pg_trigger t ON t.oid = w.oid JOIN pg_proc p ON p.oid = t.tgfoid "
    "JOIN pg_namespace n ON n.oid = p.pronamespace ORDER BY 1, 6";

// Takes no parameters: it lists the whole current database, and add_named_refs picks out the
// wanted views by name.
constexpr std::string_view kMyViewReads =
    "SELECT CAST(VIEW_NAME AS CHAR), CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR) FROM "
    "information_schema.VIEW_TABLE_USAGE WHERE VIEW_SCHEMA = DATABASE()";
constexpr std::string_view kMyViewNames =
    "SELECT CAST(TABLE_NAME AS CHAR) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()";
// Has the same three-column shape as kMyViewReads, so add_named_refs can read both.
constexpr std::string_view kMyTriggerTables =
    "SELECT CAST(TRIGGER_NAME AS CHAR), CAST(EVENT_OBJECT_SCHEMA AS CHAR), CAST(EVENT_OBJECT_TABLE AS CHAR) FROM "
    "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()";

// Objects of one family share a statement and a form of id.
enum class Family { relation, routine, trigger };

// Gives nothing for a kind without a family, such as a table, which makes the callers give up on
// the whole list.
std::optional<Family> family_of(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::view:
    case ObjectKind::materializedView: return Family::relation;
    case ObjectKind::function:
    case ObjectKind::procedure: return Family::routine;
    case ObjectKind::trigger: return Family::trigger;
    default: return std::nullopt;
  }
}

// The listing's oid texts; anything else would make the statement's cast fail.
bool is_oid_text(std::string_view text) {
  // The largest oid, 4294967295, has ten digits. The length limit also means that the number
  // always fits the 64-bit value, so the result of from_chars needs no check; "4294967296" passes
  // this line and is turned down by the comparison below.
  if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, is_ascii_digit)) return false;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= 0xFFFFFFFFULL;
}

// Routine ids are signatures rather than numbers, so any non-empty text will do: to_regprocedure
// gives null for a routine it does not find, and a null oid joins no row.
bool has_usable_id(const DbObject& object, Family family) {
  if (!object.id || object.id->empty()) return false;
  return family == Family::routine || is_oid_text(*object.id);
}

// Where each object sits in the answer, by its id or name: one listed twice is answered twice.
using Positions = std::map<std::string, std::vector<std::size_t>>;

// Keeps the order in which the rows arrive and drops a reference the object already has. The
// search is linear, over one object's references at a time.
void add_to_each(const std::vector<std::size_t>& positions, const DependencyRef& ref,
                 std::vector<ObjectDependencies>& answers) {
  for (std::size_t position : positions) {
    std::vector<DependencyRef>& refs = answers[position].depends_on;
    if (std::ranges::find(refs, ref) == refs.end()) refs.push_back(ref);
  }
}

// One statement and the objects it is to answer for; the text is only viewed, so it must outlive
// the read, as the constants above do.
struct FamilyRead {
  std::string_view sql;
  Positions positions;  // by id
};

Result<void> read_family(SqlSession& session, const FamilyRead& family, std::vector<ObjectDependencies>& answers) {
  // A family without objects costs no statement.
  if (family.positions.empty()) return {};
  nlohmann::json ids = nlohmann::json::array();
  // The map's keys are distinct, so an object listed twice is asked for once. Ids "5" and "7"
  // become the single parameter ["5","7"].
  for (const auto& [id, positions] : family.positions) ids.push_back(id);
  auto rows = catalog_rows(session, family.sql, {ids.dump()});
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) {
    // The statements return the id text exactly as it was sent, not the oid printed again. An id
    // written "016384" is therefore still found here, although it casts to the same oid as
    // "16384".
    const std::optional<std::string> key = json_as_text(cell_at(row, 0));
    const auto found = key ? family.positions.find(*key) : family.positions.end();
    std::optional<DependencyRef> ref = pg_dependency_ref(row, 1);
    // Rows with a null or unknown key, or that give no reference, are skipped without failing the
    // read.
    if (found != family.positions.end() && ref) add_to_each(found->second, *ref, answers);
  }
  return {};
}

// Works in two passes: the first sorts and checks every object without touching the session, the
// second runs at most three statements, one for each family present.
Result<std::optional<std::vector<ObjectDependencies>>> read_pg_dependency_sets(SqlSession& session,
                                                                               const std::vector<DbObject>& objects) {
  FamilyRead relations{kRelationNeeds, {}};
  FamilyRead routines{kRoutineReads, {}};
  FamilyRead triggers{kTriggerTargets, {}};
  // Sized up front because the reads write by position; an object without dependencies keeps its
  // empty list.
  std::vector<ObjectDependencies> answers(objects.size());
  for (std::size_t position = 0; position < objects.size(); ++position) {
    const DbObject& object = objects[position];
    const std::optional<Family> family = family_of(object.kind);
    // One object without a family or a usable id gives up the whole list, since a single bad id
    // would fail the cast for all the others in its statement. This is a success holding an empty
    // optional, which callers must tell apart from an error.
    if (!family || !has_usable_id(object, *family)) return std::optional<std::vector<ObjectDependencies>>();
    FamilyRead& read = *family == Family::relation ? relations : *family == Family::routine ? routines : triggers;
    // Appending rather than assigning lets an object listed at positions 0 and 3 be answered at
    // both.
    read.positions[*object.id].push_back(position);
    if (*family == Family::relation) answers[position].note = std::string(kPgRelationDependencyNote);
    if (*family == Family::routine) answers[position].note = std::string(kPgRoutineDependencyNote);
  }
  for (const FamilyRead* read : {&relations, &routines, &triggers}) {
    // The first failing family ends the call, and answers already filled in are thrown away.
    if (auto done = read_family(session, *read, answers); !done) return fail(std::move(done).error());
  }
  return std::optional(std::move(answers));
}

// Rows of (object name, schema, name) add a dependency to the objects of that name: a view when
// `view_names` holds the name in lower case, else a table.
void add_named_refs(const std::vector<ResultRow>& rows, const Positions& positions,
                    const std::set<std::string>& view_names, std::string_view via,
                    std::vector<ObjectDependencies>& answers) {
  for (const ResultRow& row : rows) {
    const std::optional<std::string> key = json_as_text(cell_at(row, 0));
    std::optional<std::string> name = json_as_text(cell_at(row, 2));
    const auto found = key ? positions.find(*key) : positions.end();
    // The object's name must match exactly as it was listed. A missing schema is tolerated, a
    // missing dependency name is not.
    if (found == positions.end() || !name) continue;
    // Must be settled before the name is moved into the reference below. The set holds lower-case
    // names, so the name is lowered for the test but stored as it was read.
    const ObjectKind kind = view_names.contains(unicode_lower(*name)) ? ObjectKind::view : ObjectKind::table;
    add_to_each(found->second,
                DependencyRef{DbObject{json_as_text(cell_at(row, 1)), std::move(*name), kind}, std::string(via)},
                answers);
  }
}

// Without VIEW_TABLE_USAGE (MariaDB, MySQL before 8.0.13) views answer its note, as one by one.
Result<void> read_my_view_reads(SqlSession& session, const Positions& views, std::vector<ObjectDependencies>& answers) {
  auto usage = catalog_rows(session, kMyViewReads);
  // A failed usage read is not passed on: it selects the other note, and the views then keep empty
  // lists.
  const std::string_view note = usage ? kMyTableReadersNote : kMyViewUsageNote;
  for (const auto& [name, positions] : views) {
    for (std::size_t position : positions) answers[position].note = std::string(note);
  }
  if (!usage) return {};
  // Usage rows do not say whether the object read is a table or a view, so the view names are
  // fetched to decide. Unlike the usage read, a failure here fails the call.
  auto names = catalog_rows(session, kMyViewNames);
  if (!names) return fail(std::move(names).error());
  std::set<std::string> view_names;
  for (const ResultRow& row : *names) {
    if (auto name = json_as_text(cell_at(row, 0))) view_names.insert(unicode_lower(*name));
  }
  add_named_refs(*usage, views, view_names, "reads it", answers);
  return {};
}

// Objects are matched by name within the session's current database, so no id is needed and the
// schema they carry is not looked at. At most three statements run: one for triggers and two for
// views.
Result<std::optional<std::vector<ObjectDependencies>>> read_my_dependency_sets(SqlSession& session,
                                                                               const std::vector<DbObject>& objects) {
  Positions views;
  Positions triggers;
  std::vector<ObjectDependencies> answers(objects.size());
  for (std::size_t position = 0; position < objects.size(); ++position) {
    const DbObject& object = objects[position];
    const std::optional<Family> family = family_of(object.kind);
    // A materialized view belongs to the relation family but is refused here, along with the kinds
    // that have no family.
    if (!family || object.kind == ObjectKind::materializedView) return std::optional<std::vector<ObjectDependencies>>();
    if (*family == Family::relation) views[object.name].push_back(position);
    if (*family == Family::trigger) triggers[object.name].push_back(position);
    if (*family == Family::trigger) answers[position].note = std::string(kMyTriggerNote);
    // Routines get only this note and an empty list; no statement is run for them.
    if (*family == Family::routine) answers[position].note = std::string(kMyRoutineNote);
  }
  if (!triggers.empty()) {
    auto rows = catalog_rows(session, kMyTriggerTables);
    if (!rows) return fail(std::move(rows).error());
    // The empty set of view names makes every trigger target a table.
    add_named_refs(*rows, triggers, {}, "fires on it", answers);
  }
  if (!views.empty()) {
    if (auto read = read_my_view_reads(session, views, answers); !read) return fail(std::move(read).error());
  }
  return std::optional(std::move(answers));
}

}  // namespace

// There are three outcomes: an error when a read fails, an empty optional when the engine or some
// object is not covered, and otherwise one entry for each object in input order. A PostgreSQL list
// of a view and a table gives the empty optional, not an answer for the view alone.
Result<std::optional<std::vector<ObjectDependencies>>> read_dependency_sets(SqlSession& session, Engine engine,
                                                                            const std::vector<DbObject>& objects) {
  if (engine == Engine::postgres) return read_pg_dependency_sets(session, objects);
  if (engine == Engine::mysql) return read_my_dependency_sets(session, objects);
  return std::optional<std::vector<ObjectDependencies>>();
}

}  // namespace pelmar
