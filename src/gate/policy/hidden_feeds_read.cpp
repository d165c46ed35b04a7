#include "gate/policy/hidden_feeds_read.hpp"

#include <fmt/format.h>

#include <string>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

// The relation of rule `w`, looked up by its key: joined, the planner
// scanned every relation for the few views.
constexpr std::string_view kPgRuleRelation =
    "(SELECT c.relname, c.relkind, c.relnamespace FROM pg_catalog.pg_class c WHERE c.oid = w.ev_class OFFSET 0)";

// Every sequence; every routine outside the system schemas and the
// extensions, with its body where it is at most 64 KiB; each view as a
// routine of SQL; each trigger and its function; the routines a column's
// default calls; and each column of a domain, or a domain over one, whose
// default names a routine or a sequence, as the server links them.
//
// A body the server keeps parsed (an SQL-standard one, a view's) is given as
// the names of what the server links it to (relations, their columns,
// routines, operators' code) and of every routine it calls: printing it
// would wait on a lock of every table it reads. Where it takes a value of a
// sequence it doesn't name by a constant, it says lastval, which the judge
// takes for any sequence. The calls are found by cutting the tree at each
// ":funcid ", which a name in the tree never holds (its space would be
// escaped): patterns over the whole tree took tens of milliseconds over an
// extension's large view. Only bodies outside the system schemas are
// followed, as only theirs are given.
constexpr std::string_view kPgFeeds =
    "WITH RECURSIVE domains(typ, dom) AS (SELECT t.oid, t.oid FROM pg_catalog.pg_type t WHERE t.typtype = 'd' "
    "UNION ALL SELECT d.typ, b.oid FROM domains d JOIN pg_catalog.pg_type t ON t.oid = d.dom JOIN "
    "pg_catalog.pg_type b ON b.oid = t.typbasetype AND b.typtype = 'd'), "
    "sequence_calls(oids) AS (SELECT array_agg(p.oid) FROM pg_catalog.pg_proc p "
    "WHERE p.oid IN ('pg_catalog.nextval(regclass)'::regprocedure, 'pg_catalog.currval(regclass)'::regprocedure, "
    "'pg_catalog.setval(regclass,bigint)'::regprocedure, 'pg_catalog.setval(regclass,bigint,boolean)'::regprocedure, "
    "'pg_catalog.lastval()'::regprocedure)), "
    "system(oid) AS (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname IN ('pg_catalog', "
    "'information_schema')), "
    "parsed(cls, obj, tree) AS (SELECT 'pg_catalog.pg_proc'::regclass, p.oid, p.prosqlbody::text FROM "
    "pg_catalog.pg_proc p WHERE p.prosqlbody IS NOT NULL AND p.pronamespace NOT IN (SELECT oid FROM system) UNION ALL "
    "SELECT 'pg_catalog.pg_rewrite'::regclass, w.oid, w.ev_action::text FROM pg_catalog.pg_rewrite w CROSS JOIN "
    "LATERAL {0} c WHERE c.relkind IN ('v', 'm') AND w.rulename = '_RETURN' AND c.relnamespace NOT IN (SELECT oid "
    "FROM system)), "
    "linked(cls, obj, body) AS (SELECT t.cls, t.obj, 'SELECT ' || COALESCE((SELECT string_agg(DISTINCT "
    "quote_ident(x.name), ' ') FROM (SELECT v.name FROM pg_catalog.pg_depend d LEFT JOIN pg_catalog.pg_class r ON "
    "d.refclassid = 'pg_catalog.pg_class'::regclass AND r.oid = d.refobjid LEFT JOIN pg_catalog.pg_attribute a ON "
    "a.attrelid = r.oid AND d.refobjsubid > 0 AND a.attnum = d.refobjsubid LEFT JOIN pg_catalog.pg_proc f ON "
    "d.refclassid = 'pg_catalog.pg_proc'::regclass AND f.oid = d.refobjid LEFT JOIN pg_catalog.pg_operator o ON "
    "d.refclassid = 'pg_catalog.pg_operator'::regclass AND o.oid = d.refobjid LEFT JOIN pg_catalog.pg_proc oc ON "
    "oc.oid = o.oprcode CROSS JOIN LATERAL (VALUES (r.relname::text), (a.attname::text), (f.proname::text), "
    "(oc.proname::text)) v(name) WHERE d.classid = t.cls AND d.objid = t.obj AND v.name IS NOT NULL UNION ALL SELECT "
    "c.proname::text FROM pg_catalog.pg_proc c WHERE c.oid = ANY (k.fns)) x), '') || CASE WHEN k.sequence_calls > "
    "k.named_sequence_calls THEN ' lastval' ELSE '' END FROM parsed t CROSS JOIN sequence_calls q CROSS JOIN LATERAL "
    "(SELECT array_agg(c.fn) AS fns, count(*) FILTER (WHERE c.fn = ANY (q.oids)) AS sequence_calls, count(*) FILTER "
    "(WHERE c.fn = ANY (q.oids) AND c.rest ~ '^[0-9]+ [^{{]*:args [(][{{]CONST :consttype 2205 ') AS "
    "named_sequence_calls FROM (SELECT substring(p.x FROM '^[0-9]+')::oid AS fn, p.x AS rest FROM "
    "string_to_table(t.tree, ':funcid ') WITH ORDINALITY p(x, o) WHERE p.o > 1) c) k) "
    "SELECT 'sequence', s.relname::text, NULL::text, NULL::text, NULL::text FROM {1} "
    "UNION ALL SELECT 'routine', p.proname::text, p.prokind::text, l.lanname::text, CASE WHEN p.prosqlbody IS NOT "
    "NULL THEN k.body WHEN octet_length(p.prosrc) <= 65536 THEN p.prosrc END FROM pg_catalog.pg_proc p JOIN "
    "pg_catalog.pg_namespace n ON n.oid = p.pronamespace JOIN pg_catalog.pg_language l ON l.oid = p.prolang LEFT "
    "JOIN linked k ON k.cls = 'pg_catalog.pg_proc'::regclass AND k.obj = p.oid LEFT JOIN pg_catalog.pg_depend x ON "
    "x.classid = 'pg_catalog.pg_proc'::regclass AND x.objid = p.oid AND x.refclassid = "
    "'pg_catalog.pg_extension'::regclass AND x.deptype = 'e' WHERE n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND x.objid IS NULL "
    "UNION ALL SELECT 'routine', c.relname::text, 'v', 'sql', k.body FROM pg_catalog.pg_rewrite w CROSS JOIN LATERAL "
    "{0} c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace LEFT JOIN linked k ON k.cls = "
    "'pg_catalog.pg_rewrite'::regclass AND k.obj = w.oid WHERE w.rulename = '_RETURN' AND c.relkind IN ('v', 'm') "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
    "UNION ALL SELECT 'trigger', c.relname::text, p.proname::text, NULL, NULL FROM {2} t JOIN pg_catalog.pg_class c "
    "ON c.oid = t.tgrelid JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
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
    case Engine::postgres: {
      static const std::string feeds = fmt::format(kPgFeeds, kPgRuleRelation, kPgSequences, kPgOwnTriggers);
      return feeds;
    }
    case Engine::mysql: return kMysqlFeeds;
    case Engine::sqlite: return kSqliteFeeds;
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace pelmar
