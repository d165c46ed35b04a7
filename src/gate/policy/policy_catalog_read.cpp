#include "gate/policy/policy_catalog_read.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/hidden_feeds_read.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/catalog_fingerprint.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/plan_check.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::uint64_t kCatalogRowCap = 1'000'000;
constexpr int kSampleRows = 200;

// The catalog is read from the system tables alone, which take no lock on
// the tables they describe; should a read wait all the same, it waits this
// long and names the lock.
// The catalog statements' costs are guesses the planner can put past JIT's
// threshold, whose compiling then takes longer than the read.
constexpr std::string_view kPgReadSettings =
    "SELECT set_config('lock_timeout', '2s', true), set_config('jit', 'off', true)";
constexpr std::string_view kPgLockNotAvailable = "55P03";

// attgenerated is a column from PostgreSQL 12 on; before, nothing is generated.
constexpr std::int64_t kGeneratedColumnsSince = 120000;
constexpr std::string_view kPgRelations =
    "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN "
    "('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND c.relkind NOT IN ('i', 'I', 'S', "
    "'c', 't')";

// One row per relation, then every column name once: the columns
// themselves are read only where the gate looks at them. Every index of
// any schema too, by name: statistics of its expressions are kept under it;
// and the tables with row security the login reads. The names are grouped,
// not made DISTINCT: the server's estimate of their count is its estimate
// for a few tables, and with 600,000 distinct names its DISTINCT spilled
// past any time-out where the grouping takes half a second.
std::string pg_relations_and_names_sql() {
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, NULL::text, '', NULL::text FROM {0} UNION ALL "
      "SELECT NULL, NULL, NULL, s.attname, '', NULL FROM (SELECT a.attname::text AS attname FROM "
      "pg_catalog.pg_attribute a, {0} AND a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped GROUP BY "
      "a.attname) s UNION ALL "
      "SELECT NULL, c.relname::text, c.relkind::text, NULL, '', NULL FROM pg_catalog.pg_class c WHERE c.relkind IN "
      "('i', 'I') UNION ALL SELECT n.nspname::text, c.relname::text, 'row security', NULL, '', NULL FROM "
      "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relrowsecurity AND "
      "c.relkind IN ('r', 'p') AND pg_catalog.has_table_privilege(c.oid, 'SELECT')",
      kPgRelations);
}

// [schema, relname, relkind, attname, attgenerated, type] of the columns
// `filter` keeps (every column when it is empty).
std::string pg_columns_sql(bool generated, std::string_view filter) {
  return fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, a.attname::text, {}, "
      "pg_catalog.format_type(a.atttypid, NULL) FROM pg_catalog.pg_attribute a, {} AND a.attrelid = c.oid AND "
      "a.attnum > 0 AND NOT a.attisdropped{}",
      generated ? "COALESCE(a.attgenerated::text, '')" : "''", kPgRelations, filter);
}
constexpr std::string_view kPgInheritance =
    "SELECT ch.relname::text, pa.relname::text FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class ch ON ch.oid = "
    "i.inhrelid JOIN pg_catalog.pg_class pa ON pa.oid = i.inhparent";
constexpr std::string_view kPgDependencies =
    "SELECT v.relname::text, 'rel', t.relname::text, a.attname::text FROM pg_catalog.pg_depend d JOIN "
    "pg_catalog.pg_rewrite rw ON rw.oid = d.objid JOIN pg_catalog.pg_class v ON v.oid = rw.ev_class JOIN "
    "pg_catalog.pg_class t ON t.oid = d.refobjid LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND "
    "a.attnum = d.refobjsubid AND d.refobjsubid > 0 WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND "
    "d.refclassid = 'pg_catalog.pg_class'::regclass AND v.oid <> t.oid UNION ALL SELECT v.relname::text, 'proc', "
    "p.proname::text, NULL::text FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_rewrite rw ON rw.oid = d.objid JOIN "
    "pg_catalog.pg_class v ON v.oid = rw.ev_class JOIN pg_catalog.pg_proc p ON p.oid = d.refobjid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND "
    "d.refclassid = 'pg_catalog.pg_proc'::regclass AND n.nspname NOT IN ('pg_catalog', 'information_schema')";
// The plain SQL functions of the database's own, whose bodies may show they read nothing.
constexpr std::string_view kPgPlainSqlFunctions =
    "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace JOIN pg_catalog.pg_language l ON "
    "l.oid = p.prolang WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND l.lanname = 'sql' AND "
    "p.prokind = 'f' AND NOT p.proretset AND NOT p.prosecdef";
// Routines of every kind (aggregates and window functions too), with what
// they take, and operators: all run code of the database's own; whether
// domain checks do (found by the index on contypid: a table's constraints
// have none, and there may be many); and the implicit casts, which a call's
// arguments may take. None of it reads a relation's row: a change of
// tables and columns leaves it as it was (kPgRoutineCodeTables).
constexpr std::string_view kPgRoutineCode =
    "SELECT 'signature', p.proname::text, p.pronargdefaults::text || '|' || (p.provariadic <> 0 OR EXISTS (SELECT "
    "FROM pg_catalog.pg_type t WHERE t.oid = ANY (p.proargtypes::oid[]) AND (t.typtype IN ('p', 'd', 'c') OR "
    "t.typcategory = 'A')))::text || '|' || COALESCE((SELECT string_agg(pg_catalog.format_type(u.x, NULL), '|' ORDER "
    "BY u.o) FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o)), '') FROM pg_catalog.pg_proc p JOIN "
    "pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
    "UNION ALL SELECT 'extension routine', p.proname::text, e.extname::text || '|' || p.proname::text || '(' || {0} "
    "|| ')' FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace JOIN "
    "pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::regclass AND d.objid = p.oid AND d.refclassid = "
    "'pg_catalog.pg_extension'::regclass AND d.deptype = 'e' JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid "
    "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') UNION ALL SELECT 'implicit cast', "
    "pg_catalog.format_type(k.castsource, NULL), pg_catalog.format_type(k.casttarget, NULL) FROM pg_catalog.pg_cast "
    "k WHERE k.castcontext = 'i' UNION ALL SELECT 'operator', o.oprname::text, pg_catalog.format_type(o.oprleft, "
    "NULL) || '|' || pg_catalog.format_type(o.oprright, NULL) || '|' || EXISTS (SELECT FROM pg_catalog.pg_type t "
    "WHERE t.oid IN (o.oprleft, o.oprright) AND t.typtype IN ('p', 'd', 'c'))::text || '|' || COALESCE((SELECT "
    "(l.lanname NOT IN ('c', 'internal'))::text || '|' || (p.provolatile = 'i')::text FROM pg_catalog.pg_proc p JOIN "
    "pg_catalog.pg_language l ON l.oid = p.prolang WHERE p.oid = o.oprcode), 'true|true') || '|' || COALESCE((SELECT "
    "e.extname::text || '|' || p.proname::text || '(' || {0} || ')' FROM pg_catalog.pg_proc p JOIN "
    "pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::regclass AND d.objid = p.oid AND d.refclassid = "
    "'pg_catalog.pg_extension'::regclass AND d.deptype = 'e' JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid "
    "WHERE p.oid = o.oprcode), '|') FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid = "
    "o.oprnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') UNION ALL SELECT 'sql body', "
    "p.proname::text, left(p.prosrc, 2001) FROM {1} AND p.prosqlbody IS NULL UNION ALL SELECT 'type code', "
    "'domain check', NULL WHERE EXISTS (SELECT FROM pg_catalog.pg_constraint WHERE contypid > 0 AND oid >= 16384)";
// Code of the database's own tied to its relations: SQL-standard bodies
// (printed by the names of what they read), the tables whose triggers run
// such code, and the relations whose indexes, constraints, policies or
// statistics do. Those links are the database's own objects, numbered from
// 16384 on as every object made after the system's: each is looked up by
// its key, where joining them whole read every index and constraint of the
// database for the few links.
constexpr std::string_view kPgRelationCode =
    "WITH coded(oid) AS MATERIALIZED (SELECT i.inhparent FROM pg_catalog.pg_inherits i UNION ALL SELECT CASE "
    "d.classid WHEN 'pg_catalog.pg_class'::regclass THEN COALESCE((SELECT x.indrelid FROM pg_catalog.pg_index x "
    "WHERE x.indexrelid = d.objid), d.objid) WHEN 'pg_catalog.pg_constraint'::regclass THEN COALESCE((SELECT "
    "k.conrelid FROM pg_catalog.pg_constraint k WHERE k.oid = d.objid), d.objid) WHEN "
    "'pg_catalog.pg_policy'::regclass THEN COALESCE((SELECT y.polrelid FROM pg_catalog.pg_policy y WHERE y.oid = "
    "d.objid), d.objid) ELSE COALESCE((SELECT s.stxrelid FROM pg_catalog.pg_statistic_ext s WHERE s.oid = d.objid), "
    "d.objid) END FROM pg_catalog.pg_depend d WHERE d.objid >= 16384 AND d.refclassid IN "
    "('pg_catalog.pg_proc'::regclass, 'pg_catalog.pg_type'::regclass, 'pg_catalog.pg_operator'::regclass, "
    "'pg_catalog.pg_opclass'::regclass) AND d.classid IN ('pg_catalog.pg_class'::regclass, "
    "'pg_catalog.pg_constraint'::regclass, 'pg_catalog.pg_policy'::regclass, "
    "'pg_catalog.pg_statistic_ext'::regclass)) SELECT 'sql body', p.proname::text, "
    "left(pg_catalog.pg_get_function_sqlbody(p.oid), 2001) FROM {1} AND p.prosqlbody IS NOT NULL UNION ALL SELECT "
    "'trigger', c.relname::text, NULL FROM {0} t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid UNION ALL SELECT "
    "'coded relation', c.relname::text, NULL FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p', 'm', 'f') AND "
    "c.oid >= 16384 AND c.oid IN (SELECT oid FROM coded)";
// The argument types of routine `p` as the list of extension routines
// names them, each type looked up alone: a join would scan pg_type once a
// routine. One that isn't found is "?", which no listed routine takes.
constexpr std::string_view kPgArgumentTypes =
    "COALESCE((SELECT string_agg(COALESCE((SELECT t.typname::text FROM pg_catalog.pg_type t WHERE t.oid = u.x), "
    "'?'), ',' ORDER BY u.o) FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o)), '')";
// "extension|signature" of routine `f.oid` of the database's own where an
// extension has it, as the list of extension routines names it; NULL for
// any other. Looked up by the routine: a join would scan an extension's
// routines once a row.
constexpr std::string_view kPgListedAs =
    "(SELECT e.extname::text || '|' || p.proname::text || '(' || {0} || ')' FROM pg_catalog.pg_depend d JOIN "
    "pg_catalog.pg_extension e ON e.oid = d.refobjid JOIN pg_catalog.pg_proc p ON p.oid = d.objid WHERE d.classid = "
    "'pg_catalog.pg_proc'::regclass AND d.objid = f.oid AND d.objsubid = 0 AND d.refclassid = "
    "'pg_catalog.pg_extension'::regclass AND d.deptype = 'e')";
// Code of the database's own that planning or a coercion runs where no
// call shows it, one row a routine: cast functions, the types' input,
// output, typmod, analyze and subscript functions, range types' canonical
// and difference functions, operator families' support functions. And for
// each operator of its own, the routines of its code, estimators, negator
// and commutator (planning may put either in its place), as one JSON
// array.
constexpr std::string_view kPgPlanningCode =
    "SELECT 'type code', 'routine', {0} FROM (SELECT k.castfunc AS oid FROM pg_catalog.pg_cast k WHERE "
    "k.castfunc >= 16384 UNION SELECT x.oid FROM pg_catalog.pg_type t CROSS JOIN LATERAL (VALUES (t.typinput::oid), "
    "(t.typoutput::oid), (t.typreceive::oid), (t.typsend::oid), (t.typmodin::oid), (t.typmodout::oid), "
    "(t.typanalyze::oid), (t.typsubscript::oid)) AS x(oid) WHERE t.oid >= 16384 AND x.oid >= 16384 AND "
    "GREATEST(t.typinput::oid, t.typoutput::oid, t.typreceive::oid, t.typsend::oid, t.typmodin::oid, "
    "t.typmodout::oid, t.typanalyze::oid, t.typsubscript::oid) >= 16384 UNION SELECT x.oid FROM pg_catalog.pg_range "
    "r CROSS JOIN LATERAL (VALUES (r.rngcanonical::oid), (r.rngsubdiff::oid)) AS x(oid) WHERE x.oid >= 16384 UNION "
    "SELECT a.amproc::oid FROM pg_catalog.pg_amproc a WHERE a.amproc::oid >= 16384) f UNION ALL SELECT "
    "'operator planning', o.oprname::text, COALESCE(pg_catalog.json_agg({0}) FILTER (WHERE f.oid >= 16384), "
    "'[]')::text FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace CROSS JOIN "
    "LATERAL (VALUES (o.oid), (o.oprnegate), (o.oprcom)) AS r(oid) JOIN pg_catalog.pg_operator m ON m.oid = r.oid "
    "CROSS JOIN LATERAL (VALUES (m.oprcode::oid), (m.oprrest::oid), (m.oprjoin::oid)) AS f(oid) WHERE n.nspname NOT IN "
    "('pg_catalog', "
    "'information_schema') GROUP BY o.oid, o.oprname";
// With the statements above: the overloads of the listed built-ins, which
// type a plan's call of one by its arguments.
std::string pg_routine_code_sql() {
  std::vector<std::string> names;
  for (std::string_view name : allowed_postgres_functions()) names.push_back(postgres_string_literal(name));
  return fmt::format(
      "{} UNION ALL {} UNION ALL SELECT 'built-in overload', p.proname::text, (p.provariadic <> 0)::text || '|' || "
      "pg_catalog.format_type(p.prorettype, NULL) || '|' || COALESCE((SELECT "
      "string_agg(pg_catalog.format_type(u.x, NULL), '|' ORDER BY u.o) FROM unnest(p.proargtypes::oid[]) WITH "
      "ORDINALITY AS u(x, o)), '') FROM pg_catalog.pg_proc p WHERE p.pronamespace = 'pg_catalog'::regnamespace AND "
      "p.proname = ANY (ARRAY[{}]::name[])",
      fmt::format(kPgRoutineCode, kPgArgumentTypes, kPgPlainSqlFunctions),
      fmt::format(kPgPlanningCode, fmt::format(kPgListedAs, kPgArgumentTypes)), fmt::join(names, ", "));
}
// Every catalog row the routine code's statement reads: of pg_depend only
// the links of routines, of pg_constraint only those of domains.
std::string pg_routine_code_sums() {
  return catalog_part_sums_value({{"pg_proc", ""},
                                  {"pg_namespace", ""},
                                  {"pg_type", ""},
                                  {"pg_depend", "classid = 'pg_catalog.pg_proc'::regclass"},
                                  {"pg_extension", ""},
                                  {"pg_cast", ""},
                                  {"pg_operator", ""},
                                  {"pg_language", ""},
                                  {"pg_constraint", "contypid <> 0"},
                                  {"pg_range", ""},
                                  {"pg_amproc", ""}});
}
std::string pg_relation_code_sql() { return fmt::format(kPgRelationCode, kPgOwnTriggers, kPgPlainSqlFunctions); }
// A view computing through such an operator reads what its function reads.
constexpr std::string_view kPgOperatorDependencies =
    "SELECT v.relname::text, 'proc', o.oprname::text, NULL::text FROM pg_catalog.pg_depend d JOIN "
    "pg_catalog.pg_rewrite rw ON rw.oid = d.objid JOIN pg_catalog.pg_class v ON v.oid = rw.ev_class JOIN "
    "pg_catalog.pg_operator o ON o.oid = d.refobjid JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE "
    "d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.refclassid = 'pg_catalog.pg_operator'::regclass AND "
    "n.nspname NOT IN ('pg_catalog', 'information_schema')";
// With the generated columns, the integer key columns, which MariaDB also
// names _rowid (a key of several columns is counted too: it errs to hide).
constexpr std::string_view kMysqlGenerated =
    "SELECT CAST(TABLE_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR), NULL FROM information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA = DATABASE() AND GENERATION_EXPRESSION IS NOT NULL AND GENERATION_EXPRESSION <> '' UNION ALL "
    "SELECT CAST(TABLE_NAME AS CHAR), '_rowid', CAST(COLUMN_NAME AS CHAR) FROM information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA = DATABASE() AND COLUMN_KEY IN ('PRI', 'UNI') AND DATA_TYPE IN ('tinyint', 'smallint', "
    "'mediumint', 'int', 'bigint')";
// With the generated columns, the keys of AUTOINCREMENT tables, whose
// high-water marks sqlite_sequence keeps.
constexpr std::string_view kSqliteGenerated =
    "SELECT m.name, x.name, NULL FROM sqlite_master m JOIN pragma_table_xinfo(m.name) x WHERE m.type = 'table' AND "
    "x.hidden IN (2, 3) UNION ALL SELECT m.name, 'sqlite_sequence', x.name FROM sqlite_master m JOIN "
    "pragma_table_info(m.name) x WHERE m.type = 'table' AND x.pk > 0 AND lower(m.sql) LIKE '%autoincrement%'";
// Sequences a column takes values of: owned by it (serial, identity, OWNED
// BY), or linked to its default (nextval of a sequence named as a constant).
// A default calling a sequence function (nextval, currval, both setval,
// lastval, by the ids the server resolved) that the catalog links to no
// sequence, such as nextval of a text it computes (more such calls than
// regclass constants in its tree), or lastval, may take any of them.
constexpr std::string_view kPgOwnedSequences =
    "SELECT 'owned sequence', s.relname::text, a.attname::text FROM {0} JOIN pg_catalog.pg_depend d ON d.objid = "
    "q.seqrelid JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND "
    "a.attnum = d.refobjsubid WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.refclassid = "
    "'pg_catalog.pg_class'::regclass AND d.deptype IN ('a', 'i') UNION ALL SELECT 'owned sequence', s.relname::text, "
    "a.attname::text FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_attrdef ad ON ad.oid = d.objid JOIN "
    "pg_catalog.pg_class s ON s.oid = d.refobjid AND s.relkind = 'S' JOIN pg_catalog.pg_attribute a ON a.attrelid = "
    "ad.adrelid AND a.attnum = ad.adnum WHERE d.classid = 'pg_catalog.pg_attrdef'::regclass AND d.refclassid = "
    "'pg_catalog.pg_class'::regclass UNION ALL SELECT 'sequence', s.relname::text, NULL FROM {0} UNION ALL SELECT "
    "'unattributed sequence', c.relname::text, a.attname::text FROM "
    "pg_catalog.pg_attrdef ad JOIN pg_catalog.pg_class c ON c.oid = ad.adrelid JOIN pg_catalog.pg_attribute a ON "
    "a.attrelid = ad.adrelid AND a.attnum = ad.adnum WHERE (SELECT count(*) FROM regexp_matches(ad.adbin::text, "
    "':funcid (1574|1575|1576|1765|2559) ', 'g')) > (SELECT count(*) FROM regexp_matches(ad.adbin::text, "
    "':consttype 2205 ', 'g'))";
// Sequences a trigger may fill a column from: those the catalog links to
// the trigger or its function (a regclass constant), and the body of each
// trigger function, where the function is in PL/pgSQL and its body at most
// 65536 bytes (any other has none, and may take any sequence).
constexpr std::string_view kPgTriggerSequences =
    "WITH t AS MATERIALIZED {0} SELECT 'trigger sequence', s.relname::text, c.relname::text, NULL::text FROM t JOIN "
    "pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN pg_catalog.pg_depend d ON (d.classid = "
    "'pg_catalog.pg_proc'::regclass AND d.objid = t.tgfoid) OR (d.classid = 'pg_catalog.pg_trigger'::regclass AND "
    "d.objid = t.oid) JOIN pg_catalog.pg_class s ON s.oid = d.refobjid AND s.relkind = 'S' WHERE d.refclassid = "
    "'pg_catalog.pg_class'::regclass UNION ALL SELECT 'trigger body', c.relname::text, p.proname::text, CASE WHEN "
    "l.lanname = 'plpgsql' AND octet_length(p.prosrc) <= 65536 THEN p.prosrc END FROM t JOIN pg_catalog.pg_class c "
    "ON c.oid = t.tgrelid JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid JOIN pg_catalog.pg_language l ON l.oid = "
    "p.prolang";
// MariaDB: every sequence (a default may name one of another database),
// the defaults that may name one, and the views that may read one.
constexpr std::string_view kMysqlSequenceDefaults =
    "SELECT 'sequence', CAST(TABLE_NAME AS CHAR), NULL, NULL FROM information_schema.TABLES WHERE TABLE_TYPE = "
    "'SEQUENCE' UNION ALL SELECT 'default', CAST(TABLE_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR), CAST(COLUMN_DEFAULT "
    "AS CHAR) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_DEFAULT IS NOT NULL UNION "
    "ALL SELECT 'view', CAST(TABLE_NAME AS CHAR), NULL, CAST(VIEW_DEFINITION AS CHAR) FROM information_schema.VIEWS "
    "WHERE TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kSqliteVirtualTables =
    "SELECT l.name, l.type, COALESCE(m.sql, '') FROM pragma_table_list l LEFT JOIN sqlite_master m ON m.name = "
    "l.name AND m.type = 'table' WHERE l.schema = 'main' AND l.type IN ('virtual', 'shadow')";
constexpr std::string_view kMssqlComputed = "SELECT OBJECT_NAME(object_id), name FROM sys.computed_columns";

// The snapshot the sums were read in, and the sums.
std::string pg_fingerprint_sql() { return "SELECT " + catalog_snapshot_value() + ", " + catalog_sums_sql(); }

// The current database, as the listings read it.
constexpr std::string_view kMysqlFingerprint =
    "SELECT CONCAT_WS(':', (SELECT CONCAT(COUNT(*), '/', COALESCE(SUM(CRC32(CONCAT_WS(',', TABLE_NAME, TABLE_TYPE, "
    "CREATE_TIME))), 0)) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()), (SELECT CONCAT(COUNT(*), "
    "'/', COALESCE(SUM(CRC32(CONCAT_WS(',', TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, GENERATION_EXPRESSION, "
    "COLUMN_DEFAULT))), 0)) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()), (SELECT CONCAT(COUNT(*), "
    "'/', COALESCE(SUM(CRC32(CONCAT_WS(',', TRIGGER_NAME, EVENT_OBJECT_TABLE, EVENT_MANIPULATION, ACTION_TIMING, "
    "CREATED, ACTION_STATEMENT))), 0)) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()), (SELECT "
    "CONCAT(COUNT(*), '/', "
    "COALESCE(SUM(CRC32(CONCAT_WS(',', ROUTINE_NAME, ROUTINE_TYPE, LAST_ALTERED))), 0)) FROM "
    "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()), (SELECT CONCAT(COUNT(*), '/', "
    "COALESCE(SUM(CRC32(CONCAT_WS(',', TABLE_NAME, VIEW_DEFINITION))), 0)) FROM information_schema.VIEWS WHERE "
    "TABLE_SCHEMA = DATABASE()))";
// Raised by every change of the schema.
constexpr std::string_view kSqliteFingerprint = "SELECT schema_version FROM pragma_schema_version()";

std::string_view fingerprint_sql(Engine engine) {
  switch (engine) {
    case Engine::mysql: return kMysqlFingerprint;
    case Engine::sqlite: return kSqliteFingerprint;
    case Engine::postgres:
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

AppError fingerprint_empty() { return AppError::query("the catalog's fingerprint came back empty"); }

AppError too_large() { return AppError::query(std::string(kCatalogTooLarge)); }

// The rows of one capped statement; reaching the cap refuses the catalog.
Result<std::vector<CatalogRow>> capped_rows(SqlSession& session, std::string_view sql, std::uint64_t cap) {
  Result<nlohmann::json> result = result_sets_to_json(session, sql, cap);
  if (!result) return fail(std::move(result).error());
  std::vector<CatalogRow> rows = result_rows_of(std::move(*result));
  if (rows.size() >= cap) return fail(too_large());
  return rows;
}

// PostgreSQL's relations and columns come from its catalog read, inside the
// read-only transaction; the driver's listings would read them (and the
// column comments) again outside any.
Result<void> index_listings(SqlDriver& driver, Engine engine, PolicyCatalog& catalog, const RedactionPolicy& policy) {
  Result<std::vector<TableInfo>> tables = engine == Engine::postgres ? std::vector<TableInfo>() : driver.list_tables();
  if (!tables) return fail(std::move(tables).error());
  Result<std::vector<TableComments>> columns =
      engine == Engine::postgres ? std::vector<TableComments>() : driver.schema_columns();
  if (!columns) return fail(std::move(columns).error());
  // PostgreSQL's routines are listed with the catalog read's part they go with.
  Result<std::vector<std::string>> routines =
      engine == Engine::postgres ? std::vector<std::string>() : driver.list_functions();
  if (!routines) return fail(std::move(routines).error());
  return index_policy_listings(catalog, policy, *tables, *columns, *routines);
}

// What the catalog read holds whole: rows of code and links, a few per
// routine, view or trigger. The relations and columns, a row each, go
// straight into the catalog as they stream.
struct PgRows {
  std::vector<CatalogRow> inheritance;
  std::vector<CatalogRow> routine_code;
  std::vector<CatalogRow> dependencies;
  std::vector<CatalogRow> user_code;
  std::vector<CatalogRow> feeds;
};

// The read's settings, the server's version and the routine code's sums, in one round trip.
// The settings hold from the next statement on, so the routine code's sums,
// which read catalogs a lock may hold, come in a statement of their own.
std::string pg_read_start_sql() {
  return std::string(kPgReadSettings) + ", current_setting('server_version_num')::int";
}
std::string pg_routine_code_sums_sql() { return "SELECT " + pg_routine_code_sums(); }

struct PgReadStart {
  bool generated_columns = false;
  std::optional<std::string> routine_code_sums;  // none: not read, so nothing is taken over or left
};

PgReadStart start_of(const std::vector<CatalogRow>& rows, const std::vector<CatalogRow>& sums) {
  PgReadStart start;
  if (rows.size() != 1 || rows.front().size() != 3) return start;
  const CatalogRow& row = rows.front();
  start.generated_columns = row[2].is_number() && row[2].get<std::int64_t>() >= kGeneratedColumnsSince;
  if (sums.size() == 1 && sums.front().size() == 1 && sums.front()[0].is_string()) {
    start.routine_code_sums = sums.front()[0].get<std::string>();
  }
  return start;
}

Result<void> append_rows(SqlSession& session, std::string_view sql, std::vector<CatalogRow>& target) {
  Result<std::vector<CatalogRow>> one = capped_rows(session, sql, kCatalogRowCap);
  if (!one) return fail(named_lock(std::move(one).error()));
  target.insert(target.end(), std::make_move_iterator(one->begin()), std::make_move_iterator(one->end()));
  return {};
}

// The rows of one batch handed to `take`, none kept; false once the cap is reached.
class CappedTake {
 public:
  CappedTake(std::uint64_t cap, std::function<void(const CatalogRow&)> take) : cap_(cap), take_(std::move(take)) {}

  ResultSender sink() {
    return make_result_sink([this](ResultEvent&& event) {
      const auto* batch = std::get_if<ResultEvent::Rows>(&event.value);
      if (batch == nullptr) return true;
      for (const ResultRow& row : batch->rows) {
        if (++seen_ >= cap_) {
          capped_ = true;
          return false;
        }
        take_(row);
      }
      return true;
    });
  }

  Result<void> outcome(Result<void> ran) const {
    if (capped_) return fail(too_large());
    if (!ran) return fail(named_lock(std::move(ran).error()));
    return {};
  }

 private:
  const std::uint64_t cap_;
  const std::function<void(const CatalogRow&)> take_;
  std::uint64_t seen_ = 0;
  bool capped_ = false;
};

// Each row of one statement handed to `take` as its batch arrives, none
// kept: a catalog of a million columns costs a batch, not a result. Reaching
// the cap refuses the catalog, as capped_rows does.
Result<void> stream_rows(SqlSession& session, std::string_view sql, std::uint64_t cap,
                         const std::function<void(const CatalogRow&)>& take) {
  CappedTake taken(cap, take);
  return taken.outcome(session.run(sql, taken.sink()));
}

// The rows of a statement of the program's own, parsed and planned once a
// connection where the server keeps it: the catalog read's statements are
// kilobytes whose planning took longer than their run.
Result<void> append_own_rows(SqlSession& session, std::string_view sql, std::vector<CatalogRow>& target,
                             std::uint64_t cap = kCatalogRowCap) {
  CappedTake taken(cap, [&target](const CatalogRow& row) { target.push_back(row); });
  return taken.outcome(session.run_own_with_params(sql, {}, taken.sink()));
}

// Past this many, the column read takes every column.
constexpr std::size_t kMaxVisibleNamesSkipped = 5'000;

// The column names that are not hidden, gathered as the names stream, up
// to the most a filter takes.
class VisibleNames {
 public:
  explicit VisibleNames(const RedactionPolicy& policy) : policy_(policy) {}

  void take(const CatalogRow& row) {
    if (too_many_ || row.size() < 4 || !row[1].is_null() || !row[3].is_string()) return;
    const std::string& name = row[3].get_ref<const std::string&>();
    if (matches_any_pattern(policy_.redact, name)) return;
    too_many_ = literals_.size() == kMaxVisibleNamesSkipped;
    if (too_many_) {
      literals_.clear();
      literals_.shrink_to_fit();
    } else {
      literals_.push_back(postgres_string_literal(name));
    }
  }

  // The columns the gate need not see one by one: those of a name that was
  // read and is not hidden. Anything else comes back, a name added or
  // renamed since the names were read too. Names are compared byte for
  // byte, as the catalog holds them. Empty (every column) when there are
  // too many.
  std::string filter(bool generated) const {
    if (literals_.empty()) return {};
    // A generated column of a table with a hidden one is hidden too.
    return fmt::format(" AND (NOT (a.attname = ANY (ARRAY[{}]::name[])){})", fmt::join(literals_, ", "),
                       generated ? " OR a.attgenerated <> ''" : "");
  }

 private:
  const RedactionPolicy& policy_;
  std::vector<std::string> literals_;
  bool too_many_ = false;
};

// Column types matter only to tell an unqualified call of a listed
// built-in from a routine of the database's own of the same name, and a
// built-in operator from one of the database's own: without such a routine
// or operator, they are not read.
bool routine_shares_a_built_in_name(const std::vector<CatalogRow>& user_code) {
  return std::ranges::any_of(user_code, [](const CatalogRow& row) {
    if (row.size() < 2 || !row[0].is_string() || !row[1].is_string()) return false;
    const std::string& kind = row[0].get_ref<const std::string&>();
    return kind == "operator" ||
           (kind == "signature" && is_allowed_postgres_function(unicode_lower(row[1].get_ref<const std::string&>())));
  });
}

// The catalog as `listed` holds it with the relations and columns indexed,
// and the other rows. A catalog of its own: a read that fails leaves no
// part of one behind.
struct PgRead {
  PolicyCatalog catalog;
  PgRows rows;
  // The routine code as the read before left it, where its sums still hold;
  // else none, and the sums the rows read now go with (none: not read).
  std::shared_ptr<const CatalogPart> routine_code_taken;
  std::optional<std::string> routine_code_sums;
};

Result<void> read_routine_code(SqlSession& session, const std::optional<std::string>& sums, const CatalogParts& before,
                               PgRead& read) {
  if (sums && before.routine_code && before.routine_code->sums == *sums) {
    read.routine_code_taken = before.routine_code;
    return {};
  }
  read.routine_code_sums = sums;
  static const std::string sql = pg_routine_code_sql();
  return append_rows(session, sql, read.rows.routine_code);
}

// The four statements whose planning costs the most are the program's own,
// and go first: one the server no longer keeps parsed then begins the read
// again, for nothing else ran before it. A connection keeps only a few such
// statements, which the gates' statements sent on every call need too. The
// relations and the columns, a row each, stream as the server copies them.
Result<PgRead> read_postgres_rows(SqlSession& session, const PolicyCatalog& listed, const RedactionPolicy& policy,
                                  const CatalogParts& before) {
  PgRead read{listed, {}, {}, {}};
  static const std::string start_sql = pg_read_start_sql();
  static const std::string sums_sql = pg_routine_code_sums_sql();
  std::vector<CatalogRow> start_rows;
  std::vector<CatalogRow> sums_rows;
  if (Result<void> started = append_own_rows(session, start_sql, start_rows, 2); !started) {
    return fail(std::move(started).error());
  }
  static const std::string relation_code_sql = pg_relation_code_sql();
  for (auto [sql, target] : {std::pair{hidden_feeds_sql(Engine::postgres), &read.rows.feeds},
                             std::pair{kPgDependencies, &read.rows.dependencies},
                             std::pair{std::string_view(relation_code_sql), &read.rows.user_code}}) {
    if (Result<void> appended = append_own_rows(session, sql, *target); !appended) {
      return fail(std::move(appended).error());
    }
  }
  if (Result<void> summed = append_rows(session, sums_sql, sums_rows); !summed) return fail(std::move(summed).error());
  const PgReadStart start = start_of(start_rows, sums_rows);
  static const std::string owned_sequences_sql = fmt::format(kPgOwnedSequences, kPgSequences);
  static const std::string trigger_sequences_sql = fmt::format(kPgTriggerSequences, kPgOwnTriggers);
  for (auto [sql, target] : {std::pair{kPgInheritance, &read.rows.inheritance},
                             std::pair{std::string_view(owned_sequences_sql), &read.rows.user_code},
                             std::pair{std::string_view(trigger_sequences_sql), &read.rows.user_code},
                             std::pair{kPgOperatorDependencies, &read.rows.dependencies}}) {
    if (Result<void> appended = append_rows(session, sql, *target); !appended) return fail(std::move(appended).error());
  }
  if (Result<void> routines = read_routine_code(session, start.routine_code_sums, before, read); !routines) {
    return fail(std::move(routines).error());
  }
  // The indexer keeps the columns of children alone: it takes the inheritance first.
  PgColumnIndexer indexer(read.catalog, policy, read.rows.inheritance);
  VisibleNames visible(policy);
  static const std::string relations_sql = pg_relations_and_names_sql();
  if (Result<void> streamed = stream_rows(session, relations_sql, kCatalogRowCap,
                                          [&](const CatalogRow& row) {
                                            visible.take(row);
                                            indexer.take(row);
                                          });
      !streamed) {
    return fail(std::move(streamed).error());
  }
  const std::vector<CatalogRow>& routine_code =
      read.routine_code_taken ? read.routine_code_taken->rows : read.rows.routine_code;
  const std::string filter =
      routine_shares_a_built_in_name(routine_code) ? std::string() : visible.filter(start.generated_columns);
  if (Result<void> streamed = stream_rows(session, pg_columns_sql(start.generated_columns, filter), kCatalogRowCap,
                                          [&indexer](const CatalogRow& row) { indexer.take_relation(row); });
      !streamed) {
    return fail(std::move(streamed).error());
  }
  if (Result<void> finished = indexer.finish(); !finished) return fail(std::move(finished).error());
  return read;
}

// The routine code's part as this read leaves it, with the driver's listing
// of the routines, which reads only what the part's sums cover: taken over
// with the part, else listed now, after the rows and their sums.
Result<std::shared_ptr<const CatalogPart>> routine_code_part(SqlDriver& driver, PgRead& read) {
  if (read.routine_code_taken) return std::move(read.routine_code_taken);
  Result<std::vector<std::string>> listed = driver.list_functions();
  if (!listed) return fail(std::move(listed).error());
  // Without sums it is this read's alone: no later read takes it over.
  return std::make_shared<const CatalogPart>(CatalogPart{read.routine_code_sums.value_or(std::string()),
                                                         std::move(read.rows.routine_code), std::move(*listed),
                                                         read.routine_code_sums.has_value()});
}

// Each table with row security the login reads, planned alone: the filter
// a scan of it shows is its policies', which leads the filter of its scan in
// the plan of an agent's statement too. Planning runs no code of the
// database's own for them (coded relations are left out, as is every table
// where casts or type input are the database's own). Past the first 64,
// reads of a table whose policy names a hidden column stay refused.
constexpr std::size_t kRowPolicyPlansRead = 64;

struct RowPolicyPlan {
  std::string schema;
  std::string table;
  nlohmann::json plan;
};

Result<std::vector<RowPolicyPlan>> read_row_policy_plans(SqlSession& session, const PolicyCatalog& catalog) {
  if (Result<std::vector<CatalogRow>> set = capped_rows(session, kPgReadSettings, 2); !set) {
    return fail(std::move(set).error());
  }
  std::vector<RowPolicyPlan> plans;
  for (const auto& [schema, table] : catalog.row_security_tables) {
    if (plans.size() == kRowPolicyPlansRead) break;
    if (catalog.coded_relations.contains(unicode_lower(table))) continue;
    Result<std::vector<CatalogRow>> explained =
        capped_rows(session,
                    "EXPLAIN (VERBOSE, FORMAT JSON) SELECT 1 FROM ONLY " + quote_ident_double(schema) + "." +
                        quote_ident_double(table),
                    2);
    if (!explained) return fail(named_lock(std::move(explained).error()));
    if (explained->size() != 1 || explained->front().empty()) continue;
    const nlohmann::json& cell = explained->front().front();
    plans.push_back(RowPolicyPlan{
        schema, table, cell.is_string() ? nlohmann::json::parse(cell.get<std::string>(), nullptr, false) : cell});
  }
  return plans;
}

// Materialized views are read like views: their definitions only when a
// statement names one (rendering a definition locks the tables it reads).
Result<void> read_postgres(TaskRuntime& runtime, SqlDriver& driver, const ConnectionConfig& config,
                           PolicyCatalog& catalog, const RedactionPolicy& policy, TimeLimit limit,
                           CatalogParts& parts) {
  Result<PgRead> read = run_read_only(
      runtime, driver, config.engine, limit,
      [&catalog, &policy, &parts](SqlSession& session) { return read_postgres_rows(session, catalog, policy, parts); });
  if (!read) return fail(std::move(read).error());
  Result<std::shared_ptr<const CatalogPart>> routine_code = routine_code_part(driver, *read);
  if (!routine_code) return fail(std::move(routine_code).error());
  catalog = std::move(read->catalog);
  PgRows& rows = read->rows;
  if (Result<void> listed = index_policy_listings(catalog, policy, {}, {}, (*routine_code)->listed_routines); !listed) {
    return fail(std::move(listed).error());
  }
  rows.user_code.insert(rows.user_code.end(), (*routine_code)->rows.begin(), (*routine_code)->rows.end());
  // What was read holds whatever follows: a later read may take it over.
  if ((*routine_code)->kept) parts.routine_code = std::move(*routine_code);
  // The sequences of hidden columns first: a view reading one reads them.
  index_user_code(catalog, rows.user_code);
  index_hidden_feeds(catalog, rows.feeds);
  mark_dependent_objects(catalog, rows.dependencies);
  if (catalog.row_security_tables.empty() || catalog.tables_with_hidden.empty() || catalog.type_code) return {};
  Result<std::vector<RowPolicyPlan>> policies =
      run_read_only(runtime, driver, config.engine, limit,
                    [&catalog](SqlSession& session) { return read_row_policy_plans(session, catalog); });
  if (!policies) return fail(std::move(policies).error());
  for (const RowPolicyPlan& policy_plan : *policies) {
    index_row_policy_filter(catalog, policy_plan.schema, policy_plan.table, policy_plan.plan);
  }
  return {};
}

std::string_view generated_columns_sql(Engine engine) {
  switch (engine) {
    case Engine::mysql: return kMysqlGenerated;
    case Engine::sqlite: return kSqliteGenerated;
    case Engine::mssql: return kMssqlComputed;
    case Engine::postgres:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace

AppError named_lock(AppError error) {
  if (error.db && error.db->code == kPgLockNotAvailable) error.message = std::string(kLockedTable);
  return error;
}

Result<PolicyCatalog> read_policy_catalog(TaskRuntime& runtime, SqlDriver& driver, const ConnectionConfig& config,
                                          const RedactionPolicy& policy, TimeLimit limit) {
  CatalogParts parts;
  return read_policy_catalog(runtime, driver, config, policy, limit, parts);
}

Result<PolicyCatalog> read_policy_catalog(TaskRuntime& runtime, SqlDriver& driver, const ConnectionConfig& config,
                                          const RedactionPolicy& policy, TimeLimit limit, CatalogParts& parts) {
  PolicyCatalog catalog;
  catalog.from_engine = true;
  if (Result<void> listed = index_listings(driver, config.engine, catalog, policy); !listed)
    return fail(std::move(listed).error());
  if (config.engine == Engine::postgres) {
    Result<void> read = read_postgres(runtime, driver, config, catalog, policy, limit, parts);
    if (!read) return fail(std::move(read).error());
    return catalog;
  }
  const std::string_view generated = generated_columns_sql(config.engine);
  // MariaDB's views are judged by their definitions whether or not anything is hidden.
  const bool hides = !generated.empty() && !catalog.tables_with_hidden.empty();
  if (!hides && (config.engine != Engine::mysql || catalog.views.empty())) return catalog;
  std::vector<CatalogRow> sequence_rows;
  std::vector<CatalogRow> feed_rows;
  Result<std::vector<CatalogRow>> rows =
      run_read_only(runtime, driver, config.engine, limit, [&](SqlSession& session) -> Result<std::vector<CatalogRow>> {
        if (config.engine == Engine::mysql) {
          if (Result<void> read = append_rows(session, kMysqlSequenceDefaults, sequence_rows); !read) {
            return fail(std::move(read).error());
          }
        }
        if (!hides) return std::vector<CatalogRow>{};
        if (const std::string_view feeds = hidden_feeds_sql(config.engine); !feeds.empty()) {
          if (Result<void> read = append_rows(session, feeds, feed_rows); !read) return fail(std::move(read).error());
        }
        return capped_rows(session, generated, kCatalogRowCap);
      });
  if (!rows) return fail(std::move(rows).error());
  index_generated_columns(catalog, *rows);
  index_hidden_feeds(catalog, feed_rows);
  index_sequence_defaults(catalog, sequence_rows);
  if (config.engine == Engine::mysql) mark_mysql_views_reading_visible_only(catalog, policy, sequence_rows);
  if (!hides || config.engine != Engine::sqlite) return catalog;
  Result<std::vector<CatalogRow>> virtual_tables =
      run_read_only(runtime, driver, config.engine, limit,
                    [](SqlSession& session) { return capped_rows(session, kSqliteVirtualTables, kCatalogRowCap); });
  if (!virtual_tables) return fail(std::move(virtual_tables).error());
  index_virtual_tables(catalog, *virtual_tables);
  return catalog;
}

namespace {

// The server's snapshot: the one asked along with the session's begin, or
// asked now. None when it came back as no snapshot text.
Result<std::optional<std::string>> pg_snapshot_now(SqlSession& session) {
  const std::string_view snapshot_sql = policy_snapshot_sql(Engine::postgres);
  if (const std::optional<BeginAlong> along = session.along_with_begin();
      along && along->sql == snapshot_sql && along->cells.size() == 1) {
    return along->cells.front();
  }
  Result<std::vector<CatalogRow>> now = capped_rows(session, snapshot_sql, 2);
  if (!now) return fail(std::move(now).error());
  if (now->size() != 1 || now->front().size() != 1 || !now->front().front().is_string()) return std::nullopt;
  return std::optional<std::string>(now->front().front().get<std::string>());
}

// The sums a guard passed just before the plan vouched for, when the
// snapshot asked after the plan is the one the guard saw.
std::optional<PolicyFingerprint> pg_guard_covers_plan(const SqlSession& session, const std::string& now) {
  std::optional<std::string> sums = sums_vouched_with_begin(session, now);
  if (!sums) return std::nullopt;
  return PolicyFingerprint{nlohmann::json(std::move(*sums)).dump(), now};
}

Result<PolicyFingerprint> pg_policy_fingerprint(SqlSession& session, std::string_view unchanged_since) {
  // The sums take a millisecond to plan, the snapshot a tenth of one.
  if (is_catalog_snapshot(unchanged_since)) {
    Result<std::optional<std::string>> now = pg_snapshot_now(session);
    if (!now) return fail(std::move(now).error());
    if (*now == unchanged_since) return PolicyFingerprint{std::nullopt, std::string(unchanged_since)};
    if (*now) {
      if (std::optional<PolicyFingerprint> covered = pg_guard_covers_plan(session, **now)) return std::move(*covered);
    }
  }
  static const std::string sql = pg_fingerprint_sql();
  Result<std::vector<CatalogRow>> rows = capped_rows(session, sql, 2);
  if (!rows) return fail(std::move(rows).error());
  if (rows->size() != 1 || rows->front().size() != 2) return fail(fingerprint_empty());
  const CatalogRow& row = rows->front();
  if (!row.front().is_string() || !is_catalog_snapshot(row.front().get<std::string>()) || row.back().is_null()) {
    return fail(fingerprint_empty());
  }
  return PolicyFingerprint{row.back().dump(), row.front().get<std::string>()};
}

// The program's own statement: inside the read-only transaction its session
// began, a read-only MariaDB link sends it without the per-statement guard.
Result<PolicyFingerprint> one_value_fingerprint(SqlSession& session, std::string_view sql) {
  Result<RowsPage> page = collect_own_results_with_params(session, sql, {});
  if (!page) return fail(std::move(page).error());
  const std::vector<CatalogRow>& rows = page->rows;
  if (rows.size() != 1 || rows.front().size() != 1 || rows.front().front().is_null()) {
    return fail(fingerprint_empty());
  }
  return PolicyFingerprint{rows.front().front().dump(), std::string()};
}

// The text a fingerprint's JSON string holds; none for any other JSON. The
// sums are printable ASCII, read without the parser.
std::optional<std::string> fingerprint_sums(std::string_view fingerprint) {
  if (fingerprint.size() >= 2 && fingerprint.front() == '"' && fingerprint.back() == '"') {
    const std::string_view inside = fingerprint.substr(1, fingerprint.size() - 2);
    if (std::ranges::all_of(inside, [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; })) {
      return std::string(inside);
    }
  }
  const nlohmann::json sums = nlohmann::json::parse(fingerprint, nullptr, false);
  if (!sums.is_string()) return std::nullopt;
  return sums.get<std::string>();
}

}  // namespace

std::optional<OwnStatementWithValues> pg_catalog_guard_sql(std::string_view snapshot, std::string_view fingerprint,
                                                           bool sums_too) {
  const std::optional<std::string> sums = fingerprint_sums(fingerprint);
  if (!is_catalog_snapshot(snapshot) || !sums) return std::nullopt;
  return catalog_guard(snapshot, *sums, sums_too);
}

std::string_view policy_snapshot_sql(Engine engine) {
  return engine == Engine::postgres ? std::string_view(catalog_snapshot_sql()) : std::string_view();
}

bool has_policy_fingerprint(Engine engine) { return engine == Engine::postgres || !fingerprint_sql(engine).empty(); }

Result<std::optional<PolicyFingerprint>> read_policy_fingerprint_on(SqlSession& session, Engine engine,
                                                                    std::string_view unchanged_since) {
  if (!has_policy_fingerprint(engine)) return std::optional<PolicyFingerprint>();
  const std::string_view sql = fingerprint_sql(engine);
  Result<PolicyFingerprint> read = engine == Engine::postgres ? pg_policy_fingerprint(session, unchanged_since)
                                                              : one_value_fingerprint(session, sql);
  if (!read) return fail(std::move(read).error());
  return std::optional<PolicyFingerprint>(std::move(*read));
}

Result<std::optional<PolicyFingerprint>> read_policy_fingerprint(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                                 TimeLimit limit, std::string_view unchanged_since) {
  if (!has_policy_fingerprint(engine)) return std::optional<PolicyFingerprint>();
  return run_read_only(runtime, driver, engine, limit, [&](SqlSession& session) {
    return read_policy_fingerprint_on(session, engine, unchanged_since);
  });
}

Result<std::string> pii_sample_sql(Engine engine, const HiddenColumns& hc, const TableInfo& table,
                                   std::string_view column) {
  if (std::optional<AppError> refusal = hidden_reason(hc, table.name, {std::string(column)})) {
    return fail(std::move(*refusal));
  }
  const QuoteIdent quote = engine == Engine::mysql   ? quote_ident_backtick
                           : engine == Engine::mssql ? quote_ident_brackets
                                                     : quote_ident_double;
  const std::string quoted_column = quote(column);
  const std::string name = qualify_name(table, quote);
  const std::string selected = engine == Engine::postgres ? "CAST(" + quoted_column + " AS text)" : quoted_column;
  if (engine == Engine::mssql) {
    return fmt::format("SELECT TOP ({}) {} FROM {} WHERE {} IS NOT NULL", kSampleRows, selected, name, quoted_column);
  }
  return fmt::format("SELECT {} FROM {} WHERE {} IS NOT NULL LIMIT {}", selected, name, quoted_column, kSampleRows);
}

}  // namespace pelmar
