// Code objects: the listing of views, sequences, routines, triggers and
// types, their definitions, their dependencies and the definition search.
#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/mod/object_labels.hpp"
#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_rows.hpp"
#include "records/definition_match.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Objects outside the system, TOAST and temporary schemas.
constexpr std::uint64_t kMaxSearchRows = 500;

// Objects that belong to an installed extension are not the user's own.
std::string not_extension_member(std::string_view oid_column) {
  // The column is pasted into the SQL as it is, so callers pass fixed names such as c.oid, never a
  // value from outside. The subquery uses the alias e, which the surrounding query must leave
  // free.
  return fmt::format("NOT EXISTS (SELECT 1 FROM pg_depend e WHERE e.objid = {} AND e.deptype = 'e')", oid_column);
}

// The UNION branches line up by position: schema, name, kind, then a detail (a routine's
// arguments, a trigger's table or a type's sort) and the id. A change to one branch's columns must
// be made in the others too. Aggregates are left out by the prokind filter, partitions by
// relispartition. Tables have a composite row type in pg_type as well, so the relkind = 'c' test
// keeps just the types made by CREATE TYPE.
std::string list_objects_sql() {
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN "
      "'materializedView' WHEN 'S' THEN 'sequence' ELSE 'table' END, NULL::text, c.oid::text FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f') AND NOT "
      "c.relispartition AND {0} AND {1}"
      " UNION ALL SELECT n.nspname::text, p.proname::text, CASE p.prokind WHEN 'p' THEN 'procedure' ELSE 'function' "
      "END, pg_get_function_identity_arguments(p.oid)::text, p.oid::regprocedure::text FROM pg_proc p JOIN "
      "pg_namespace n ON n.oid = p.pronamespace WHERE p.prokind IN ('f', 'p', 'w') AND {0} AND {2}"
      " UNION ALL SELECT n.nspname::text, t.tgname::text, 'trigger', c.relname::text, t.oid::text FROM pg_trigger t "
      "JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal "
      "AND {0}"
      " UNION ALL SELECT n.nspname::text, t.typname::text, 'type', CASE t.typtype WHEN 'e' THEN 'enum' WHEN 'd' THEN "
      "'domain' WHEN 'c' THEN 'composite' WHEN 'r' THEN 'range' END, t.oid::text FROM pg_type t JOIN pg_namespace n "
      "ON n.oid = t.typnamespace WHERE t.typtype IN ('e', 'd', 'c', 'r') AND (t.typtype <> 'c' OR (SELECT c.relkind "
      "FROM pg_class c WHERE c.oid = t.typrelid) = 'c') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
      "AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT LIKE 'pg_temp%' AND NOT EXISTS (SELECT 1 FROM pg_depend "
      "e WHERE e.objid = t.oid AND e.deptype = 'e')"
      " ORDER BY 3, 1, 2",
      kPgUserSchemas, not_extension_member("c.oid"), not_extension_member("p.oid"));
}

// The numbers in braces are filled in here by fmt, while $1 (the text) and $2 (the row limit) are
// bound by the server. strpos looks for a plain substring, so % and _ in the searched text match
// themselves, and lower on both sides makes the search ignore case. A routine is searched in its
// body (prosrc) alone, not in its name or arguments. The limit applies after the sort by kind,
// schema and name, so it cuts off the kinds that sort last.
std::string search_sql() {
  return fmt::format(
      "SELECT * FROM ( "
      "SELECT n.nspname::text, p.proname::text, CASE p.prokind WHEN 'p' THEN 'procedure' ELSE 'function' END AS "
      "kind, pg_get_function_identity_arguments(p.oid)::text, p.oid::regprocedure::text, p.prosrc::text AS def FROM "
      "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE p.prokind IN ('f', 'p', 'w') AND {0} AND {1} "
      "AND strpos(lower(p.prosrc), lower($1)) > 0"
      " UNION ALL SELECT n.nspname::text, c.relname::text, CASE c.relkind WHEN 'm' THEN 'materializedView' ELSE "
      "'view' END, NULL::text, c.oid::text, pg_get_viewdef(c.oid, true)::text FROM pg_class c JOIN pg_namespace n ON "
      "n.oid = c.relnamespace WHERE c.relkind IN ('v', 'm') AND {0} AND {2} AND strpos(lower(pg_get_viewdef(c.oid, "
      "true)), lower($1)) > 0"
      " UNION ALL SELECT n.nspname::text, t.tgname::text, 'trigger', c.relname::text, t.oid::text, "
      "pg_get_triggerdef(t.oid, true)::text FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace "
      "n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND {0} AND strpos(lower(pg_get_triggerdef(t.oid, "
      "true)), lower($1)) > 0"
      " ) x ORDER BY 3, 1, 2 LIMIT $2",
      kPgUserSchemas, not_extension_member("p.oid"), not_extension_member("c.oid"));
}

// to_regprocedure gives null for a signature that matches nothing, so a dropped routine yields one
// row with a null cell and not an empty result.
constexpr std::string_view kRoutineOid = "SELECT to_regprocedure($1)::oid::bigint";
// The listing's signature carries argument names, which to_regprocedure
// refuses with an error: by names, the routine is matched on it, or on its
// argument types alone.
constexpr std::string_view kRoutineOidByIdentity =
    "SELECT p.oid::bigint FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = $1 AND "
    "p.proname = $2 AND (pg_get_function_identity_arguments(p.oid) = $3 OR oidvectortypes(p.proargtypes) = $3)";
// An id kept from a listing may name an object dropped since.
constexpr std::string_view kRelationById = "SELECT c.oid::bigint FROM pg_class c WHERE c.oid = $1::bigint::oid";
// Triggers have their own catalog, and an OID is unique only within one catalog, so a trigger's id
// has to be checked against pg_trigger and not pg_class.
constexpr std::string_view kTriggerById = "SELECT t.oid::bigint FROM pg_trigger t WHERE t.oid = $1::bigint::oid";
// The argument is parsed like an identifier in SQL, so it must arrive quoted where needed. An
// unknown name gives null and not an error.
constexpr std::string_view kRelationOid = "SELECT to_regclass($1)::oid::bigint";
// Types are resolved by name through to_regtype, which knows pg_type and gives null for an unknown
// name.
constexpr std::string_view kTypeOid = "SELECT to_regtype($1)::oid::bigint";
// An empty $2 means that the schema isn't known and turns the schema test off. Trigger names are
// unique only per table, so several rows can match, and LIMIT 1 keeps one of them.
constexpr std::string_view kTriggerOid =
    "SELECT t.oid::bigint FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE t.tgname = $1 AND ($2 = '' OR n.nspname = $2) LIMIT 1";

// pg_get_viewdef returns just the query, so the CREATE line is put in front. The cast to regclass
// and back to text writes the name quoted where needed, with its schema when the search path
// wouldn't find it.
constexpr std::string_view kViewCreateScript =
    "SELECT 'CREATE OR REPLACE VIEW ' || $1::bigint::oid::regclass::text || ' AS' || chr(10) || "
    "pg_get_viewdef($1::bigint::oid, true)";
// A materialized view gets a plain CREATE, as PostgreSQL has no OR REPLACE for it.
constexpr std::string_view kMaterializedViewDefinition =
    "SELECT 'CREATE MATERIALIZED VIEW ' || $1::bigint::oid::regclass::text || ' AS' || chr(10) || "
    "pg_get_viewdef($1::bigint::oid, true)";
// pg_get_functiondef returns a whole CREATE OR REPLACE statement for functions and procedures
// alike, so no header is added. It raises an error for aggregates, which the listing doesn't
// offer.
constexpr std::string_view kRoutineDefinition = "SELECT pg_get_functiondef($1::bigint::oid)";
// pg_get_triggerdef returns the full statement without its closing semicolon, hence the one added
// here.
constexpr std::string_view kTriggerDefinition = "SELECT pg_get_triggerdef($1::bigint::oid, true) || ';'";
// The column a sequence belongs to (a serial's, or one set by OWNED BY); an
// identity column's sequence is the column's own and says nothing here.
#define PELMAR_PG_OWNED_BY                                                                                         \
  "COALESCE((SELECT ' OWNED BY ' || d.refobjid::regclass::text || '.' || quote_ident(a.attname) FROM pg_depend d " \
  "JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid WHERE d.classid = "                 \
  "'pg_class'::regclass AND d.objid = seqrelid AND d.refclassid = 'pg_class'::regclass AND d.deptype = 'a' LIMIT " \
  "1), '')"
// In SQL, joining text with a null makes the whole result null, which is why the OWNED BY part
// falls back to an empty string. A bigint sequence owned by orders.id reads: CREATE SEQUENCE
// orders_id_seq AS bigint INCREMENT BY 1 MINVALUE 1 MAXVALUE 9223372036854775807 START WITH 1
// CACHE 1 NO CYCLE OWNED BY orders.id; and START WITH is the defined start, not the sequence's
// current value.
constexpr std::string_view kSequenceDefinition =
    "SELECT 'CREATE SEQUENCE ' || $1::bigint::oid::regclass::text || ' AS ' || format_type(seqtypid, NULL) || ' "
    "INCREMENT BY ' || seqincrement || ' MINVALUE ' || seqmin || ' MAXVALUE ' || seqmax || ' START WITH ' || "
    "seqstart || ' CACHE ' || seqcache || CASE WHEN seqcycle THEN ' CYCLE' ELSE ' NO CYCLE' END || " PELMAR_PG_OWNED_BY
    " || ';' FROM pg_sequence WHERE seqrelid = $1::bigint::oid";
// The server has no function that prints a type's CREATE statement, so it is put together from the
// catalogs, one CASE branch per typtype. Enum labels follow enumsortorder, because labels added
// later can stand between older ones. Dropped attributes stay in pg_attribute and are filtered
// out. The COALESCE calls keep an enum without labels or a domain without constraints from turning
// the whole text null. A typtype outside the four branches gives a null text.
constexpr std::string_view kTypeDefinition =
    "SELECT CASE t.typtype WHEN 'e' THEN 'CREATE TYPE ' || t.oid::regtype::text || ' AS ENUM (' || chr(10) || "
    "COALESCE((SELECT string_agg('  ' || quote_literal(e.enumlabel), ',' || chr(10) ORDER BY e.enumsortorder) FROM "
    "pg_enum e WHERE e.enumtypid = t.oid), '') || chr(10) || ');' WHEN 'd' THEN 'CREATE DOMAIN ' || "
    "t.oid::regtype::text || ' AS ' || format_type(t.typbasetype, t.typtypmod) || CASE WHEN t.typdefault IS NOT "
    "NULL THEN ' DEFAULT ' || t.typdefault ELSE '' END || CASE WHEN t.typnotnull THEN ' NOT NULL' ELSE '' END || "
    "COALESCE((SELECT string_agg(chr(10) || '  CONSTRAINT ' || quote_ident(c.conname) || ' ' || "
    "pg_get_constraintdef(c.oid), '' ORDER BY c.conname) FROM pg_constraint c WHERE c.contypid = t.oid), '') || ';' "
    "WHEN 'c' THEN 'CREATE TYPE ' || t.oid::regtype::text || ' AS (' || chr(10) || COALESCE((SELECT string_agg('  "
    "' || quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod), ',' || chr(10) ORDER BY a.attnum) "
    "FROM pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped), '') || chr(10) || "
    "');' WHEN 'r' THEN 'CREATE TYPE ' || t.oid::regtype::text || ' AS RANGE (SUBTYPE = ' || (SELECT "
    "format_type(r.rngsubtype, NULL) FROM pg_range r WHERE r.rngtypid = t.oid) || ');' END FROM pg_type t WHERE "
    "t.oid = $1::bigint::oid";

// The definitions of many objects of one kind by their ids: the same texts
// as above, each row ending with the object's place in the array (from 1).
#define PELMAR_PG_IDS "FROM unnest($1::text[]) WITH ORDINALITY AS k(id, ord) "
// The inner join drops ids whose object is gone, and the rows may come back in any order. The ord
// column is therefore the only link from a row to the object asked for, and it must stay the
// second column, where read_definitions_of_kind reads it.
constexpr std::string_view kViewCreateScripts =
    "SELECT 'CREATE OR REPLACE VIEW ' || c.oid::regclass::text || ' AS' || chr(10) || pg_get_viewdef(c.oid, true), "
    "k.ord " PELMAR_PG_IDS "JOIN pg_class c ON c.oid = k.id::bigint::oid";
// The wording must stay the same as in the statement for a single object, since an object's id
// decides which of the two is used.
constexpr std::string_view kMaterializedViewDefinitions =
    "SELECT 'CREATE MATERIALIZED VIEW ' || c.oid::regclass::text || ' AS' || chr(10) || pg_get_viewdef(c.oid, "
    "true), k.ord " PELMAR_PG_IDS "JOIN pg_class c ON c.oid = k.id::bigint::oid";
// Routine ids are signatures and not numbers, so they go through to_regprocedure. Its null for an
// unknown signature joins to nothing, and that routine just has no row.
constexpr std::string_view kRoutineDefinitions =
    "SELECT pg_get_functiondef(p.oid), k.ord " PELMAR_PG_IDS "JOIN pg_proc p ON p.oid = to_regprocedure(k.id)";
// The cast to bigint would fail the whole statement on an id that isn't a number. id_for_many
// keeps such ids out of the array.
constexpr std::string_view kTriggerDefinitions = "SELECT pg_get_triggerdef(t.oid, true) || ';', k.ord " PELMAR_PG_IDS
                                                 "JOIN pg_trigger t ON t.oid = "
                                                 "k.id::bigint::oid";
constexpr std::string_view kSequenceDefinitions =
    "SELECT 'CREATE SEQUENCE ' || seqrelid::regclass::text || ' AS ' || format_type(seqtypid, NULL) || ' "
    "INCREMENT BY ' || seqincrement || ' MINVALUE ' || seqmin || ' MAXVALUE ' || seqmax || ' START WITH ' || "
    "seqstart || ' CACHE ' || seqcache || CASE WHEN seqcycle THEN ' CYCLE' ELSE ' NO CYCLE' END || " PELMAR_PG_OWNED_BY
    " || ';', k.ord " PELMAR_PG_IDS "JOIN pg_sequence ON seqrelid = k.id::bigint::oid";
#undef PELMAR_PG_IDS
#undef PELMAR_PG_OWNED_BY

// What uses a routine: triggers that run it and views that call it.
constexpr std::string_view kRoutineUsers =
    "SELECT n.nspname::text, t.tgname::text, 'trigger', 'trigger on ' || c.relname || ' runs it' FROM pg_trigger t "
    "JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE t.tgfoid = "
    "$1::bigint::oid AND NOT t.tgisinternal UNION ALL SELECT n.nspname::text, v.relname::text, v.relkind::text, "
    "'calls it' FROM pg_depend d JOIN pg_rewrite rw ON rw.oid = d.objid JOIN pg_class v ON v.oid = rw.ev_class JOIN "
    "pg_namespace n ON n.oid = v.relnamespace WHERE d.classid = 'pg_rewrite'::regclass AND d.refobjid = "
    "$1::bigint::oid";
// What a routine reads, as far as the server records it.
constexpr std::string_view kRoutineReads =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text, 'reads it' FROM pg_depend d JOIN pg_class c ON c.oid "
    "= d.refobjid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE d.classid = 'pg_proc'::regclass AND d.objid = "
    "$1::bigint::oid AND d.refclassid = 'pg_class'::regclass";
// A trigger's table and function.
constexpr std::string_view kTriggerTargets =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text, 'fires on it' FROM pg_trigger t JOIN pg_class c ON "
    "c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE t.oid = $1::bigint::oid UNION ALL SELECT "
    "n.nspname::text, p.proname::text, CASE p.prokind WHEN 'p' THEN 'procedure' ELSE 'function' END, 'runs it' FROM "
    "pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid JOIN pg_namespace n ON n.oid = p.pronamespace WHERE t.oid = "
    "$1::bigint::oid";
// What a relation depends on: relations its view rule reads, tables its
// foreign keys point at, sequences it owns through column defaults.
constexpr std::string_view kRelationNeeds =
    "SELECT DISTINCT n.nspname::text, c.relname::text, c.relkind::text, 'reads it' FROM pg_rewrite rw JOIN "
    "pg_depend d ON d.objid = rw.oid AND d.classid = 'pg_rewrite'::regclass JOIN pg_class c ON c.oid = d.refobjid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE rw.ev_class = $1::bigint::oid AND c.oid <> $1::bigint::oid "
    "UNION ALL SELECT n.nspname::text, c.relname::text, c.relkind::text, 'foreign key ' || con.conname FROM "
    "pg_constraint con JOIN pg_class c ON c.oid = con.confrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "con.contype = 'f' AND con.conrelid = $1::bigint::oid AND con.confrelid <> $1::bigint::oid UNION ALL SELECT "
    "n.nspname::text, c.relname::text, c.relkind::text, 'owns it (column default)' FROM pg_depend d JOIN pg_class c "
    "ON c.oid = d.objid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE d.refobjid = $1::bigint::oid AND "
    "d.classid = 'pg_class'::regclass AND c.relkind = 'S' AND d.deptype IN ('a', 'i')";
// What depends on a relation: views that read it, tables whose foreign keys
// point at it, its triggers.
constexpr std::string_view kRelationUsers =
    "SELECT DISTINCT n.nspname::text, v.relname::text, v.relkind::text, 'reads it' FROM pg_depend d JOIN pg_rewrite "
    "rw ON rw.oid = d.objid JOIN pg_class v ON v.oid = rw.ev_class JOIN pg_namespace n ON n.oid = v.relnamespace "
    "WHERE d.classid = 'pg_rewrite'::regclass AND d.refobjid = $1::bigint::oid AND v.oid <> $1::bigint::oid UNION "
    "ALL SELECT n.nspname::text, c.relname::text, c.relkind::text, 'foreign key ' || con.conname FROM pg_constraint "
    "con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE con.contype = "
    "'f' AND con.confrelid = $1::bigint::oid AND con.conrelid <> $1::bigint::oid UNION ALL SELECT n.nspname::text, "
    "t.tgname::text, 'trigger', 'trigger on it' FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN "
    "pg_namespace n ON n.oid = c.relnamespace WHERE t.tgrelid = $1::bigint::oid AND NOT t.tgisinternal";

// Both kinds are rows of pg_proc and are found by signature, so the lookups and statements treat
// them as one.
bool is_routine(ObjectKind kind) { return kind == ObjectKind::function || kind == ObjectKind::procedure; }

// An optional sign and decimal digits within the 64-bit range; nothing else.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // This is a view into the caller's string, so moving past the sign copies nothing.
  std::string_view digits = *text;
  const bool negative = digits.front() == '-';
  // One sign at most is taken off. "+-5" becomes "-5" here, and the digit test below then refuses
  // it.
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A lone sign leaves nothing behind and is refused as well.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  // from_chars accepts a leading minus but no plus, so the text is rebuilt with just the minus.
  // Parsing the sign together with the digits lets -9223372036854775808 through, whose digits
  // alone wouldn't fit.
  const std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // A value past the range, such as 9223372036854775808, ends here with an error code and counts
  // as no number.
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

// The name is passed to to_regclass or to_regtype, which fold unquoted capitals to lower case:
// Orders without quotes would be looked up as orders. The kind is set to table whatever the object
// is, as only the schema and the name are carried over.
std::string quoted_qualified_name(const DbObject& object) {
  return pg_qualified_name(TableInfo{object.schema, object.name, TableKind::table});
}

// Reads the first cell of the first row and ignores further rows. A failed query is an error,
// while an empty result is a success without a value, which callers take as "not found".
Result<std::optional<std::int64_t>> first_number(PostgresConnection& connection, std::string_view sql,
                                                 const std::vector<PgParam>& params) {
  auto rows = pg_catalog_rows(connection, sql, params);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::int64_t>();
  return json_as_i64(cell_at(rows->front(), 0));
}

// The same contract as first_number, for statements that take one OID and return a text.
Result<std::optional<std::string>> first_text(PostgresConnection& connection, std::string_view sql, std::int64_t oid) {
  auto rows = pg_catalog_rows(connection, sql, {pg_int8_param(oid)});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::string>();
  return json_as_text(cell_at(rows->front(), 0));
}

std::optional<std::string_view> definition_sql(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::view: return kViewCreateScript;
    case ObjectKind::materializedView: return kMaterializedViewDefinition;
    case ObjectKind::function:
    case ObjectKind::procedure: return kRoutineDefinition;
    case ObjectKind::trigger: return kTriggerDefinition;
    case ObjectKind::sequence: return kSequenceDefinition;
    // Types also end up here: their definition is read by type_definition, before this function is
    // asked.
    default: return std::nullopt;
  }
}

// A kind listed here is read in bulk when its id allows it. Leaving one out still works, as its
// objects are then read one at a time.
std::optional<std::string_view> definitions_sql(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::view: return kViewCreateScripts;
    case ObjectKind::materializedView: return kMaterializedViewDefinitions;
    case ObjectKind::function:
    case ObjectKind::procedure: return kRoutineDefinitions;
    case ObjectKind::trigger: return kTriggerDefinitions;
    case ObjectKind::sequence: return kSequenceDefinitions;
    default: return std::nullopt;
  }
}

// A routine's id is its regprocedure text, any other's a number.
std::optional<std::string> id_for_many(const DbObject& object) {
  // No value means that the object can't join a bulk read and has to be looked up singly.
  if (!definitions_sql(object.kind) || !object.id) return std::nullopt;
  if (is_routine(object.kind)) return object.id;
  // The number is written anew, so "+007" is sent as "7" and the array holds plain decimals that
  // the cast in the statement accepts.
  if (std::optional<std::int64_t> oid = whole_number(object.id)) return std::to_string(*oid);
  return std::nullopt;
}

// The stored text as it is shown: without trailing white space, a view's
// ending with a semicolon.
std::optional<std::string> shown_definition(ObjectKind kind, std::optional<std::string> definition) {
  if (!definition) return definition;
  // Trimming comes before the semicolon test. Otherwise a view ending in a semicolon and a line
  // break would get a second semicolon.
  std::string text(trim_unicode_white_space_end(*definition));
  const bool is_view = kind == ObjectKind::view || kind == ObjectKind::materializedView;
  // The empty test has to come first, as back() on an empty string is undefined.
  if (is_view && (text.empty() || text.back() != ';')) text += ';';
  return text;
}

// Fills the definitions of the objects at `places`, all read by one
// statement, with that statement.
Result<void> read_definitions_of_kind(PostgresConnection& connection, const std::vector<DbObject>& objects,
                                      const std::vector<std::size_t>& places,
                                      std::vector<std::optional<std::string>>& definitions) {
  std::vector<std::string> ids;
  ids.reserve(places.size());
  // The unchecked dereference relies on the caller, which puts a place in the list only after
  // id_for_many gave a value for that object.
  for (std::size_t place : places) ids.push_back(*id_for_many(objects[place]));
  // The places must not be empty and must share one statement, because the first object's kind
  // picks it for the whole group.
  auto rows = pg_catalog_rows(connection, *definitions_sql(objects[places.front()].kind),
                              {pg_text_param(pg_text_array_literal(ids))});
  if (!rows) return fail(std::move(rows).error());
  for (const ResultRow& row : *rows) {
    const std::optional<std::int64_t> at = json_as_i64(cell_at(row, 1));
    // The lower bound is tested before the cast, since a negative number cast to size_t would turn
    // into a huge one.
    if (!at || *at < 1 || static_cast<std::size_t>(*at) > places.size()) {
      return fail(AppError::internal("a definition row named no object that was asked for"));
    }
    // Ordinals count from 1. With places {4, 7, 9}, a row with ordinal 2 belongs to places[1],
    // which is object 7.
    const std::size_t place = places[static_cast<std::size_t>(*at) - 1];
    definitions[place] = shown_definition(objects[place].kind, json_as_text(cell_at(row, 0)));
  }
  // Objects without a row keep the empty value their slot started with, so an object dropped in
  // the meantime isn't an error.
  return {};
}

// A numeric id is used without checking first that the type still exists, because the definition
// statement returns no row for a dropped one. Without such an id the type is looked up by its
// quoted name.
Result<std::optional<std::string>> type_definition(PostgresConnection& connection, const DbObject& object) {
  std::optional<std::int64_t> oid = whole_number(object.id);
  if (!oid) {
    auto found = first_number(connection, kTypeOid, {pg_text_param(quoted_qualified_name(object))});
    if (!found) return fail(std::move(found).error());
    oid = *found;
  }
  if (!oid) return std::optional<std::string>();
  auto definition = first_text(connection, kTypeDefinition, *oid);
  if (!definition) return fail(std::move(definition).error());
  // A null or blank text counts as no definition, so callers don't get an empty script to show.
  if (!*definition || trim_unicode_white_space(**definition).empty()) return std::optional<std::string>();
  return definition;
}

// The dependency statements mix two spellings: whole words such as 'trigger' or 'procedure', and
// pg_class relkind letters. Words are tried first, then the letters for views, materialized views
// and sequences. The other relkinds, such as r, p and f, become tables, and so does a missing
// kind.
ObjectKind kind_of_dependency(const nlohmann::json& cell) {
  const std::optional<std::string> text = json_as_text(cell);
  if (!text) return ObjectKind::table;
  if (std::optional<ObjectKind> kind = parse_object_kind(*text)) return *kind;
  if (*text == "v") return ObjectKind::view;
  if (*text == "m") return ObjectKind::materializedView;
  if (*text == "S") return ObjectKind::sequence;
  return ObjectKind::table;
}

// Rows of (schema, name, kind, via), each pair once, in order of first
// appearance.
std::vector<DependencyRef> read_dependency_rows(const std::vector<ResultRow>& rows) {
  std::vector<DependencyRef> refs;
  for (const ResultRow& row : rows) {
    std::optional<DependencyRef> ref = pg_dependency_ref(row, 0);
    // Repeats do occur, as pg_depend can hold one row per column used: a routine recorded as
    // reading two columns of a table gives two equal rows. The search through the list is linear
    // and keeps the server's order.
    if (ref && std::find(refs.begin(), refs.end(), *ref) == refs.end()) refs.push_back(std::move(*ref));
  }
  return refs;
}

// Works for the statements that take a single OID and return schema, name, kind and via in that
// order.
Result<std::vector<DependencyRef>> dependency_refs(PostgresConnection& connection, std::string_view sql,
                                                   std::int64_t oid) {
  auto rows = pg_catalog_rows(connection, sql, {pg_int8_param(oid)});
  if (!rows) return fail(std::move(rows).error());
  return read_dependency_rows(*rows);
}

}  // namespace

// The four cells begin at start, so a row may carry other columns before them: with start 2, the
// schema is cell 2, the name 3, the kind 4 and the via text 5. A row without a name gives no
// reference, while a missing schema is kept as missing.
std::optional<DependencyRef> pg_dependency_ref(const ResultRow& row, std::size_t start) {
  std::optional<std::string> name = json_as_text(cell_at(row, start + 1));
  if (!name) return std::nullopt;
  DependencyRef ref;
  ref.object.schema = json_as_text(cell_at(row, start));
  ref.object.name = std::move(*name);
  ref.object.kind = kind_of_dependency(cell_at(row, start + 2));
  ref.via = json_as_text(cell_at(row, start + 3)).value_or("");
  return ref;
}

// The rows are read by position, so the column order in list_objects_sql is part of the contract
// with collect_db_objects.
Result<std::vector<DbObject>> pg_list_objects(PostgresConnection& connection) {
  auto rows = pg_catalog_rows(connection, list_objects_sql());
  if (!rows) return fail(std::move(rows).error());
  return collect_db_objects(*rows);
}

// An id, when usable, wins over the name and is final. If it no longer matches anything, the name
// isn't tried, so an object dropped and created again under the same name isn't found through its
// old id.
Result<std::optional<std::int64_t>> pg_object_oid(PostgresConnection& connection, const DbObject& object) {
  if (is_routine(object.kind)) {
    if (object.id) return first_number(connection, kRoutineOid, {pg_text_param(*object.id)});
    // Without a schema, public is assumed. A missing signature becomes an empty one, which matches
    // just the routine without arguments. For f(a integer, b text), both "a integer, b text" and
    // "integer, text" match.
    return first_number(connection, kRoutineOidByIdentity,
                        {pg_text_param(object.schema.value_or("public")), pg_text_param(object.name),
                         pg_text_param(object.signature.value_or(""))});
  }
  // An id that isn't a whole number is passed over, and the lookup goes on by name.
  if (std::optional<std::int64_t> oid = whole_number(object.id)) {
    return first_number(connection, object.kind == ObjectKind::trigger ? kTriggerById : kRelationById,
                        {pg_int8_param(*oid)});
  }
  // An empty schema tells the statement to look in any schema, unlike the routine lookup above,
  // which falls back to public.
  if (object.kind == ObjectKind::trigger) {
    return first_number(connection, kTriggerOid,
                        {pg_text_param(object.name), pg_text_param(object.schema.value_or(""))});
  }
  return first_number(connection, kRelationOid, {pg_text_param(quoted_qualified_name(object))});
}

Result<std::optional<std::string>> pg_object_definition(PostgresConnection& connection, const DbObject& object) {
  // Types branch off first, because pg_object_oid looks up whatever is neither a routine nor a
  // trigger in pg_class, while type ids come from pg_type.
  if (object.kind == ObjectKind::type) return type_definition(connection, object);
  const std::optional<std::string_view> sql = definition_sql(object.kind);
  auto oid = pg_object_oid(connection, object);
  if (!oid) return fail(std::move(oid).error());
  // An object that isn't there and a kind without a definition statement both end as a success
  // without a text. Errors are left for failed queries.
  if (!*oid || !sql) return std::optional<std::string>();
  auto definition = first_text(connection, *sql, **oid);
  if (!definition) return fail(std::move(definition).error());
  return shown_definition(object.kind, std::move(*definition));
}

Result<std::vector<std::optional<std::string>>> pg_object_definitions(PostgresConnection& connection,
                                                                      const std::vector<DbObject>& objects) {
  // There is one slot per object, so the result keeps the order of the input however the reads are
  // grouped.
  std::vector<std::optional<std::string>> definitions(objects.size());
  // The map compares the statements by their text. The keys are views of constants that live as
  // long as the program, so they can't dangle. Functions and procedures share a statement and so
  // fall into one group.
  std::map<std::string_view, std::vector<std::size_t>> by_statement;
  for (std::size_t place = 0; place < objects.size(); ++place) {
    // Ten views and five triggers with numeric ids take two statements in all. An object without a
    // usable id goes through pg_object_definition at once, with queries of its own.
    if (id_for_many(objects[place])) {
      by_statement[*definitions_sql(objects[place].kind)].push_back(place);
      continue;
    }
    auto definition = pg_object_definition(connection, objects[place]);
    if (!definition) return fail(std::move(definition).error());
    definitions[place] = std::move(*definition);
  }
  for (const auto& [sql, places] : by_statement) {
    // One failed group fails the whole call, and the definitions already read are dropped with it.
    if (auto read = read_definitions_of_kind(connection, objects, places, definitions); !read) {
      return fail(std::move(read).error());
    }
  }
  return definitions;
}

Result<ObjectDependencies> pg_object_dependencies(PostgresConnection& connection, const DbObject& object) {
  auto found = pg_object_oid(connection, object);
  if (!found) return fail(std::move(found).error());
  // Unlike in pg_object_definition, an object that isn't found is an error here, so empty lists
  // can't be mistaken for an object without dependencies.
  if (!*found)
    return fail(
        AppError::query(fmt::format("{} {} wasn't found.", object_kind_word(object.kind), object_label(object))));
  const std::int64_t oid = **found;
  ObjectDependencies dependencies;
  // A trigger has targets but no users to list, so referenced_by and the note stay as they were
  // created.
  if (object.kind == ObjectKind::trigger) {
    auto targets = dependency_refs(connection, kTriggerTargets, oid);
    if (!targets) return fail(std::move(targets).error());
    dependencies.depends_on = std::move(*targets);
    return dependencies;
  }
  const bool routine = is_routine(object.kind);
  // The two reads run in opposite directions: for a routine the first gives its users and the
  // second what it reads, for a relation the first gives what it needs and the second its users.
  auto first = dependency_refs(connection, routine ? kRoutineUsers : kRelationNeeds, oid);
  if (!first) return fail(std::move(first).error());
  auto second = dependency_refs(connection, routine ? kRoutineReads : kRelationUsers, oid);
  if (!second) return fail(std::move(second).error());
  // This line and the next undo that swap. A conditional evaluates just one of its branches, so
  // each of the two lists is moved exactly once.
  dependencies.depends_on = routine ? std::move(*second) : std::move(*first);
  dependencies.referenced_by = routine ? std::move(*first) : std::move(*second);
  dependencies.note = std::string(routine ? kPgRoutineDependencyNote : kPgRelationDependencyNote);
  return dependencies;
}

Result<std::vector<DefinitionMatch>> pg_search_definitions(PostgresConnection& connection, std::string_view text,
                                                           std::uint64_t limit, const SecretMasker& mask) {
  // A limit of 0 becomes 1 and one of 10000 becomes 500. Clamping before the cast also keeps a
  // huge unsigned value from turning negative.
  const auto row_limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchRows));
  auto rows = pg_catalog_rows(connection, search_sql(),
                              {pg_text_param(std::string(text), pg_oid::kText), pg_int8_param(row_limit)});
  if (!rows) return fail(std::move(rows).error());
  // Without the safety policy's masker the definitions are searched as they are.
  const SecretMasker keep_text = [](std::string_view definition) { return std::string(definition); };
  // The search text goes along with the rows, because the statement returns whole definitions and
  // not the places where the text was found.
  return collect_definition_matches(*rows, text, mask ? mask : keep_text);
}

}  // namespace pelmar
