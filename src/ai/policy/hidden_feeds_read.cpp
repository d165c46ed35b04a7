#include "ai/policy/hidden_feeds_read.hpp"

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// Every sequence; every routine outside the system schemas and the
// extensions, with its body where it is at most 64 KiB (an SQL-standard
// body as the server prints it); each view, as a body of SQL naming what the
// server links its definition to (a body taking a value from a view takes it
// from the tables under it; printing the definition would wait on a lock of
// them), not followed where it calls a sequence's function, whose sequence
// may be computed; each trigger and its function; the routines a column's
// default calls; and each column of a domain, or a domain over one, whose
// default names a routine or a sequence, as the server links them.
constexpr std::string_view kPgFeeds =
    "WITH RECURSIVE domains(typ, dom) AS (SELECT t.oid, t.oid FROM pg_catalog.pg_type t WHERE t.typtype = 'd' "
    "UNION ALL SELECT d.typ, b.oid FROM domains d JOIN pg_catalog.pg_type t ON t.oid = d.dom JOIN "
    "pg_catalog.pg_type b ON b.oid = t.typbasetype AND b.typtype = 'd') "
    "SELECT 'sequence', s.relname::text, NULL::text, NULL::text, NULL::text FROM pg_catalog.pg_class s WHERE "
    "s.relkind = 'S' "
    "UNION ALL SELECT 'routine', p.proname::text, p.prokind::text, l.lanname::text, CASE WHEN octet_length(b.body) "
    "<= 65536 THEN b.body END FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid = p.prolang CROSS JOIN LATERAL (SELECT "
    "COALESCE(pg_catalog.pg_get_function_sqlbody(p.oid), p.prosrc) AS body) b LEFT JOIN pg_catalog.pg_depend x ON "
    "x.classid = 'pg_catalog.pg_proc'::regclass AND x.objid = p.oid AND x.refclassid = "
    "'pg_catalog.pg_extension'::regclass AND x.deptype = 'e' WHERE n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND x.objid IS NULL "
    "UNION ALL SELECT 'routine', c.relname::text, 'v', 'sql', CASE WHEN w.ev_action::text !~ q.calls THEN 'SELECT "
    "' || COALESCE((SELECT string_agg(DISTINCT quote_ident(COALESCE(r.relname, f.proname)::text), ' ') FROM "
    "pg_catalog.pg_depend d LEFT JOIN pg_catalog.pg_class r ON d.refclassid = 'pg_catalog.pg_class'::regclass AND "
    "r.oid = d.refobjid LEFT JOIN pg_catalog.pg_proc f ON d.refclassid = 'pg_catalog.pg_proc'::regclass AND f.oid = "
    "d.refobjid WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.objid = w.oid AND d.refobjid <> c.oid AND "
    "COALESCE(r.oid, f.oid) IS NOT NULL), '') END FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid "
    "= c.relnamespace JOIN pg_catalog.pg_rewrite w ON w.ev_class = c.oid AND w.rulename = '_RETURN' CROSS JOIN "
    "(SELECT ':funcid (' || string_agg(p.oid::text, '|') || ') ' AS calls FROM pg_catalog.pg_proc p WHERE p.oid IN "
    "('pg_catalog.nextval(regclass)'::regprocedure, 'pg_catalog.currval(regclass)'::regprocedure, "
    "'pg_catalog.setval(regclass,bigint)'::regprocedure, 'pg_catalog.setval(regclass,bigint,boolean)'::regprocedure, "
    "'pg_catalog.lastval()'::regprocedure)) q WHERE c.relkind IN ('v', 'm') AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') "
    "UNION ALL SELECT 'trigger', c.relname::text, p.proname::text, NULL, NULL FROM pg_catalog.pg_trigger t JOIN "
    "pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid WHERE NOT "
    "t.tgisinternal "
    "UNION ALL SELECT 'default', c.relname::text, a.attname::text, p.proname::text, NULL FROM pg_catalog.pg_attrdef "
    "ad JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_attrdef'::regclass AND d.objid = ad.oid AND "
    "d.refclassid = 'pg_catalog.pg_proc'::regclass JOIN pg_catalog.pg_proc p ON p.oid = d.refobjid AND "
    "p.pronamespace <> 'pg_catalog'::regnamespace JOIN pg_catalog.pg_class c ON c.oid = ad.adrelid JOIN "
    "pg_catalog.pg_attribute a ON a.attrelid = ad.adrelid AND a.attnum = ad.adnum "
    "UNION ALL SELECT 'domain default', c.relname::text, a.attname::text, COALESCE(p.proname, s.relname)::text, "
    "CASE WHEN p.oid IS NULL THEN 'sequence' ELSE 'routine' END FROM domains dm JOIN pg_catalog.pg_depend d ON "
    "d.classid = 'pg_catalog.pg_type'::regclass AND d.objid = dm.dom AND d.refclassid IN "
    "('pg_catalog.pg_proc'::regclass, 'pg_catalog.pg_class'::regclass) JOIN pg_catalog.pg_attribute a ON "
    "a.atttypid = dm.typ AND a.attnum > 0 AND NOT a.attisdropped JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "LEFT JOIN pg_catalog.pg_proc p ON d.refclassid = 'pg_catalog.pg_proc'::regclass AND p.oid = d.refobjid AND "
    "p.pronamespace <> 'pg_catalog'::regnamespace LEFT JOIN pg_catalog.pg_class s ON d.refclassid = "
    "'pg_catalog.pg_class'::regclass AND s.oid = d.refobjid AND s.relkind = 'S' WHERE p.oid IS NOT NULL OR s.oid IS "
    "NOT NULL";

// MariaDB shows a trigger only to a login with the TRIGGER privilege, and
// a routine's body only to its definer: what it hides is said, not taken
// for nothing. A view is read as a body of SQL; one whose definition it
// doesn't show can't be followed. Defaults name no routine (the server
// refuses stored functions there); the sequences they name are read with
// the defaults.
constexpr std::string_view kMysqlFeeds =
    "SELECT 'sequence', CAST(TABLE_NAME AS CHAR), NULL, NULL, NULL FROM information_schema.TABLES WHERE TABLE_TYPE = "
    "'SEQUENCE' UNION ALL SELECT 'routine', CAST(ROUTINE_NAME AS CHAR), IF(ROUTINE_TYPE = 'PROCEDURE', 'p', 'f'), "
    "'mariadb', CAST(ROUTINE_DEFINITION AS CHAR) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
    "UNION ALL SELECT 'routine', CAST(TABLE_NAME AS CHAR), 'v', 'sql', CAST(NULLIF(VIEW_DEFINITION, '') AS CHAR) "
    "FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
    "UNION ALL SELECT 'trigger', CAST(EVENT_OBJECT_TABLE AS CHAR), NULL, 'mariadb', CAST(ACTION_STATEMENT AS CHAR) "
    "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() UNION ALL SELECT 'code unseen', 'triggers', "
    "NULL, NULL, NULL FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM information_schema.USER_PRIVILEGES WHERE "
    "PRIVILEGE_TYPE = 'TRIGGER') AND NOT EXISTS (SELECT 1 FROM information_schema.SCHEMA_PRIVILEGES WHERE "
    "PRIVILEGE_TYPE = 'TRIGGER' AND TABLE_SCHEMA = DATABASE())";

// SQLite numbers by triggers: it has no sequences, and defaults are constants.
// A trigger's body is read from its BEGIN: the header names its own table,
// which it reads only where its body does. A view is read as a body.
constexpr std::string_view kSqliteFeeds =
    "SELECT 'trigger', tbl_name, NULL, 'sqlite', substr(sql, instr(upper(sql), 'BEGIN')) FROM sqlite_master WHERE "
    "type = 'trigger' UNION ALL SELECT 'routine', name, 'v', 'sqlite', sql FROM sqlite_master WHERE type = 'view'";

}  // namespace

std::string_view hidden_feeds_sql(Engine engine) {
  switch (engine) {
    case Engine::postgres: return kPgFeeds;
    case Engine::mysql: return kMysqlFeeds;
    case Engine::sqlite: return kSqliteFeeds;
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace pelmar
