#include "gate/read_tx/planning_model.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/catalog_fingerprint.hpp"
#include "gate/read_tx/internal_code_sql.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "params/param_value.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;
using Oid = std::uint32_t;

// One statement a call: the snapshot, and the sums only where it moved
// since the kept model's ($1).
std::string fingerprint_sql() {
  return "SELECT s.snapshot, CASE WHEN s.snapshot = $1 THEN NULL ELSE " + catalog_sums_sql() + " END FROM (SELECT " +
         catalog_snapshot_with_identity_value() + " AS snapshot) s";
}

// The routines, types, casts and operators, read set-wise (joins and
// grouped scans over the catalogs, one pass per kind, never a lookup per
// relation): what a change of tables and columns leaves as it was. Column 0
// names the kind; the others as each part says.
std::string routine_code_sql() {
  std::string sql = R"sql(
WITH
family_code(family, fn) AS (
  SELECT a.amprocfamily, a.amproc::oid FROM pg_amproc a WHERE a.amproc::oid >= 16384
  UNION
  SELECT a.amopfamily, o.oprcode::oid FROM pg_amop a JOIN pg_operator o ON o.oid = a.amopopr
  WHERE o.oprcode::oid >= 16384
)
SELECT 'routine' AS kind, CASE WHEN p.oid >= 16384 THEN p.oid::regprocedure::text ELSE '' END AS key, p.oid::bigint AS oid, NULL::bigint AS ref,
       n.nspname::text AS a, p.proname::text AS b, p.provolatile::text AS c, l.lanname::text AS d,
       CASE WHEN p.oid >= 16384 THEN (SELECT coalesce(max(e.extname::text), '') FROM pg_depend d
                                      JOIN pg_extension e ON e.oid = d.refobjid
                                      WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                                        AND d.refclassid = 'pg_extension'::regclass AND d.deptype = 'e') END AS e,
       CASE WHEN p.oid >= 16384 THEN p.proname::text || '(' || coalesce((
              SELECT string_agg(t.typname::text, ',' ORDER BY u.o)
              FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o) JOIN pg_type t ON t.oid = u.x), '') || ')'
       END AS f,
       )sql";
  sql += kBuiltInsRunSql;
  sql += R"sql( AS g,
       CASE WHEN p.oid >= 16384 AND l.lanname IN ('sql', 'plpgsql')
            THEN lower(coalesce(pg_get_function_sqlbody(p.oid), p.prosrc)) END AS h,
       p.prosecdef::text || ',' || p.prokind::text || ',' ||
       (p.oid >= 16384 AND l.lanname IN ('sql', 'plpgsql') AND lower(p.prosrc) ~ '\mexecute\M')::text || ',' ||
       (p.oid >= 16384 AND l.lanname IN ('sql', 'plpgsql') AND lower(coalesce(pg_get_function_sqlbody(p.oid), p.prosrc))
         ~ '\m(insert|update|delete|merge|truncate|copy|create|alter|drop|grant|revoke|call|lock|vacuum|cluster|reindex|refresh|notify)\M')::text
       || ',' || (p.oid >= 16384 AND l.lanname IN ('sql', 'plpgsql') AND strpos(lower(p.prosrc), 'u&"') > 0)::text
       || ',' || (p.oid >= 16384 AND l.lanname = 'internal' AND p.prokind <> 'a' AND EXISTS (
           SELECT FROM pg_proc b WHERE b.oid < 16384 AND b.prolang = p.prolang AND b.prosrc = p.prosrc))::text AS i
FROM pg_proc p
JOIN pg_namespace n ON n.oid = p.pronamespace
JOIN pg_language l ON l.oid = p.prolang
UNION ALL
SELECT 'routine type', '', p.oid, x.t, x.role, '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_proc p
CROSS JOIN LATERAL (SELECT a.t, 'argument' FROM unnest(p.proargtypes::oid[]) AS a(t)
                    UNION ALL SELECT p.prorettype, 'result') AS x(t, role)
WHERE p.oid >= 16384 AND x.t >= 16384
UNION ALL
SELECT 'aggregate part', '', a.aggfnoid::oid, x.fn, '', '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_aggregate a
CROSS JOIN LATERAL unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn,
                                a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::oid[]) AS x(fn)
WHERE a.aggfnoid::oid >= 16384 AND x.fn <> 0
UNION ALL
-- A table's row type and its columns go with the relations, which a column added changes.
SELECT 'type', lower(t.typname::text), t.oid, NULL, format_type(t.oid, NULL), t.typname::text, '', '',
       NULL, NULL, NULL, NULL, NULL
FROM pg_type t LEFT JOIN pg_class r ON r.oid = t.typrelid AND r.relkind = 'c'
WHERE t.oid >= 16384 AND (t.typrelid = 0 OR r.oid IS NOT NULL)
UNION ALL
SELECT 'type link', '', t.oid, u.x, '', '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_type t
CROSS JOIN LATERAL (
  SELECT unnest(ARRAY[t.typbasetype::oid, t.typelem::oid])
  UNION ALL
  SELECT a.atttypid FROM pg_class r JOIN pg_attribute a ON a.attrelid = r.oid
  WHERE r.oid = t.typrelid AND r.relkind = 'c' AND a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT r.rngsubtype FROM pg_range r WHERE r.rngtypid = t.oid
  UNION ALL
  SELECT r.rngtypid FROM pg_range r WHERE r.rngmultitypid = t.oid
) AS u(x)
WHERE t.oid >= 16384 AND u.x >= 16384
UNION ALL
SELECT 'type fn', '', t.oid, u.fn, 'type ' || format_type(t.oid, NULL), '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_type t
CROSS JOIN LATERAL unnest(ARRAY[t.typinput::oid, t.typoutput::oid, t.typreceive::oid, t.typsend::oid,
                                t.typmodin::oid, t.typmodout::oid, t.typanalyze::oid, t.typsubscript::oid]) AS u(fn)
WHERE t.oid >= 16384 AND u.fn >= 16384
UNION ALL
SELECT 'type fn', '', k.contypid, d.refobjid, 'check of the domain ' || format_type(k.contypid, NULL), '', '', '',
       NULL, NULL, NULL, NULL, NULL
FROM pg_constraint k
JOIN pg_depend d ON d.classid = 'pg_constraint'::regclass AND d.objid = k.oid AND d.refclassid = 'pg_proc'::regclass
WHERE k.contypid <> 0
UNION ALL
SELECT 'type fn', '', oc.opcintype, fc.fn,
       'default operator class ' || oc.opcname::text || ' of the type ' || format_type(oc.opcintype, NULL),
       'compares', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_opclass oc JOIN family_code fc ON fc.family = oc.opcfamily
WHERE oc.opcdefault
UNION ALL
SELECT 'type fn', '', r.rngtypid, u.fn, 'subtype code of the range type ' || format_type(r.rngtypid, NULL),
       u.role, '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_range r
CROSS JOIN LATERAL (
  SELECT r.rngcanonical::oid, ''
  UNION ALL
  SELECT r.rngsubdiff::oid, 'compares'
  UNION ALL
  SELECT fc.fn, 'compares' FROM pg_opclass oc JOIN family_code fc ON fc.family = oc.opcfamily WHERE oc.oid = r.rngsubopc
) AS u(fn, role)
WHERE u.fn >= 16384
UNION ALL
SELECT 'type fn', '', x.t, k.castfunc::oid, 'cast to ' || format_type(k.casttarget, NULL), '', '', '',
       NULL, NULL, NULL, NULL, NULL
FROM pg_cast k CROSS JOIN LATERAL (VALUES (k.castsource), (k.casttarget)) AS x(t)
WHERE k.castfunc::oid >= 16384
UNION ALL
SELECT 'cast', lower(t.typname::text), k.castfunc::oid, NULL, 'the cast to ' || format_type(k.casttarget, NULL),
       (k.castcontext = 'i')::text, '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_cast k JOIN pg_type t ON t.oid = k.casttarget
WHERE k.castfunc::oid >= 16384
UNION ALL
SELECT 'implicit into', '', k.casttarget, NULL, '', '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_cast k WHERE k.castcontext = 'i' AND k.casttarget >= 16384
UNION ALL
SELECT 'operator fn', o.oprname::text, o.oid, u.fn, u.via, '', o.oprleft::oid::text, o.oprright::oid::text,
       (SELECT count(*) FROM pg_operator b WHERE b.oprname = o.oprname AND b.oid < 16384)::text,
       NULL, NULL, NULL, NULL
FROM pg_operator o
CROSS JOIN LATERAL (
  SELECT o.oprcode::oid, 'the operator ' || o.oprname::text
  UNION ALL
  SELECT x.fn, 'the estimate of the operator ' || o.oprname::text
  FROM unnest(ARRAY[o.oprrest::oid, o.oprjoin::oid]) AS x(fn)
  UNION ALL
  SELECT x.fn, 'the ' || x.role || ' ' || m.oprname::text || ' of the operator ' || o.oprname::text
  FROM pg_operator m
  CROSS JOIN LATERAL (VALUES (m.oprcode::oid), (m.oprrest::oid), (m.oprjoin::oid)) AS y(fn)
  CROSS JOIN LATERAL (SELECT y.fn, CASE WHEN m.oid = o.oprnegate THEN 'negator' ELSE 'commutator' END) AS x(fn, role)
  WHERE m.oid IN (o.oprnegate, o.oprcom)
) AS u(fn, via)
WHERE u.fn >= 16384
UNION ALL
SELECT 'operator family fn', o.oprname::text, o.oid, fc.fn,
       'the operator family ' || f.opfname::text || ' of the operator ' || o.oprname::text,
       '', o.oprleft::oid::text, o.oprright::oid::text,
       (SELECT count(*) FROM pg_operator b WHERE b.oprname = o.oprname AND b.oid < 16384)::text,
       NULL, NULL, NULL, NULL
FROM pg_operator o
JOIN pg_amop a ON a.amopopr = o.oid
JOIN pg_opfamily f ON f.oid = a.amopfamily
JOIN family_code fc ON fc.family = a.amopfamily
UNION ALL
SELECT 'type code', '', f.oid, NULL, '', '', '', '', NULL, NULL, NULL, NULL, NULL
FROM (
  SELECT k.castfunc::oid AS oid FROM pg_cast k WHERE k.castfunc::oid >= 16384
  UNION
  SELECT x.oid FROM pg_type t
  CROSS JOIN LATERAL unnest(ARRAY[t.typinput::oid, t.typoutput::oid, t.typreceive::oid, t.typsend::oid,
                                  t.typmodin::oid, t.typmodout::oid, t.typanalyze::oid, t.typsubscript::oid]) AS x(oid)
  WHERE t.oid >= 16384 AND x.oid >= 16384
  UNION
  SELECT x.oid FROM pg_range r CROSS JOIN LATERAL unnest(ARRAY[r.rngcanonical::oid, r.rngsubdiff::oid]) AS x(oid)
  WHERE x.oid >= 16384
  UNION
  SELECT a.amproc::oid FROM pg_amproc a WHERE a.amproc::oid >= 16384
) f
UNION ALL
SELECT 'type code', 'domain check', 0, NULL, '', '', '', '', NULL, NULL, NULL, NULL, NULL
-- By the index on contypid: a table's constraints have none, and there may be many.
WHERE EXISTS (SELECT FROM pg_constraint k WHERE k.contypid > 0 AND k.oid >= 16384)
)sql";
  return sql;
}

// Every catalog row routine_code_sql reads, with what its text depends on
// beyond them: the bodies of SQL-standard routines, written by the names of
// the tables and columns they use, which a rename changes in no row read.
std::string routine_code_sums() {
  return "concat_ws(':', " +
         catalog_part_sums_value(
             {{"pg_proc", ""},
              {"pg_namespace", ""},
              {"pg_language", ""},
              {"pg_depend", "classid IN ('pg_catalog.pg_proc'::regclass, 'pg_catalog.pg_constraint'::regclass)"},
              {"pg_extension", ""},
              {"pg_type", ""},
              {"pg_aggregate", ""},
              {"pg_class", "relkind = 'c'"},
              {"pg_attribute", "attrelid IN (SELECT c.oid FROM pg_catalog.pg_class c WHERE c.relkind = 'c')"},
              {"pg_constraint", "contypid <> 0"},
              {"pg_opclass", ""},
              {"pg_opfamily", ""},
              {"pg_amop", ""},
              {"pg_amproc", ""},
              {"pg_operator", ""},
              {"pg_range", ""},
              {"pg_cast", ""}}) +
         ", md5(coalesce((SELECT string_agg(pg_get_function_sqlbody(p.oid), ',' ORDER BY p.oid) FROM "
         "pg_catalog.pg_proc p WHERE p.prosqlbody IS NOT NULL), '')))";
}

// The relations (their indexes, constraints, partition keys, statistics
// and row policies, their row types and columns), the views and the
// relations whose rows come from elsewhere, then the routine code's sums as
// they are before that part is read or taken over.
std::string relations_sql() {
  return R"sql(
WITH RECURSIVE
own_rel AS (
  SELECT c.oid, c.relname FROM pg_class c WHERE c.oid >= 16384 AND c.relkind IN ('r', 'p', 'm', 'f')
),
tree(root, oid) AS (
  SELECT r.oid, r.oid FROM own_rel r
  UNION
  SELECT tree.root, i.inhrelid FROM tree JOIN pg_inherits i ON i.inhparent = tree.oid
),
parts(root, classid, objid, what) AS (
  SELECT t.root, 'pg_class'::regclass::oid, t.oid, 'partition key or column types of ' || t.oid::regclass::text
  FROM tree t
  UNION ALL
  SELECT t.root, 'pg_class'::regclass::oid, i.indexrelid, 'index ' || i.indexrelid::regclass::text
  FROM tree t JOIN pg_index i ON i.indrelid = t.oid
  UNION ALL
  SELECT t.root, 'pg_constraint'::regclass::oid, k.oid,
         'constraint ' || quote_ident(k.conname::text) || ' of ' || t.oid::regclass::text
  FROM tree t JOIN pg_constraint k ON k.conrelid = t.oid
  UNION ALL
  SELECT t.root, 'pg_policy'::regclass::oid, y.oid,
         'row security policy ' || quote_ident(y.polname::text) || ' of ' || t.oid::regclass::text
  FROM tree t JOIN pg_policy y ON y.polrelid = t.oid
  UNION ALL
  SELECT t.root, 'pg_statistic_ext'::regclass::oid, x.oid,
         'statistics ' || quote_ident(x.stxname::text) || ' of ' || t.oid::regclass::text
  FROM tree t JOIN pg_statistic_ext x ON x.stxrelid = t.oid
),
refs AS (
  SELECT DISTINCT p.root, p.what, d.refclassid, d.refobjid
  FROM parts p JOIN pg_depend d ON d.classid = p.classid AND d.objid = p.objid
  WHERE d.refclassid IN ('pg_proc'::regclass, 'pg_type'::regclass, 'pg_operator'::regclass, 'pg_opclass'::regclass)
    -- A column's own type comes with the column's name (relation column).
    AND NOT (p.classid = 'pg_class'::regclass AND d.objsubid > 0 AND d.refclassid = 'pg_type'::regclass)
),
far(oid, relkind, source) AS (
  SELECT c.oid, c.relkind::text, c.oid FROM pg_class c WHERE c.relkind NOT IN ('r', 'p', 'v', 'm', 'S', 'i', 'I', 'c', 't')
  UNION
  SELECT i.inhparent, far.relkind, far.source FROM far JOIN pg_inherits i ON i.inhrelid = far.oid
),
family_code(family, fn) AS (
  SELECT a.amprocfamily, a.amproc::oid FROM pg_amproc a WHERE a.amproc::oid >= 16384
  UNION
  SELECT a.amopfamily, o.oprcode::oid FROM pg_amop a JOIN pg_operator o ON o.oid = a.amopopr
  WHERE o.oprcode::oid >= 16384
)
SELECT 'view' AS kind, lower(c.relname::text) AS key, c.oid::bigint AS oid, NULL::bigint AS ref,
       lower(pg_get_viewdef(c.oid)) AS a, c.relname::text AS b, ''::text AS c, ''::text AS d, NULL::text AS e,
       NULL::text AS f, NULL::text AS g, NULL::text AS h, NULL::text AS i
FROM pg_class c WHERE c.relkind = 'v' AND c.oid >= 16384
UNION ALL
SELECT 'relation', lower(r.relname::text), r.oid, NULL, '', r.relname::text, '', '', NULL, NULL, NULL, NULL, NULL
FROM own_rel r
UNION ALL
SELECT 'far', lower(c.relname::text), c.oid, NULL, n.nspname::text, c.relname::text, f.relkind,
       CASE WHEN f.source = f.oid THEN '' ELSE sn.nspname::text || '.' || s.relname::text END,
       NULL, NULL, NULL, NULL, NULL
FROM far f
JOIN pg_class c ON c.oid = f.oid
JOIN pg_namespace n ON n.oid = c.relnamespace
JOIN pg_class s ON s.oid = f.source
JOIN pg_namespace sn ON sn.oid = s.relnamespace
UNION ALL
SELECT 'relation fn', '', refs.root, refs.refobjid, 'the ' || refs.what, '', '', '', NULL, NULL, NULL, NULL, NULL
FROM refs WHERE refs.refclassid = 'pg_proc'::regclass
UNION ALL
SELECT 'relation fn', '', refs.root, u.fn, 'the operator ' || o.oprname::text || ' of ' || refs.what, '', '', '',
       NULL, NULL, NULL, NULL, NULL
FROM refs JOIN pg_operator o ON o.oid = refs.refobjid
CROSS JOIN LATERAL unnest(ARRAY[o.oprcode::oid, o.oprrest::oid, o.oprjoin::oid]) AS u(fn)
WHERE refs.refclassid = 'pg_operator'::regclass AND u.fn <> 0
UNION ALL
SELECT 'relation fn', '', refs.root, fc.fn, 'the operator family ' || f.opfname::text || ' of ' || refs.what,
       '', '', '', NULL, NULL, NULL, NULL, NULL
FROM refs JOIN pg_amop a ON a.amopopr = refs.refobjid JOIN pg_opfamily f ON f.oid = a.amopfamily
JOIN family_code fc ON fc.family = a.amopfamily
WHERE refs.refclassid = 'pg_operator'::regclass
UNION ALL
SELECT 'relation fn', '', refs.root, fc.fn, 'the operator class ' || oc.opcname::text || ' of ' || refs.what,
       '', '', '', NULL, NULL, NULL, NULL, NULL
FROM refs JOIN pg_opclass oc ON oc.oid = refs.refobjid JOIN family_code fc ON fc.family = oc.opcfamily
WHERE refs.refclassid = 'pg_opclass'::regclass
UNION ALL
SELECT 'relation type', '', refs.root, refs.refobjid, refs.what, '', '', '', NULL, NULL, NULL, NULL, NULL
FROM refs WHERE refs.refclassid = 'pg_type'::regclass AND refs.refobjid >= 16384
UNION ALL
SELECT 'relation column', '', t.root, a.atttypid, 'partition key or column types of ' || t.oid::regclass::text,
       a.attname::text, '', '', NULL, NULL, NULL, NULL, NULL
FROM tree t JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped
WHERE a.atttypid >= 16384
UNION ALL
SELECT 'relation words', '', t.root, NULL,
       lower(concat_ws(' ', pg_get_expr(y.polqual, y.polrelid), pg_get_expr(y.polwithcheck, y.polrelid))),
       'the row security policy ' || quote_ident(y.polname::text) || ' of ' || t.oid::regclass::text, '', '',
       NULL, NULL, NULL, NULL, NULL
FROM tree t JOIN pg_policy y ON y.polrelid = t.oid
UNION ALL
SELECT 'type', lower(t.typname::text), t.oid, NULL, format_type(t.oid, NULL), t.typname::text, 'row', '',
       NULL, NULL, NULL, NULL, NULL
FROM pg_type t JOIN pg_class r ON r.oid = t.typrelid AND r.relkind <> 'c' WHERE t.oid >= 16384
UNION ALL
SELECT 'type link', '', t.oid, a.atttypid, '', '', '', '', NULL, NULL, NULL, NULL, NULL
FROM pg_type t JOIN pg_class r ON r.oid = t.typrelid AND r.relkind <> 'c'
JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
WHERE t.oid >= 16384 AND a.atttypid >= 16384
UNION ALL
SELECT 'routine code sums', )sql" +
         routine_code_sums() + R"sql(, 0, NULL, '', '', '', '', NULL, NULL, NULL, NULL, NULL
)sql";
}

// More rows than this and the catalog is refused rather than kept.
constexpr std::size_t kMaxModelRows = 2'000'000;

// Comparison operators keywords imply (BETWEEN, IN, LIKE) as well as symbols.
constexpr std::string_view kImpliedOperators[] = {"=", "<>", "<", ">", "<=", ">=", "~~", "~~*", "!~~", "!~~*"};

}  // namespace

class KeptJudgements;

// The model's parts, named so that the model (declared in the header) may hold them.
namespace planning_parts {

// How the texts planned with a read use the relations they name: what a
// column's name or a whole row of a relation could be compared by. Read
// from the lower-cased texts' tokens, so a name the scan can't place counts
// as used.
struct TextUses {
  std::set<std::string> words;  // every name, quoted or not
  std::set<std::string> bare;   // names used as values: neither a qualifier nor where FROM names a relation
  std::set<std::pair<std::string, std::string>> aliases;  // (alias, the name FROM gave it to)
  bool whole_rows = false;                                // a `*` (but count(*)), a NATURAL join: every row whole
  bool untyped_operand = false;  // a string literal, a NULL or a parameter: of any type until resolved

  // Whether a value of relation `name`'s column `column` can be compared.
  bool column_used(const std::string& name, const std::string& column) const {
    if (whole_rows || words.contains(column) || bare.contains(name)) return true;
    return std::ranges::any_of(aliases,
                               [&](const auto& alias) { return alias.second == name && bare.contains(alias.first); });
  }
};

// A part of the catalog's rows, with the sums of the rows its statement
// reads, taken no later than the rows, and the judgements made of those
// rows alone (kept_code_judgement).
struct ModelPart {
  std::string sums;
  std::vector<std::vector<nlohmann::json>> rows;
  std::shared_ptr<KeptJudgements> judgements;
};

struct ModelRoutine {
  RoutineFacts facts;
  std::string shown;  // as regprocedure writes it: "f_label(integer)"
  bool aggregate = false;
  std::optional<std::string> body;  // lower-cased; own SQL and PL/pgSQL only
  std::vector<std::string> body_words;
  TextUses body_uses;
  bool runs_built_sql = false;
  bool writes = false;
  bool escaped_names = false;
  std::vector<Oid> types;         // own types it takes
  std::vector<Oid> result_types;  // its own result type
  std::vector<Oid> parts;         // an own aggregate's functions
};

struct Link {
  Oid to = 0;
  std::string via;
};

struct ModelType {
  std::string shown;  // format_type
  std::vector<Oid> links;
  std::vector<Link> code;
  // What sorts, groups, hashes or compares its values (its default classes,
  // a range's subtype code): run only where a value of it is compared.
  std::vector<Link> compare_code;
  // A table's or a view's row: its name is the relation's, whose columns
  // are compared as the texts use them.
  bool row_of_relation = false;
};

struct ModelColumn {
  std::string name;  // lower-cased
  Link type;
};

struct ModelRelation {
  std::string name;  // lower-cased
  std::vector<Link> code;
  std::vector<Link> types;
  std::vector<ModelColumn> columns;
  std::vector<std::pair<std::string, std::string>> words;  // a policy's words, with what it is
  std::vector<TextUses> word_uses;                         // and how each uses what it names
};

// An operator's code (or its families'), with the types it takes: the
// engine resolves a symbol to it only where its operands can be of them.
struct ModelOperator {
  Link code;
  Oid left = 0;  // 0 for a prefix operator
  Oid right = 0;
  bool symbol_built_in = false;  // the server has operators of the symbol too
};

struct ModelCast {
  Oid fn = 0;
  std::string via;
  bool implicit = false;
};

// A name no word split cuts out whole, found where it stands in a text.
struct OddName {
  std::string name;    // lower-cased
  std::string quoted;  // lower-cased, as quote_ident writes it
};

}  // namespace planning_parts

// Judgements by their input, oldest first; shared by every call that holds
// the model, so guarded.
class KeptJudgements {
 public:
  std::shared_ptr<const void> find(std::string_view input) const {
    const std::scoped_lock lock(mutex_);
    const auto found = by_input_.find(input);
    return found == by_input_.end() ? nullptr : found->second;
  }
  void keep(std::string input, std::shared_ptr<const void> judgement) {
    constexpr std::size_t kMaxJudgements = 128;
    const std::scoped_lock lock(mutex_);
    if (by_input_.contains(input)) return;
    if (order_.size() >= kMaxJudgements) {
      by_input_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(input);
    by_input_.emplace(std::move(input), std::move(judgement));
  }
  // The last snapshot the fingerprint was read at, with the catalog's
  // version then: a catalog that moved on since the model was read is
  // summed once per snapshot, not once per call.
  std::pair<std::string, std::string> last_seen() const {
    const std::scoped_lock lock(mutex_);
    return {seen_snapshot_, seen_version_};
  }
  void saw(std::string snapshot, std::string version) {
    const std::scoped_lock lock(mutex_);
    seen_snapshot_ = std::move(snapshot);
    seen_version_ = std::move(version);
  }
  // The last snapshot at which the catalog was found to be the model's, and
  // whether the server's snapshot had moved since the look before: the next
  // guard then sums the catalog, else the snapshot alone shows it unchanged.
  std::pair<std::string, bool> guard_snapshot() const {
    const std::scoped_lock lock(mutex_);
    return {guard_snapshot_, moving_};
  }
  void confirmed_at(std::string snapshot, bool moving) {
    const std::scoped_lock lock(mutex_);
    guard_snapshot_ = std::move(snapshot);
    moving_ = moving;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> by_input_;  // guarded by mutex_
  std::deque<std::string> order_;                                             // guarded by mutex_
  std::string seen_snapshot_;                                                 // guarded by mutex_
  std::string seen_version_;                                                  // guarded by mutex_
  std::string guard_snapshot_;                                                // guarded by mutex_
  bool moving_ = false;                                                       // guarded by mutex_
};

struct PlanningModel {
  using ModelRoutine = planning_parts::ModelRoutine;
  using ModelRelation = planning_parts::ModelRelation;
  using ModelType = planning_parts::ModelType;
  using ModelCast = planning_parts::ModelCast;
  using ModelOperator = planning_parts::ModelOperator;
  using Link = planning_parts::Link;
  using OddName = planning_parts::OddName;
  using TextUses = planning_parts::TextUses;

  std::string snapshot;
  std::string sums;
  std::uint64_t reads = 0;
  std::unordered_map<Oid, ModelRoutine> routines;
  std::unordered_map<std::string, std::vector<Oid>> routines_named;
  std::unordered_map<std::string, std::vector<std::string>> views;  // words of each view of the name
  std::unordered_map<std::string, std::string> view_texts;          // for the odd names in them
  std::unordered_map<std::string, TextUses> view_uses;
  std::unordered_map<std::string, std::vector<Oid>> relations_named;
  std::unordered_map<Oid, ModelRelation> relations;
  std::unordered_map<std::string, std::vector<Oid>> types_named;
  std::unordered_map<Oid, ModelType> types;
  std::unordered_map<std::string, std::vector<ModelCast>> casts_to;       // by the target's lower name
  std::set<Oid> implicit_targets;                                         // own types an implicit cast makes
  std::unordered_map<std::string, std::vector<ModelOperator>> operators;  // by symbol
  // The code of the families an operator is in, by symbol: what a sort or
  // a merge by it (ORDER BY … USING) compares with.
  std::unordered_map<std::string, std::vector<ModelOperator>> operator_families;
  std::unordered_map<std::string, std::vector<FarRelation>> far;
  std::vector<OddName> odd_names;
  // Code of the database's own that a coercion or planning runs where no
  // call shows it (see planning_type_code).
  bool type_code = false;
  // No name of the model is a number or holds a digit outside its plain
  // words, so a text's numbers reach nothing (planning_walk_key).
  bool numbers_name_nothing = false;
  std::unique_ptr<KeptJudgements> judgements = std::make_unique<KeptJudgements>();
  // The routine code's rows as read, with their sums, for the next read to
  // take over; and how many times that part was read for the connection.
  std::shared_ptr<const planning_parts::ModelPart> routine_code;
  std::uint64_t routine_code_reads = 0;
};

namespace {

using planning_parts::Link;
using planning_parts::ModelCast;
using planning_parts::ModelColumn;
using planning_parts::ModelOperator;
using planning_parts::ModelPart;
using planning_parts::ModelRelation;
using planning_parts::ModelRoutine;
using planning_parts::ModelType;
using planning_parts::OddName;
using planning_parts::TextUses;

std::string text_of(const Json& cell) { return cell.is_string() ? cell.get<std::string>() : std::string(); }

struct Token {
  // `unsure`: a literal whose end depends on a setting (a backslash in it).
  enum class Kind { name, quoted_name, literal, parameter, mark, unsure } kind;
  std::string text;
};

// The end of a comment starting at `at`; the text's end where it isn't
// closed.
std::size_t skip_comment(std::string_view text, std::size_t at) {
  if (text[at] == '-') {
    const std::size_t end = text.find('\n', at);
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  int depth = 0;
  for (std::size_t i = at; i + 1 < text.size(); ++i) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      ++i;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether a dollar quote's tag ($$, $tag$) starts at `at`.
bool dollar_tag_at(std::string_view text, std::size_t at) {
  const std::size_t close = text.find('$', at + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view tag = text.substr(at + 1, close - at - 1);
  return std::ranges::all_of(tag, name_byte) && (tag.empty() || !(tag.front() >= '0' && tag.front() <= '9'));
}

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++at;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
      at = skip_comment(text, at);
    } else if (c == '\'') {
      const bool escapes = postgres_quote_escapes(text, at, false);
      // A prefix (E, B, X) was read as a name.
      if (at > 0 && !tokens.empty() && tokens.back().kind == Token::Kind::name &&
          is_one_of(tokens.back().text, {"e", "b", "x"}) && text[at - 1] == tokens.back().text[0]) {
        tokens.pop_back();
      }
      const std::size_t end = quoted_construct_end(text, at, '\'', escapes).value_or(text.size());
      const bool backslash = text.substr(at, end - at).find('\\') != std::string_view::npos;
      tokens.push_back({backslash ? Token::Kind::unsure : Token::Kind::literal, ""});
      at = end;
    } else if (c == '"') {
      const std::size_t end = quoted_construct_end(text, at, '"', false).value_or(text.size());
      std::string name;
      for (std::size_t i = at + 1; i + 1 < end; ++i) {
        name += text[i];
        if (text[i] == '"') ++i;
      }
      tokens.push_back({Token::Kind::quoted_name, std::move(name)});
      at = end;
    } else if (c == '$' && next >= '0' && next <= '9') {
      while (++at < text.size() && text[at] >= '0' && text[at] <= '9') {
      }
      tokens.push_back({Token::Kind::parameter, ""});
    } else if (c == '$' && dollar_tag_at(text, at)) {
      // A dollar-quoted string: $tag$ … $tag$.
      const std::string_view tag = text.substr(at, text.find('$', at + 1) - at + 1);
      const std::size_t end = text.find(tag, at + tag.size());
      at = end == std::string_view::npos ? text.size() : end + tag.size();
      tokens.push_back({Token::Kind::literal, ""});
    } else if (name_byte(c)) {
      std::size_t end = at;
      while (end < text.size() && name_byte(text[end])) ++end;
      tokens.push_back({Token::Kind::name, std::string(text.substr(at, end - at))});
      at = end;
    } else {
      tokens.push_back({Token::Kind::mark, std::string(1, c)});
      ++at;
    }
  }
  return tokens;
}

bool is_name(const Token& token) { return token.kind == Token::Kind::name || token.kind == Token::Kind::quoted_name; }

bool is_mark(const std::vector<Token>& tokens, std::size_t at, char mark) {
  return at < tokens.size() && tokens[at].kind == Token::Kind::mark && tokens[at].text[0] == mark;
}

bool is_keyword(const std::vector<Token>& tokens, std::size_t at, std::initializer_list<std::string_view> keywords) {
  return at < tokens.size() && tokens[at].kind == Token::Kind::name && is_one_of(tokens[at].text, keywords);
}

// Words PostgreSQL reserves, which follow a relation in FROM but can't be its alias.
bool is_reserved_after_relation(const Token& token) {
  return token.kind == Token::Kind::name &&
         is_one_of(token.text,
                   {"where",  "join",  "on",      "using",     "order",  "group",     "having",     "window", "limit",
                    "offset", "fetch", "for",     "union",     "except", "intersect", "inner",      "left",   "right",
                    "full",   "cross", "natural", "returning", "and",    "or",        "tablesample"});
}

// The FROM, JOIN and ONLY tokens and the commas of a FROM list that name
// relations: not IS DISTINCT FROM, nor a FROM inside a call's parentheses
// (EXTRACT, SUBSTRING, TRIM) rather than a subquery's.
std::set<std::size_t> relation_keywords(const std::vector<Token>& tokens) {
  struct Level {
    bool query = true;       // a statement or a subquery, not a call's arguments
    bool from_list = false;  // inside its FROM list, before any other clause
  };
  std::set<std::size_t> found;
  std::vector<Level> levels(1);  // one more per open parenthesis
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    Level& level = levels.back();
    if (is_mark(tokens, at, '(')) {
      levels.push_back({is_keyword(tokens, at + 1, {"select", "with", "values", "table"}), false});
    } else if (is_mark(tokens, at, ')')) {
      if (levels.size() > 1) levels.pop_back();
    } else if (is_keyword(tokens, at, {"from", "join"})) {
      if (level.query && !(at > 0 && is_keyword(tokens, at - 1, {"distinct"}))) {
        found.insert(at);
        level.from_list = true;
      }
    } else if (is_keyword(tokens, at, {"only"}) && found.contains(at - 1)) {
      found.insert(at);
    } else if (is_mark(tokens, at, ',') && level.from_list) {
      found.insert(at);
    } else if (is_keyword(tokens, at,
                          {"where", "group", "order", "having", "limit", "offset", "window", "union", "except",
                           "intersect", "fetch", "for", "on", "using", "returning", "select", "values", "into"})) {
      // A condition or another clause: what a comma parts now is no relation.
      level.from_list = false;
    }
  }
  return found;
}

TextUses uses_of(std::string_view text) {
  TextUses uses;
  // The server's lower() may have left what unicode_lower lowers.
  const std::vector<Token> tokens = tokens_of(unicode_lower(text));
  const std::set<std::size_t> relation_at = relation_keywords(tokens);
  std::set<std::size_t> alias_at;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const Token& token = tokens[at];
    if (token.kind == Token::Kind::unsure) {
      uses.whole_rows = true;
      uses.untyped_operand = true;
      continue;
    }
    if (token.kind == Token::Kind::literal || token.kind == Token::Kind::parameter) {
      uses.untyped_operand = true;
      continue;
    }
    if (token.kind == Token::Kind::mark) {
      if (token.text == "*" && !(at > 0 && is_mark(tokens, at - 1, '(') && is_mark(tokens, at + 1, ')'))) {
        uses.whole_rows = true;
      }
      continue;
    }
    uses.words.insert(token.text);
    if (token.kind == Token::Kind::name && token.text == "natural") uses.whole_rows = true;
    if (token.kind == Token::Kind::name && token.text == "null") uses.untyped_operand = true;
    if (is_mark(tokens, at + 1, '.') || alias_at.contains(at)) continue;
    // Where FROM names a relation (a schema's name before it aside), the next name is its alias.
    std::size_t start = at;
    if (start >= 2 && is_mark(tokens, start - 1, '.') && is_name(tokens[start - 2])) start -= 2;
    if (start == 0 || !relation_at.contains(start - 1)) {
      uses.bare.insert(token.text);
      continue;
    }
    std::size_t after = at + 1;
    if (is_keyword(tokens, after, {"as"})) ++after;
    if (after < tokens.size() && is_name(tokens[after]) && !is_reserved_after_relation(tokens[after])) {
      uses.aliases.emplace(tokens[after].text, token.text);
      alias_at.insert(after);
      ++after;
    }
    // Names for its columns: what they are used by is not seen.
    if (is_mark(tokens, after, '(')) uses.bare.insert(token.text);
  }
  return uses;
}

Oid oid_of(const Json& cell) {
  if (cell.is_number_unsigned()) return static_cast<Oid>(cell.get<std::uint64_t>());
  if (cell.is_number_integer()) return static_cast<Oid>(cell.get<std::int64_t>());
  if (cell.is_string()) {
    try {
      return static_cast<Oid>(std::stoull(cell.get<std::string>()));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// The words the walk cuts a lower-cased text into, as the server's
// regexp_split_to_table(text, '[^a-z0-9_$]+') did.
std::vector<std::string> split_words(std::string_view text) {
  std::set<std::string> distinct;
  std::size_t at = 0;
  const auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  while (at < text.size()) {
    while (at < text.size() && !word_byte(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && word_byte(text[end])) ++end;
    if (end > at) distinct.emplace(text.substr(at, end - at));
    at = end;
  }
  return {distinct.begin(), distinct.end()};
}

bool is_plain_lower_name(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.empty() || !(lower(name.front()) || name.front() == '_')) return false;
  return std::ranges::all_of(name, [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '$'; });
}

std::string quote_ident_lower(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return unicode_lower(quoted + "\"");
}

void add_odd_name(PlanningModel& model, std::set<std::string>& seen, std::string_view name) {
  if (is_plain_lower_name(name)) return;
  std::string lowered = unicode_lower(name);
  if (!seen.insert(lowered).second) return;
  model.odd_names.push_back(OddName{std::move(lowered), quote_ident_lower(name)});
}

std::vector<std::string_view> comma_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    parts.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return parts;
    at = comma + 1;
  }
}

// A listed extension routine that computes from its arguments alone: run
// by planning or a coercion, it acts inside the read and reads nothing.
bool computes_only_as_listed(const RoutineFacts& routine) {
  return !routine.extension.empty() && extension_routine_computes_only(routine.extension, routine.signature);
}

bool all_digits(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether no name a text's word or token is matched against is a number,
// and no name found where it stands in a text holds a digit.
bool numbers_name_nothing(const PlanningModel& model) {
  const auto none_named = [](const auto& by_name) {
    return std::ranges::none_of(by_name, [](const auto& entry) { return all_digits(entry.first); });
  };
  if (!none_named(model.routines_named) || !none_named(model.views) || !none_named(model.relations_named) ||
      !none_named(model.types_named) || !none_named(model.casts_to) || !none_named(model.far)) {
    return false;
  }
  for (const auto& [oid, relation] : model.relations) {
    if (all_digits(relation.name) ||
        std::ranges::any_of(relation.columns, [](const ModelColumn& column) { return all_digits(column.name); })) {
      return false;
    }
  }
  return std::ranges::none_of(model.odd_names, [](const OddName& odd) {
    return std::ranges::any_of(odd.name, [](char c) { return c >= '0' && c <= '9'; });
  });
}

Result<PlanningModel> model_of_rows(const std::vector<std::vector<Json>>& first,
                                    const std::vector<std::vector<Json>>& then) {
  PlanningModel model;
  std::set<std::string> odd_seen;
  std::vector<Oid> type_code_routines;
  for (const std::vector<std::vector<Json>>* rows : {&first, &then}) {
    for (const std::vector<Json>& row : *rows) {
      if (row.size() != 13) return fail(AppError::internal("unexpected catalog row"));
      const std::string kind = text_of(row[0]);
      const std::string key = text_of(row[1]);
      const Oid oid = oid_of(row[2]);
      const Oid ref = oid_of(row[3]);
      if (kind == "routine") {
        ModelRoutine routine;
        const std::string volatility = text_of(row[6]);
        const std::string flags_text = text_of(row[12]);
        // secdef, kind, execute, writes, escaped, declared unlike its code
        const std::vector<std::string_view> parts = comma_parts(flags_text);
        if (parts.size() != 6) return fail(AppError::internal("unexpected routine row"));
        std::vector<bool> flags;
        for (const std::string_view part : parts) flags.push_back(part == "true");
        routine.aggregate = parts[1] == "a";
        routine.facts =
            RoutineFacts{text_of(row[4]), text_of(row[5]), "",          volatility.empty() ? 'v' : volatility[0],
                         flags[0],        text_of(row[7]), oid < 16384, text_of(row[8]),
                         text_of(row[9])};
        if (!row[10].is_null()) routine.facts.runs_code_of = to_owned_strings(white_space_words(text_of(row[10])));
        routine.facts.declared_unlike_its_code =
            flags[5] && routine.facts.runs_code_of && routine.facts.runs_code_of->empty();
        if (row[11].is_string()) {
          routine.body = row[11].get<std::string>();
          routine.body_words = split_words(*routine.body);
          routine.body_uses = uses_of(*routine.body);
        }
        routine.runs_built_sql = flags[2];
        routine.writes = flags[3];
        routine.escaped_names = flags[4];
        routine.shown = key;
        if (oid >= 16384) add_odd_name(model, odd_seen, routine.facts.name);
        model.routines_named[unicode_lower(routine.facts.name)].push_back(oid);
        // The rows come in no order: its types and parts may be there already.
        ModelRoutine& slot = model.routines[oid];
        routine.types = std::move(slot.types);
        routine.result_types = std::move(slot.result_types);
        routine.parts = std::move(slot.parts);
        slot = std::move(routine);
      } else if (kind == "routine type") {
        ModelRoutine& routine = model.routines[oid];
        (text_of(row[4]) == "result" ? routine.result_types : routine.types).push_back(ref);
      } else if (kind == "aggregate part") {
        model.routines[oid].parts.push_back(ref);
      } else if (kind == "view") {
        const std::string text = text_of(row[4]);
        std::vector<std::string>& words = model.views[key];
        for (std::string& word : split_words(text)) words.push_back(std::move(word));
        model.view_texts[key] += text + "\n";
        add_odd_name(model, odd_seen, text_of(row[5]));
      } else if (kind == "relation") {
        model.relations_named[key].push_back(oid);
        // As the texts' names are lowered, which the server's lower() may not match.
        model.relations[oid].name = unicode_lower(text_of(row[5]));
        add_odd_name(model, odd_seen, text_of(row[5]));
      } else if (kind == "far") {
        model.far[key].push_back(FarRelation{text_of(row[4]), text_of(row[5]), text_of(row[6]), text_of(row[7])});
        add_odd_name(model, odd_seen, text_of(row[5]));
      } else if (kind == "relation fn") {
        model.relations[oid].code.push_back(Link{ref, text_of(row[4])});
      } else if (kind == "relation type") {
        model.relations[oid].types.push_back(Link{ref, text_of(row[4])});
      } else if (kind == "relation column") {
        model.relations[oid].columns.push_back(ModelColumn{unicode_lower(text_of(row[5])), Link{ref, text_of(row[4])}});
      } else if (kind == "relation words") {
        model.relations[oid].words.emplace_back(text_of(row[4]), text_of(row[5]));
        model.relations[oid].word_uses.push_back(uses_of(text_of(row[4])));
      } else if (kind == "type") {
        model.types_named[key].push_back(oid);
        model.types[oid].shown = text_of(row[4]);
        model.types[oid].row_of_relation = text_of(row[6]) == "row";
      } else if (kind == "type link") {
        model.types[oid].links.push_back(ref);
      } else if (kind == "type fn") {
        ModelType& type = model.types[oid];
        (text_of(row[5]) == "compares" ? type.compare_code : type.code).push_back(Link{ref, text_of(row[4])});
      } else if (kind == "cast") {
        model.casts_to[key].push_back(ModelCast{oid, text_of(row[4]), text_of(row[5]) == "true"});
      } else if (kind == "implicit into") {
        model.implicit_targets.insert(oid);
      } else if (kind == "operator fn" || kind == "operator family fn") {
        auto& by_symbol = kind == "operator fn" ? model.operators : model.operator_families;
        by_symbol[key].push_back(
            ModelOperator{Link{ref, text_of(row[4])}, oid_of(row[6]), oid_of(row[7]), text_of(row[8]) != "0"});
      } else if (kind == "type code") {
        if (key == "domain check") {
          model.type_code = true;
        } else {
          type_code_routines.push_back(oid);
        }
      } else {
        return fail(AppError::internal("unexpected catalog row"));
      }
    }
  }
  for (const auto& [key, text] : model.view_texts) model.view_uses.emplace(key, uses_of(text));
  model.numbers_name_nothing = numbers_name_nothing(model);
  model.type_code = model.type_code || !std::ranges::all_of(type_code_routines, [&](Oid fn) {
                      const auto found = model.routines.find(fn);
                      return found != model.routines.end() && computes_only_as_listed(found->second.facts);
                    });
  return model;
}

// The fingerprint's answer: the snapshot, and the sums where it moved.
struct Fingerprint {
  std::string snapshot;
  std::optional<std::string> sums;
};

Result<Fingerprint> read_fingerprint(SqlSession& session, std::string_view kept_snapshot) {
  static const std::string sql = fingerprint_sql();
  // Sent on every call that judges by the model: parsed and planned once per connection.
  Result<RowsPage> page = collect_own_results_with_params(
      session, sql, {ParamValue(std::in_place_type<std::string>, std::string(kept_snapshot))});
  if (!page) return fail(std::move(page).error());
  if (page->rows.size() != 1 || page->rows.front().size() != 2 || !page->rows.front()[0].is_string()) {
    return fail(AppError::query("the catalog's fingerprint came back empty"));
  }
  Fingerprint fingerprint{page->rows.front()[0].get<std::string>(), std::nullopt};
  if (page->rows.front()[1].is_string()) fingerprint.sums = page->rows.front()[1].get<std::string>();
  return fingerprint;
}

// One statement's rows, kept parsed on the link: read again after schema
// changes, its planning costs more than its run.
Result<std::vector<std::vector<Json>>> model_rows(SqlSession& session, const std::string& sql) {
  Result<RowsPage> page = collect_own_results_with_params(session, sql, {});
  if (!page) return fail(std::move(page).error());
  return std::move(page->rows);
}

// The relations are read each time; the routine code is taken over from
// the model before while the sums of exactly the rows its statement reads
// stay as they were when it was read (the same connection, server,
// database and login: the sums hold them), else read again after them.
Result<PlanningModel> read_model(SqlSession& session, const PlanningModel* before) {
  // The catalog scans' estimates are far above their cost.
  if (auto jit = run_for_effect(session, "SET LOCAL jit = off"); !jit) return fail(std::move(jit).error());
  static const std::string relations = relations_sql();
  Result<std::vector<std::vector<Json>>> rows = model_rows(session, relations);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty() || rows->back().size() != 13 || !rows->back()[1].is_string()) {
    return fail(AppError::query("the catalog's routine code sums came back empty"));
  }
  std::string sums = rows->back()[1].get<std::string>();
  rows->pop_back();
  std::shared_ptr<const ModelPart> routine_code;
  std::uint64_t part_reads = before != nullptr ? before->routine_code_reads : 0;
  if (before != nullptr && before->routine_code && before->routine_code->sums == sums) {
    routine_code = before->routine_code;
  } else {
    static const std::string code = routine_code_sql();
    Result<std::vector<std::vector<Json>>> read = model_rows(session, code);
    if (!read) return fail(std::move(read).error());
    routine_code = std::make_shared<const ModelPart>(
        ModelPart{std::move(sums), std::move(*read), std::make_shared<KeptJudgements>()});
    ++part_reads;
  }
  if (routine_code->rows.size() + rows->size() > kMaxModelRows) {
    return fail(
        AppError::query("The database's catalog holds more routines, relations and types than the read "
                        "check keeps (2,000,000 catalog rows), so nothing runs as a read; run it on a "
                        "writable connection."));
  }
  // The routines before what links to them.
  Result<PlanningModel> model = model_of_rows(routine_code->rows, *rows);
  if (!model) return model;
  model->routine_code = std::move(routine_code);
  model->routine_code_reads = part_reads;
  return model;
}

// What the walk reached: by name (every routine of a word's name) or by
// link (the exact routine a relation, type, operator or cast runs).
struct Walk {
  explicit Walk(const PlanningModel& of) : model(of) {}

  const PlanningModel& model;
  std::set<std::pair<std::string, std::string>> words;  // (word, body_of)
  std::vector<std::pair<std::string, std::string>> pending;
  std::map<Oid, std::set<std::string>> linked;  // routine, the links' vias
  std::vector<std::pair<Oid, std::string>> pending_links;
  std::set<Oid> types_seen;                          // with what compares their values
  std::set<Oid> types_held;                          // as values only, where nothing seen compares them
  std::set<std::pair<Oid, std::string>> held_links;  // (routine, via) of such types' code
  std::set<Oid> relations_seen;
  std::set<Oid> bodies_seen;
  std::set<std::string> views_seen;
  std::map<std::string, bool> symbols_seen;  // implied by keywords only
  std::set<const ModelOperator*> operators_taken;
  // Columns no text seen so far compares: their types' comparing code
  // waits for a use (a name, a whole row).
  std::vector<std::pair<const ModelRelation*, const ModelColumn*>> columns_waiting;
  std::vector<const TextUses*> uses;  // of each text planned with the read

  void word(std::string text, std::string body_of) {
    if (text.empty()) return;
    if (words.emplace(text, body_of).second) pending.emplace_back(std::move(text), std::move(body_of));
  }

  void link(Oid fn, std::string via) {
    if (linked[fn].insert(via).second) pending_links.emplace_back(fn, std::move(via));
  }

  void odd_names_in(std::string_view text, const std::string& body_of) {
    for (const OddName& odd : model.odd_names) {
      if (text.find(odd.name) != std::string_view::npos || text.find(odd.quoted) != std::string_view::npos) {
        word(odd.name, body_of);
      }
    }
  }

  // An operator's code and, where a text names it (a sort by it, a merge),
  // its families' code; a comparison keywords imply is reached through the
  // default classes of the types it compares instead. Taken once an operand
  // can be of its types (operators_resolved).
  void operator_named(const std::string& symbol, bool implied) {
    const auto [seen, added] = symbols_seen.emplace(symbol, implied);
    if (!added && (implied || !seen->second)) return;
    seen->second = implied;
  }

  bool type_reached(Oid oid) const {
    return types_seen.contains(oid) || types_held.contains(oid) || model.implicit_targets.contains(oid);
  }

  // Whether the engine could resolve the symbol to `op`: its types are
  // the server's, or a value of the text's can be of one of its own (a
  // column, a cast, a routine's result, an implicit cast), or an operand
  // of no type yet (a literal, a parameter) can become one where the
  // server has no operator of the symbol to take it first.
  bool resolvable(const ModelOperator& op) const {
    const bool own_left = op.left >= 16384;
    const bool own_right = op.right >= 16384;
    if (!own_left && !own_right) return true;
    if ((own_left && type_reached(op.left)) || (own_right && type_reached(op.right))) return true;
    const bool mixed = (op.left != 0 && !own_left) || (op.right != 0 && !own_right);
    const bool untyped = std::ranges::any_of(uses, [](const TextUses* each) { return each->untyped_operand; });
    return untyped && (mixed || !op.symbol_built_in);
  }

  void take_operators(const std::unordered_map<std::string, std::vector<ModelOperator>>& by_symbol,
                      const std::string& symbol) {
    const auto found = by_symbol.find(symbol);
    if (found == by_symbol.end()) return;
    for (const ModelOperator& op : found->second) {
      if (operators_taken.contains(&op) || !resolvable(op)) continue;
      operators_taken.insert(&op);
      link(op.code.to, op.code.via);
    }
  }

  void operators_resolved() {
    for (const auto& [symbol, implied] : symbols_seen) {
      take_operators(model.operators, symbol);
      if (implied || std::ranges::find(kImpliedOperators, symbol) != std::end(kImpliedOperators)) continue;
      take_operators(model.operator_families, symbol);
    }
  }

  // The columns a text seen so far compares (or takes whole), with their types' comparing code.
  void columns_used() {
    std::erase_if(columns_waiting, [&](const auto& waiting) {
      const auto& [relation, column] = waiting;
      if (std::ranges::none_of(uses,
                               [&](const TextUses* each) { return each->column_used(relation->name, column->name); })) {
        return false;
      }
      type(column->type.to, column->type.via, true);
      return true;
    });
  }

  // The operators a view's definition, a body or a policy's expression
  // names are planned with it, as the statement's own are.
  void operators_in(std::string_view text) {
    for (const std::string& symbol : operator_symbols(text)) operator_named(symbol, false);
  }

  // A type a value of the read may have, with what compares its values
  // unless `compared` is false (a column nothing names).
  void type(Oid oid, const std::string& of, bool compared = true) {
    if (types_seen.contains(oid) || !(compared ? types_seen : types_held).insert(oid).second) return;
    const auto found = model.types.find(oid);
    if (found == model.types.end()) return;
    const auto take = [&](const Link& code) {
      std::string via = "the " + code.via + (of.empty() ? "" : " of " + of);
      if (!compared) held_links.emplace(code.to, via);
      link(code.to, std::move(via));
    };
    std::ranges::for_each(found->second.code, take);
    if (compared) std::ranges::for_each(found->second.compare_code, take);
    for (const Oid next : found->second.links) type(next, of, compared);
  }

  // `held`: linked as the code of a type's values nothing compares (its
  // input, a cast), whose results are such values too.
  void body(Oid fn, bool held = false) {
    const auto found = model.routines.find(fn);
    if (found == model.routines.end()) return;
    const ModelRoutine& routine = found->second;
    // Where it runs, its result becomes a value of its type; values it
    // takes come from where the statement reads them.
    for (const Oid type_oid : routine.result_types) type(type_oid, "the result of " + routine.shown, !held);
    if (routine.aggregate) {
      for (const Oid part : routine.parts) link(part, "the aggregate " + routine.facts.name);
    }
    if (!routine.body) return;
    if (!bodies_seen.insert(fn).second) return;
    uses.push_back(&routine.body_uses);
    const std::string inner = "the body of " + routine.shown;
    for (const std::string& each : routine.body_words) word(each, inner);
    odd_names_in(*routine.body, inner);
    operators_in(*routine.body);
  }

  // What one word reaches: the bodies of the routines of its name the
  // planner may run, the views of its name, the code of the relations and
  // types of its name, the parts of an aggregate of its name.
  void follow(const std::string& text, const std::string& body_of) {
    if (const auto named = model.routines_named.find(text); named != model.routines_named.end()) {
      for (const Oid fn : named->second) {
        const ModelRoutine& routine = model.routines.at(fn);
        if (fn < 16384) continue;
        const bool plannable = !body_of.empty() || routine.facts.volatility != 'v' || routine.facts.language == "sql";
        if (routine.body && plannable) body(fn);
        if (routine.aggregate) {
          for (const Oid part : routine.parts) link(part, "the aggregate " + routine.facts.name);
        }
        // A call the text names coerces what it is given to what it takes.
        for (const Oid type_oid : routine.types) type(type_oid, "the arguments of " + routine.shown);
        for (const Oid type_oid : routine.result_types) type(type_oid, "the result of " + routine.shown);
      }
    }
    if (const auto view = model.views.find(text); view != model.views.end()) {
      if (views_seen.insert(text).second) uses.push_back(&model.view_uses.at(text));
      for (const std::string& each : view->second) word(each, body_of);
      odd_names_in(model.view_texts.at(text), body_of);
      operators_in(model.view_texts.at(text));
    }
    if (const auto named = model.relations_named.find(text); named != model.relations_named.end()) {
      for (const Oid oid : named->second) relation(oid);
    }
    if (const auto named = model.types_named.find(text); named != model.types_named.end()) {
      for (const Oid oid : named->second) type(oid, "", !model.types.at(oid).row_of_relation);
    }
    if (const auto casts = model.casts_to.find(text); casts != model.casts_to.end()) {
      for (const ModelCast& cast : casts->second) link(cast.fn, cast.via);
    }
  }

  void relation(Oid oid) {
    if (!relations_seen.insert(oid).second) return;
    const ModelRelation& found = model.relations.at(oid);
    for (const Link& code : found.code) link(code.to, code.via);
    for (const Link& typed : found.types) type(typed.to, typed.via);
    for (const ModelColumn& column : found.columns) {
      type(column.type.to, column.type.via, false);
      columns_waiting.emplace_back(&found, &column);
    }
    // A policy's expression is planned with the read: what it names is reached as a body's words.
    for (const TextUses& each : found.word_uses) uses.push_back(&each);
    for (const auto& [text, what] : found.words) {
      for (std::string& each : split_words(text)) word(std::move(each), what);
      odd_names_in(text, what);
      operators_in(text);
    }
  }

  // Until nothing more is reached: what the words and links reach, then
  // the columns and operators the texts and types reached so far make
  // comparable, which may reach more.
  void run() {
    do {
      while (!pending.empty() || !pending_links.empty()) {
        if (!pending.empty()) {
          auto [text, body_of] = std::move(pending.back());
          pending.pop_back();
          follow(text, body_of);
          continue;
        }
        auto [fn, via] = std::move(pending_links.back());
        pending_links.pop_back();
        body(fn, held_links.contains({fn, via}));
      }
      columns_used();
      operators_resolved();
    } while (!pending.empty() || !pending_links.empty());
  }
};

PlannedRoutine planned(const ModelRoutine& routine, bool in_body, std::string via) {
  PlannedRoutine listed{routine.facts, in_body, routine.runs_built_sql, routine.writes, routine.escaped_names};
  listed.facts.via = std::move(via);
  return listed;
}

}  // namespace

PlanningReach planning_reach(const PlanningModel& model, std::string_view sql, const std::vector<std::string>& words,
                             const std::vector<std::string>& symbols) {
  const std::string lowered = unicode_lower(sql);
  const TextUses own = uses_of(lowered);
  Walk walk{model};
  walk.uses.push_back(&own);
  for (const std::string& word : words) walk.word(word, "");
  walk.odd_names_in(lowered, "");
  for (const std::string_view symbol : kImpliedOperators) walk.operator_named(std::string(symbol), true);
  for (const std::string& symbol : symbols) walk.operator_named(symbol, false);
  for (const auto& [target, casts] : model.casts_to) {
    for (const ModelCast& cast : casts) {
      if (cast.implicit) walk.link(cast.fn, cast.via);
    }
  }
  walk.run();

  // By routine: reached through a body or a link anywhere, and the first such way.
  struct Reached {
    bool in_body = false;
    std::string via;
  };
  std::map<Oid, Reached> reached;
  const auto note = [&](Oid fn, const std::string& via) {
    Reached& entry = reached[fn];
    if (via.empty()) return;
    if (!entry.in_body || via < entry.via) entry.via = via;
    entry.in_body = true;
  };
  for (const auto& [word, body_of] : walk.words) {
    const auto named = model.routines_named.find(word);
    if (named == model.routines_named.end()) continue;
    for (const Oid fn : named->second) note(fn, body_of);
  }
  for (const auto& [fn, vias] : walk.linked) {
    if (!model.routines.contains(fn)) continue;
    for (const std::string& via : vias) note(fn, via);
  }

  PlanningReach reach;
  for (const auto& [word, body_of] : walk.words) {
    if (const auto far = model.far.find(word); far != model.far.end()) {
      for (const FarRelation& relation : far->second) {
        if (std::ranges::find_if(reach.relations, [&](const FarRelation& known) {
              return known.schema == relation.schema && known.name == relation.name &&
                     known.through == relation.through;
            }) == reach.relations.end()) {
          reach.relations.push_back(relation);
        }
      }
    }
  }
  std::ranges::sort(reach.relations, [](const FarRelation& a, const FarRelation& b) {
    return std::tie(a.schema, a.name, a.through) < std::tie(b.schema, b.name, b.through);
  });
  for (const auto& [fn, entry] : reached) {
    const ModelRoutine& routine = model.routines.at(fn);
    const bool own = fn >= 16384;
    if (!entry.in_body && !(own && (routine.facts.volatility != 'v' || routine.facts.language == "sql"))) continue;
    reach.routines.push_back(planned(routine, entry.in_body, entry.via));
  }
  std::ranges::stable_sort(reach.routines, [](const PlannedRoutine& a, const PlannedRoutine& b) {
    return std::make_tuple(!a.in_body, std::cref(a.facts.schema), std::cref(a.facts.name), std::cref(a.facts.via)) <
           std::make_tuple(!b.in_body, std::cref(b.facts.schema), std::cref(b.facts.name), std::cref(b.facts.via));
  });
  return reach;
}

Result<std::shared_ptr<const PlanningModel>> planning_model_on(SqlSession& session,
                                                               std::shared_ptr<const PlanningModel> kept) {
  const std::string since = kept ? kept->judgements->guard_snapshot().first : std::string();
  Result<Fingerprint> fingerprint = read_fingerprint(session, since);
  if (!fingerprint) return fail(std::move(fingerprint).error());
  if (kept && catalog_identity_of(fingerprint->snapshot) == catalog_identity_of(kept->snapshot) &&
      (!fingerprint->sums || *fingerprint->sums == kept->sums)) {
    // Summed where the snapshot moved: the next guard sums too.
    kept->judgements->confirmed_at(std::move(fingerprint->snapshot), fingerprint->sums.has_value());
    return kept;
  }
  if (!fingerprint->sums) return fail(AppError::query("the catalog's fingerprint came back empty"));
  Result<PlanningModel> model = read_model(session, kept.get());
  if (!model) return fail(std::move(model).error());
  model->snapshot = std::move(fingerprint->snapshot);
  model->sums = std::move(*fingerprint->sums);
  model->reads = kept ? kept->reads + 1 : 1;
  model->judgements->confirmed_at(model->snapshot, false);
  return std::shared_ptr<const PlanningModel>(std::make_shared<PlanningModel>(std::move(*model)));
}

Result<std::shared_ptr<const PlanningModel>> current_planning_model(TaskRuntime& runtime, SqlDriver& driver,
                                                                    TimeLimit limit, SqlSession* session) {
  auto kept = std::static_pointer_cast<const PlanningModel>(driver.kept_knowledge().get());
  Result<std::shared_ptr<const PlanningModel>> current =
      session != nullptr ? planning_model_on(*session, kept)
                         : run_read_only(runtime, driver, Engine::postgres, limit,
                                         [&](SqlSession& own) { return planning_model_on(own, kept); });
  if (!current) return current;
  if (*current != kept) driver.kept_knowledge().put(*current);
  return current;
}

bool planning_type_code(const PlanningModel& model) { return model.type_code; }

std::optional<std::string> planning_walk_key(const PlanningModel& model, std::string_view sql) {
  if (!model.numbers_name_nothing) return std::nullopt;
  const auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::string key = "planning walk\n";
  key.reserve(key.size() + sql.size());
  std::size_t at = 0;
  while (at < sql.size()) {
    const bool starts_word = at == 0 || !word_byte(sql[at - 1]);
    if (!starts_word || sql[at] < '0' || sql[at] > '9') {
      key += sql[at++];
      continue;
    }
    std::size_t end = at;
    while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') ++end;
    // A run of digits that is a whole word: a number, whichever.
    if (end == sql.size() || !word_byte(sql[end])) {
      key += '0';
    } else {
      key.append(sql.substr(at, end - at));
    }
    at = end;
  }
  return key;
}

std::shared_ptr<const PlanningModel> kept_planning_model(SqlDriver& driver) {
  return std::static_pointer_cast<const PlanningModel>(driver.kept_knowledge().get());
}

// The fingerprint's test, made to fail by a cast error where the catalog
// moved: the sums are summed only where the snapshot moved.
std::string kept_model_guard_sql(const PlanningModel& model) {
  return "SELECT CASE WHEN " + catalog_snapshot_with_identity_value() + " = " +
         postgres_string_literal(model.snapshot) + " OR (" + catalog_identity_value() + " = " +
         postgres_string_literal(catalog_identity_of(model.snapshot)) + " AND " + catalog_sums_sql() + " = " +
         postgres_string_literal(model.sums) + ") THEN true ELSE txid_current_snapshot()::text::int = 0 END";
}

namespace {

const std::string& kept_model_guard_text(bool sums_too) {
  // As the hidden-column catalog's guard (catalog_guard_sql), with the login
  // in the snapshot's value: its text and the model's sums are the values.
  static const auto guard = [](bool with_sums) {
    const std::string sums_match = with_sums ? catalog_identity_value() +
                                                   " = regexp_replace($1::text, '^([^:]*:){3}', '') AND " +
                                                   catalog_sums_sql() + " = $2::text"
                                             : std::string();
    return snapshot_guard_text(catalog_snapshot_with_identity_value(), sums_match, "$1::text, $2::text");
  };
  static const std::string with_sums = guard(true);
  static const std::string snapshot_only = guard(false);
  return sums_too ? with_sums : snapshot_only;
}

}  // namespace

void kept_model_snapshot_moved(SqlDriver& driver) {
  const std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  if (!kept) return;
  auto [snapshot, moving] = kept->judgements->guard_snapshot();
  kept->judgements->confirmed_at(snapshot.empty() ? kept->snapshot : std::move(snapshot), true);
}

KeptModelGuard kept_model_guard(const PlanningModel& model) {
  auto [snapshot, moving] = model.judgements->guard_snapshot();
  if (snapshot.empty()) snapshot = model.snapshot;
  return KeptModelGuard{OwnStatementWithValues{kept_model_guard_text(moving), {std::move(snapshot), model.sums}},
                        moving, !moving};
}

namespace {

// Whether the round trip that began the session's transaction ran the
// guard of `model` (kept_model_guard) and it passed: the snapshot it saw is
// then one at which the catalog is the model's. Where it had to sum the
// catalog to pass, the server's snapshot is moving: the next guard sums too.
bool kept_model_guard_passed(const SqlSession& session, const PlanningModel& model) {
  const std::optional<BeginAlong> guard = session.guard_with_begin();
  if (!guard || (guard->sql != kept_model_guard_text(false) && guard->sql != kept_model_guard_text(true))) {
    return false;
  }
  if (guard->cells.size() != 3 || guard->params.size() != 2 || !guard->cells[0]) return false;
  // The values the server compared, as it echoed them, are those sent, and
  // they are this model's.
  if (guard->cells[1] != guard->params[0] || guard->cells[2] != guard->params[1]) return false;
  if (guard->params[1] != model.sums || catalog_identity_of(guard->params[0]) != catalog_identity_of(model.snapshot)) {
    return false;
  }
  const std::string& seen = *guard->cells[0];
  if (catalog_identity_of(seen) != catalog_identity_of(model.snapshot)) return false;
  model.judgements->confirmed_at(seen, seen != guard->params[0]);
  return true;
}

// Whether the snapshot asked with the session's begin is `snapshot`'s: the
// same snapshot on the same database and server, so no transaction took an
// id or ended since. Every part but the login is digits, commas and
// colons, so the prefix can't match another's.
bool begin_snapshot_is(const SqlSession& session, std::string_view snapshot) {
  const std::optional<BeginAlong> along = session.along_with_begin();
  if (!along || along->sql != catalog_snapshot_sql() || along->cells.size() != 1 || !along->cells.front()) return false;
  const std::string& seen = *along->cells.front();
  return !seen.empty() && snapshot.size() > seen.size() && snapshot.starts_with(seen + ":");
}

// The sums the hidden-column catalog's guard vouched for with the begin,
// where its snapshot is of the model's database and server.
std::optional<std::string> sums_vouched_for_model(const SqlSession& session, const PlanningModel& model) {
  const std::optional<BeginAlong> along = session.along_with_begin();
  if (!along || along->sql != catalog_snapshot_sql() || along->cells.size() != 1 || !along->cells.front()) {
    return std::nullopt;
  }
  const std::string& now = *along->cells.front();
  const std::string_view place = catalog_identity_of(now);
  if (place.empty() || !catalog_identity_of(model.snapshot).starts_with(std::string(place) + ":")) return std::nullopt;
  return sums_vouched_with_begin(session, now);
}

std::string version_of(std::string_view snapshot, std::string_view sums) {
  return std::string(catalog_identity_of(snapshot)) + "|" + std::string(sums);
}

}  // namespace

bool confirmed_with_begin(const SqlSession& session, const PlanningModel& model) {
  return kept_model_guard_passed(session, model) || begin_snapshot_is(session, model.snapshot);
}

void kept_model_saw_sums(SqlDriver& driver, std::string_view snapshot, std::string_view sums) {
  const std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  if (!kept || !is_catalog_snapshot(snapshot) || sums.empty()) return;
  // The model's snapshot names the login too, which the sums were read as.
  const std::string_view place = catalog_identity_of(snapshot);
  const std::string_view identity = catalog_identity_of(kept->snapshot);
  if (place.empty() || !identity.starts_with(std::string(place) + ":")) return;
  std::string seen = std::string(snapshot) + std::string(identity.substr(place.size()));
  std::string version = version_of(seen, sums);
  kept->judgements->saw(std::move(seen), std::move(version));
}

Result<std::string> catalog_version_on(SqlSession& session, const PlanningModel& model) {
  if (confirmed_with_begin(session, model)) return version_of(model.snapshot, model.sums);
  const auto [seen_snapshot, seen_version] = model.judgements->last_seen();
  if (!seen_snapshot.empty() && begin_snapshot_is(session, seen_snapshot)) return seen_version;
  if (std::optional<std::string> vouched = sums_vouched_for_model(session, model)) {
    return version_of(model.snapshot, *vouched);
  }
  Result<Fingerprint> fingerprint = read_fingerprint(session, seen_snapshot.empty() ? model.snapshot : seen_snapshot);
  if (!fingerprint) return fail(std::move(fingerprint).error());
  // Unchanged since the snapshot asked about.
  if (!fingerprint->sums) return seen_snapshot.empty() ? version_of(model.snapshot, model.sums) : seen_version;
  std::string version = version_of(fingerprint->snapshot, *fingerprint->sums);
  model.judgements->saw(std::move(fingerprint->snapshot), version);
  return version;
}

std::shared_ptr<const void> kept_judgement(const PlanningModel& model, std::string_view input) {
  return model.judgements->find(input);
}

void keep_judgement(const PlanningModel& model, std::string input, std::shared_ptr<const void> judgement) {
  model.judgements->keep(std::move(input), std::move(judgement));
}

Result<CodeJudged> kept_code_judgement(SqlSession& session, const PlanningModel& model, std::string_view version,
                                       std::string_view input) {
  if (!model.routine_code) return CodeJudged{};
  if (version != version_of(model.snapshot, model.sums)) {
    // The model is of a catalog changed since: its routine code still is
    // the catalog's where the sums of exactly the rows it was read from are.
    static const std::string sums_sql = "SELECT " + routine_code_sums();
    Result<std::optional<std::string>> sums = read_one_value(session, sums_sql);
    if (!sums) return fail(std::move(sums).error());
    if (*sums != model.routine_code->sums) return CodeJudged{};
  }
  return CodeJudged{model.routine_code->judgements->find(input), true};
}

void keep_code_judgement(const PlanningModel& model, std::string input, std::shared_ptr<const void> judgement) {
  if (model.routine_code) model.routine_code->judgements->keep(std::move(input), std::move(judgement));
}

std::uint64_t planning_model_reads(SqlDriver& driver) {
  const std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  return kept ? kept->reads : 0;
}

std::uint64_t planning_routine_code_reads(SqlDriver& driver) {
  const std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  return kept ? kept->routine_code_reads : 0;
}

}  // namespace pelmar
