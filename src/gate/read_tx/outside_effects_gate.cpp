#include "gate/read_tx/outside_effects_gate.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/internal_code_sql.hpp"
#include "gate/read_tx/planning_model.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/readonly/call_arguments.hpp"
#include "gate/readonly/mariadb_calls.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_split.hpp"
#include "sql_text/statement_analysis.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// Every routine the calls reach, and the calls with no routine at all. The
// functions of aggregates, the casts to every type a call takes or returns
// (implicit ones are not shown in a plan), the checks of domains (and of
// their base domains) and the input functions of types are followed too.
// OIDs below 16384 are the server's own; its casts, domains and types call
// only its own functions, none of them listed, so only those made later are
// followed. Direct calls come first, so a refusal names what the statement
// itself calls. Names compare as the catalogs' own type, so that each lookup
// can use its index, and types by the standard names plans write too (bigint
// is int8); the casts and domain checks are followed only in a
// database that has some of its own. For a routine of the database's own a
// call names without a schema, what it takes, with the types of the columns
// calls are given and the implicit casts, tell a built-in's call from it.
// A non-implicit cast to json that a built-in's conversion to json reaches
// (it consults explicit casts too) carries the conversion's name: given
// only values of built-in types, a conversion consults no cast at all.
constexpr std::string_view kAttributionSqlStart = R"sql(
WITH RECURSIVE input AS (SELECT $1::jsonb AS j),
wanted AS (
  SELECT f.value->>'schema' AS nsp, f.value->>'name' AS name
  FROM input, jsonb_array_elements(input.j->'functions') AS f
),
found AS (
  SELECT w.nsp, w.name, p.oid
  FROM wanted w
  LEFT JOIN LATERAL (
    SELECT p.oid FROM pg_proc p
    WHERE p.proname = w.name::name
      AND (w.nsp = '' OR p.pronamespace IN (SELECT n.oid FROM pg_namespace n WHERE n.nspname = w.nsp::name))
  ) p ON true
),
ops AS (SELECT o.value AS name FROM input, jsonb_array_elements_text(input.j->'operators') AS o),
called AS (
  SELECT found.oid, ''::text AS via, ''::text AS conversion FROM found WHERE found.oid IS NOT NULL
  UNION
  SELECT o.oprcode, 'the operator ' || ops.name, ''
  FROM ops CROSS JOIN LATERAL (
    SELECT o.oprcode::oid FROM pg_operator o WHERE o.oprname = ops.name::name AND o.oprcode <> 0
  ) o
),
parts AS (
  SELECT x.fn AS oid, 'the aggregate ' || c.oid::regproc::text AS via, ''::text AS conversion
  FROM called c
  CROSS JOIN LATERAL (SELECT a.* FROM pg_aggregate a WHERE a.aggfnoid = c.oid) a
  CROSS JOIN LATERAL unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn,
                                  a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::oid[]) AS x(fn)
  WHERE x.fn <> 0
),
types AS (
  SELECT t.oid
  FROM input, jsonb_array_elements(input.j->'types') AS w
  CROSS JOIN LATERAL (SELECT t.oid FROM pg_type t WHERE t.typname = (w.value->>'name')::name) t
  UNION
  SELECT t.oid
  FROM input, jsonb_array_elements(input.j->'types') AS w
  JOIN (VALUES ('bigint', 'int8'), ('integer', 'int4'), ('int', 'int4'), ('smallint', 'int2'), ('real', 'float4'),
               ('float', 'float8'), ('double precision', 'float8'), ('boolean', 'bool'), ('decimal', 'numeric'),
               ('character varying', 'varchar'), ('character', 'bpchar'), ('char', 'bpchar'),
               ('timestamp without time zone', 'timestamp'), ('timestamp with time zone', 'timestamptz'),
               ('time without time zone', 'time'), ('time with time zone', 'timetz'), ('bit varying', 'varbit'))
    AS standard(name, own) ON standard.name = w.value->>'name'
  CROSS JOIN LATERAL (SELECT t.oid FROM pg_type t WHERE t.typname = standard.own::name) t
  UNION
  SELECT x.oid
  FROM called c
  CROSS JOIN LATERAL (SELECT p.proargtypes, p.prorettype FROM pg_proc p WHERE p.oid = c.oid) p
  CROSS JOIN LATERAL unnest(p.proargtypes::oid[] || CASE WHEN c.oid >= 16384 THEN ARRAY[p.prorettype] END) AS x(oid)
  UNION
  SELECT d.typbasetype
  FROM types b CROSS JOIN LATERAL (SELECT t.typbasetype FROM pg_type t WHERE t.oid = b.oid AND t.typtype = 'd') d
),
returned AS (
  SELECT p.prorettype AS oid, p.proname::text AS name,
         p.prorettype IN ('json'::regtype, 'jsonb'::regtype)
           AND EXISTS (SELECT FROM pg_type t WHERE t.oid = ANY (p.proargtypes::oid[]) AND t.typtype = 'p') AS converts
  FROM called c JOIN pg_proc p ON p.oid = c.oid
  WHERE c.oid < 16384
),
reached AS (
  SELECT k.castfunc AS oid, 'the cast to ' || format_type(k.casttarget, NULL) AS via, ''::text AS conversion
  FROM pg_cast k JOIN types t ON k.casttarget = t.oid
  WHERE k.castfunc >= 16384 AND EXISTS (SELECT 1 FROM pg_cast u WHERE u.castfunc >= 16384)
  UNION
  SELECT k.castfunc, 'the cast to ' || format_type(k.casttarget, NULL),
         CASE WHEN r.converts AND k.castcontext <> 'i' THEN r.name ELSE '' END
  FROM pg_cast k JOIN returned r ON k.casttarget = r.oid
  WHERE k.castfunc >= 16384
  UNION
  SELECT d.refobjid, 'the check of the domain ' || format_type(con.contypid, NULL), ''
  FROM (SELECT * FROM types WHERE EXISTS (SELECT 1 FROM pg_type u WHERE u.typtype = 'd' AND u.oid >= 16384)) t
  CROSS JOIN LATERAL (
    SELECT con.oid, con.contypid FROM pg_constraint con WHERE con.contypid = t.oid AND con.oid >= 16384
  ) con
  CROSS JOIN LATERAL (
    SELECT d.refobjid FROM pg_depend d
    WHERE d.classid = 'pg_constraint'::regclass AND d.objid = con.oid AND d.refclassid = 'pg_proc'::regclass
  ) d
  UNION
  SELECT y.typinput::oid, 'the input of the type ' || format_type(y.oid, NULL), ''
  FROM types t
  CROSS JOIN LATERAL (SELECT u.oid, u.typinput FROM pg_type u WHERE u.oid = t.oid AND u.oid >= 16384) y
  WHERE y.typinput::oid >= 16384
)
SELECT * FROM (
SELECT 'function' AS kind, found.nsp, found.name, '' AS via, '' AS volatility, false AS secdef, '' AS language,
       false AS built_in, '' AS detail, '' AS extension, '' AS signature, NULL AS runs_code_of
FROM found WHERE found.oid IS NULL
UNION ALL
SELECT 'operator', '', ops.name, '', '', false, '', false, '', '', '', NULL FROM ops
WHERE NOT EXISTS (SELECT 1 FROM pg_operator o WHERE o.oprname = ops.name::name)
UNION ALL
SELECT 'column', c.value->>'schema', c.value->>'relation', c.value->>'column', '', false, '', false,
       format_type(a.atttypid, NULL), '', '', NULL
FROM input, jsonb_array_elements(input.j->'columns') AS c
JOIN pg_class k ON k.relname = (c.value->>'relation')::name
JOIN pg_namespace n ON n.oid = k.relnamespace AND (c.value->>'schema' = '' OR n.nspname = (c.value->>'schema')::name)
JOIN pg_attribute a ON a.attrelid = k.oid AND a.attname = (c.value->>'column')::name AND a.attnum > 0
                       AND NOT a.attisdropped
UNION ALL
SELECT 'implicit cast', '', format_type(k.castsource, NULL), '', '', false, '', false, format_type(k.casttarget, NULL),
       '', '', NULL
FROM pg_cast k
WHERE k.castcontext = 'i' AND EXISTS (SELECT 1 FROM found WHERE found.nsp = '' AND found.oid >= 16384)
UNION ALL
SELECT 'routine', f.nspname, f.proname, r.via, f.provolatile, f.prosecdef, f.lanname, r.oid < 16384,
       CASE WHEN r.via = '' AND r.oid >= 16384 THEN f.parameters
            WHEN r.conversion <> '' THEN 'conversion:' || r.conversion ELSE '' END,
       f.extension, f.signature, f.runs_code_of
FROM (SELECT * FROM called UNION SELECT * FROM parts UNION SELECT * FROM reached) r
CROSS JOIN LATERAL (
  SELECT n.nspname::text, p.proname::text, p.provolatile::text, p.prosecdef, l.lanname::text,
         p.pronargdefaults::text || '|' || (p.provariadic <> 0 OR EXISTS (
           SELECT FROM pg_type t WHERE t.oid = ANY (p.proargtypes::oid[])
             AND (t.typtype IN ('p', 'd', 'c') OR t.typcategory = 'A')))::text || '|' ||
         COALESCE((SELECT string_agg(format_type(u.x, NULL), '|' ORDER BY u.o)
                   FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o)), '') AS parameters,
         CASE WHEN p.oid >= 16384 THEN (SELECT coalesce(max(e.extname::text), '') FROM pg_depend d
                                        JOIN pg_extension e ON e.oid = d.refobjid
                                        WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                                          AND d.refclassid = 'pg_extension'::regclass AND d.deptype = 'e')
              ELSE '' END AS extension,
         CASE WHEN p.oid >= 16384 THEN p.proname::text || '(' || coalesce((
                SELECT string_agg(t.typname::text, ',' ORDER BY u.o)
                FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o) JOIN pg_type t ON t.oid = u.x), '') || ')'
              ELSE '' END AS signature,
         )sql";
constexpr std::string_view kAttributionSqlEnd = R"sql( AS runs_code_of
  FROM pg_proc p
  JOIN pg_namespace n ON n.oid = p.pronamespace
  JOIN pg_language l ON l.oid = p.prolang
  WHERE p.oid = r.oid
  OFFSET 0
) f
) AS facts
ORDER BY kind, via <> '', nsp, name, via
)sql";

const std::string& attribution_sql() {
  static const std::string sql =
      std::string(kAttributionSqlStart) + std::string(kBuiltInsRunSql) + std::string(kAttributionSqlEnd);
  return sql;
}

constexpr std::string_view kEscapedNameRefusal =
    "This statement spells a name with Unicode escapes (U&\"...\"), which this check can't match against the "
    "routines planning it might run, so it isn't run as a read; write the name out, or run it on a writable "
    "connection.";

// MariaDB: more distinct words than this and the text is refused rather
// than matched (one placeholder per word).
constexpr std::size_t kMaxRoutineWords = 2000;
// MariaDB: the part of a routine's body the check reads; a longer one is refused.
constexpr std::size_t kMaxBodyBytes = 65536;
// MariaDB: rounds of routines reached through bodies before the check gives up.
constexpr int kMaxRoutineRounds = 8;

Json plan_names_json(const std::vector<PlanName>& names) {
  Json list = Json::array();
  for (const PlanName& name : names) list.push_back(Json{{"name", name.name}, {"schema", name.schema}});
  return list;
}

// The columns the calls without a schema are given.
Json argument_columns_json(const std::vector<PlanCallArguments>& calls) {
  Json list = Json::array();
  for (const PlanCallArguments& call : calls) {
    if (!call.arguments) continue;
    for (const PlanArgument& argument : *call.arguments) {
      for (const PlanColumn& read : argument.columns) {
        const Json column{{"schema", read.schema}, {"relation", read.relation}, {"column", read.column}};
        if (std::ranges::find(list, column) == list.end()) list.push_back(column);
      }
    }
  }
  return list;
}

struct PlanColumnOrder {
  bool operator()(const PlanColumn& left, const PlanColumn& right) const {
    return std::tie(left.schema, left.relation, left.column) < std::tie(right.schema, right.relation, right.column);
  }
};

// What the catalog read says of the calls' arguments: the types of the
// columns given (of every relation of that name where the plan names no
// schema) and the implicit casts ("source>target").
struct CallEvidence {
  std::map<PlanColumn, std::set<std::string>, PlanColumnOrder> column_types;
  std::set<std::string> implicit_casts;
};

// The types each argument of a call may have; none when one isn't known.
std::optional<std::vector<std::set<std::string>>> argument_types(const std::vector<PlanArgument>& arguments,
                                                                 const CallEvidence& evidence) {
  std::vector<std::set<std::string>> types;
  for (const PlanArgument& argument : arguments) {
    if (argument.columns.empty()) {
      types.push_back(argument.types);
      continue;
    }
    std::set<std::string> read;
    for (const PlanColumn& column : argument.columns) {
      const auto found = evidence.column_types.find(column);
      if (found == evidence.column_types.end() || found->second.empty() ||
          !std::ranges::all_of(found->second, [](const std::string& type) { return is_plain_type(type); })) {
        return std::nullopt;
      }
      read.insert(found->second.begin(), found->second.end());
    }
    types.push_back(std::move(read));
  }
  return types;
}

// Whether a routine of the database's own that calls reach only by its name
// is none of theirs: a built-in of the name is there too, and every call of
// the name is given arguments of known types the routine can't take. A call
// that names its schema, or whose arguments aren't all known, may be it.
bool only_another_routine_called(const RoutineFacts& routine, std::string_view parameters_text,
                                 const std::vector<std::pair<RoutineFacts, std::string>>& found, const PlanCalls& calls,
                                 const CallEvidence& evidence) {
  if (routine.built_in || !routine.via.empty()) return false;
  const std::optional<RoutineParameters> parameters = routine_parameters_of(parameters_text);
  if (!parameters) return false;
  const bool built_in_too = std::ranges::any_of(found, [&](const auto& other) {
    return other.first.built_in && other.first.via.empty() && other.first.name == routine.name;
  });
  if (!built_in_too) return false;
  for (const PlanName& call : calls.functions) {
    if (call.name == routine.name && !call.schema.empty() && call.schema == routine.schema) return false;
  }
  bool called = false;
  for (const PlanCallArguments& call : calls.unqualified) {
    if (call.name != routine.name) continue;
    called = true;
    if (!call.arguments) return false;
    const std::optional<std::vector<std::set<std::string>>> types = argument_types(*call.arguments, evidence);
    if (!types || may_take(*parameters, *types, evidence.implicit_casts)) return false;
  }
  return called;
}

// Whether every call of the to-json conversion `name` is given values of
// built-in scalar types only: PostgreSQL consults a type's cast to json
// only for a type made after it, so such calls reach no cast of the
// database's own. A call with a schema, or whose arguments aren't all
// known, may convert anything.
bool converts_built_in_values_only(std::string_view name, const PlanCalls& calls, const CallEvidence& evidence) {
  for (const PlanName& call : calls.functions) {
    if (call.name == name && !call.schema.empty()) return false;
  }
  bool called = false;
  for (const PlanCallArguments& call : calls.unqualified) {
    if (call.name != name) continue;
    called = true;
    if (!call.arguments) return false;
    const std::optional<std::vector<std::set<std::string>>> types = argument_types(*call.arguments, evidence);
    if (!types || !std::ranges::all_of(*types, [](const std::set<std::string>& argument) {
          return !argument.empty() && std::ranges::all_of(argument, is_plain_type);
        })) {
      return false;
    }
  }
  return called;
}

std::string cell_text(const Json& cell) { return cell.is_string() ? cell.get<std::string>() : std::string(); }

bool cell_true(const Json& cell) {
  if (cell.is_boolean()) return cell.get<bool>();
  if (cell.is_number()) return cell.get<double>() != 0;
  return cell.is_string() && (cell.get<std::string>() == "t" || cell.get<std::string>() == "1");
}

AppError refused(std::string sentence) { return AppError::query(std::move(sentence)); }

// The built-ins whose code a function of the database's own in language
// internal runs, as the catalog reads list them; none for any other.
std::optional<std::vector<std::string>> built_ins_run(const Json& cell) {
  if (cell.is_null()) return std::nullopt;
  const std::string names = cell_text(cell);
  return to_owned_strings(white_space_words(names));
}

std::string first_word(std::string_view statement) {
  std::size_t at = 0;
  while (at < statement.size() && is_ascii_space(statement[at])) ++at;
  std::size_t end = at;
  while (end < statement.size() && is_ascii_word_byte(statement[end])) ++end;
  return ascii_lowered(statement.substr(at, end - at));
}

// Anything else may be a text EXPLAIN refuses, which would abort the read.
bool planned_query(std::string_view sql) { return is_one_of(first_word(sql), {"select", "with", "values", "table"}); }

// Statements that take no expression, so reach no routine: a setting shown
// or set (its value a literal or a name), the transaction's control, and a
// cursor's fetch, move or close, whose query was judged when it was
// declared. The read-only checks judge what else they do before this.
bool calls_no_routine(std::string_view first) {
  return is_one_of(first, {"show", "set", "begin", "start", "commit", "end", "rollback", "abort", "savepoint",
                           "release", "fetch", "move", "close"});
}

// The statement an EXPLAIN shows (ANALYZE runs it); none when its options
// are not the plain forms.
std::optional<std::string_view> explained_statement(std::string_view statement) {
  std::size_t at = statement.find_first_not_of(" \t\r\n");
  at += std::string_view("explain").size();
  const auto skip_space = [&] {
    while (at < statement.size() && is_ascii_space(statement[at])) ++at;
  };
  skip_space();
  if (at < statement.size() && statement[at] == '(') {
    const std::size_t close = statement.find(')', at);
    if (close == std::string_view::npos ||
        statement.substr(at + 1, close - at - 1).find_first_of("'\"(") != std::string_view::npos) {
      return std::nullopt;
    }
    at = close + 1;
  } else {
    while (true) {
      const std::string word = first_word(statement.substr(at));
      if (word != "analyze" && word != "analyse" && word != "verbose") break;
      skip_space();
      at += word.size();
      skip_space();
    }
  }
  return statement.substr(at);
}

// The calls of one statement's plan, added to `calls`; `type_code` is set
// when the database has casts, domains or type inputs of its own.
Result<void> add_statement_calls(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, std::string_view statement,
                                 PlanCalls& calls, bool& type_code, StatementPlans& plans) {
  const std::string word = first_word(statement);
  if (calls_no_routine(word)) return {};
  if (word == "explain") {
    const std::optional<std::string_view> inner = explained_statement(statement);
    if (!inner) return fail(refused(unconfirmed_calls_refusal()));
    statement = *inner;
  }
  const auto millis = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  Result<VerbosePlan> explained = plans.plan(runtime, driver, statement, millis);
  if (!explained) {
    // What the planner can't take (a cursor's FETCH, a second EXPLAIN) is
    // not known to be harmless; any other error is the statement's own.
    const AppError& error = explained.error();
    if (error.db && error.db->code == "42601") return fail(refused(unconfirmed_calls_refusal()));
    return fail(std::move(explained).error());
  }
  type_code = type_code || explained->own_type_code;
  const std::shared_ptr<const PlanWalk> walk = plans.walked(*explained);
  if (walk->far) return fail(refused(pg_far_relation_refusal(*walk->far)));
  const std::optional<PlanCalls>& found = walk->calls;
  if (!found) return fail(refused(unconfirmed_calls_refusal()));
  for (const PlanName& name : found->functions) {
    if (std::ranges::find(calls.functions, name) == calls.functions.end()) calls.functions.push_back(name);
  }
  for (const std::string& name : found->operators) {
    if (std::ranges::find(calls.operators, name) == calls.operators.end()) calls.operators.push_back(name);
  }
  for (const PlanName& name : found->types) {
    if (std::ranges::find(calls.types, name) == calls.types.end()) calls.types.push_back(name);
  }
  for (const PlanCallArguments& call : found->unqualified) {
    if (std::ranges::find(calls.unqualified, call) == calls.unqualified.end()) calls.unqualified.push_back(call);
  }
  return {};
}

// The text with NULL for each numbered parameter: EXPLAIN has no values to
// bind, and the catalog read judges every routine of a name, whatever
// overload a value's type would choose.
std::string planned_text(std::string_view sql, const StatementAnalysis* analysis = nullptr) {
  // A numbered parameter is spelt with a dollar sign.
  if (sql.find('$') == std::string_view::npos) return std::string(sql);
  const StatementAnalysis own = analysis != nullptr ? StatementAnalysis{} : analyse_statement(sql, Engine::postgres);
  const std::optional<std::vector<Placeholder>>& placeholders = (analysis != nullptr ? *analysis : own).placeholders;
  if (!placeholders) return std::string(sql);
  std::string text;
  std::size_t copied = 0;
  for (const Placeholder& placeholder : *placeholders) {
    if (!placeholder.name.starts_with('$')) continue;
    text.append(sql.substr(copied, placeholder.start - copied)).append("NULL");
    copied = placeholder.end;
  }
  return text.append(sql.substr(copied));
}

// A value bound where the plan had a NULL may lead a call to another
// routine of its name than the plan's arguments do: only a column's type
// is known then.
void forget_arguments(PlanCalls& calls) {
  for (PlanCallArguments& call : calls.unqualified) {
    if (call.arguments &&
        !std::ranges::all_of(*call.arguments, [](const PlanArgument& argument) { return !argument.columns.empty(); })) {
      call.arguments.reset();
    }
  }
}

// The calls of a plan, judged against the catalog: nothing when none may
// act outside the transaction, else the refusal.
Result<void> judge_plan_calls(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, PlanCalls& calls,
                              bool type_code, const StatementPlans& plans) {
  // Types reach code only through what the database made itself.
  if (!type_code) calls.types.clear();
  if (calls.functions.empty() && calls.operators.empty() && calls.types.empty()) return {};
  Result<std::optional<std::string>> refusal = pg_calls_refusal_for(runtime, driver, limit, calls, plans);
  if (!refusal) return fail(refused(unconfirmed_calls_refusal()));
  if (*refusal) return fail(refused(std::move(**refusal)));
  return {};
}

// The statement `text` holds, where the analysis of the text it was made
// from shows one in every reading and no ";" but those that end it: the
// text as split_sql_statements would cut it, without cutting it again.
std::optional<std::string_view> lone_statement(std::string_view text, const StatementAnalysis* analysis) {
  if (analysis == nullptr || readings_of(*analysis, Engine::postgres) == nullptr ||
      analysis->code.statement_count != 1 || analysis->text.has_inner_semicolon) {
    return std::nullopt;
  }
  const auto is_end = [](char c) { return c == ';' || is_ascii_space(c); };
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_end(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text;
}

Result<void> confirm_postgres(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, std::string_view sql,
                              StatementPlans& plans, const StatementAnalysis* analysis) {
  PlanCalls calls;
  bool type_code = false;
  const std::string text = planned_text(sql, analysis);
  const std::optional<std::string_view> lone = lone_statement(text, analysis);
  // The policy's gate planned the text as sent.
  if (text == sql && plans.holds(sql) && (lone || at_most_one_statement(sql, Engine::postgres))) {
    if (auto added = add_statement_calls(runtime, driver, limit, sql, calls, type_code, plans); !added) return added;
  } else if (lone) {
    if (auto added = add_statement_calls(runtime, driver, limit, *lone, calls, type_code, plans); !added) return added;
  } else {
    for (const std::string& statement : split_sql_statements(text, Engine::postgres)) {
      if (auto added = add_statement_calls(runtime, driver, limit, statement, calls, type_code, plans); !added)
        return added;
    }
  }
  if (text != sql) forget_arguments(calls);
  return judge_plan_calls(runtime, driver, limit, calls, type_code, plans);
}

// A statement that runs with values bound: planned generically with their
// types, each parameter kept a parameter, so the plan shows every call a
// value reaches. A call given a parameter counts as one the database's own
// routine of its name may take: the plan writes an outside value and a
// subquery's result alike ("$1").
Result<void> confirm_postgres_bound(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, std::string_view sql,
                                    std::span<const ParamValue> values) {
  const std::vector<std::string> statements = split_sql_statements(sql, Engine::postgres);
  // Values bind to one statement only.
  if (statements.size() != 1) return fail(refused(unconfirmed_calls_refusal()));
  std::string_view statement = statements.front();
  const std::string word = first_word(statement);
  if (word == "explain") {
    const std::optional<std::string_view> inner = explained_statement(statement);
    if (!inner) return fail(refused(unconfirmed_calls_refusal()));
    statement = *inner;
  } else if (!planned_query(statement)) {
    return fail(refused(unconfirmed_calls_refusal()));
  }
  if (auto walked = confirm_planning_stays_inside(runtime, driver, limit, statement); !walked) return walked;
  const auto millis = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  Result<VerbosePlan> explained = driver.verbose_bound_plan(statement, values, millis);
  if (!explained) {
    const AppError& error = explained.error();
    if (error.db && error.db->code == "42601") return fail(refused(unconfirmed_calls_refusal()));
    return fail(std::move(explained).error());
  }
  const Json plan = Json::parse(explained->json, nullptr, false);
  if (std::optional<FarRelation> far = far_scan_of(plan)) return fail(refused(pg_far_relation_refusal(*far)));
  std::optional<PlanCalls> calls = plan_calls(plan);
  if (!calls) return fail(refused(unconfirmed_calls_refusal()));
  return judge_plan_calls(runtime, driver, limit, *calls, explained->own_type_code, StatementPlans());
}

// The rows of `select` for the objects a word names (`name`, compared
// lower-cased) in the current database, in a database a word names, or in
// one of `schemas` (`schema`), followed by `tail`. The gates' reads are the
// program's own: inside the read's read-only transaction a read-only
// connection sends no guard before them.
Result<RowsPage> mariadb_named_rows(SqlSession& session, std::string_view select, std::string_view name,
                                    std::string_view schema, const std::vector<std::string>& words,
                                    const std::set<std::string>& schemas, std::string_view tail = "") {
  const auto placeholders = [](std::size_t count) {
    std::string list = "NULL";
    for (std::size_t at = 0; at < count; ++at) list += ", ?";
    return list;
  };
  const std::string sql =
      fmt::format("{} WHERE LOWER({}) IN ({}) AND ({} = DATABASE() OR LOWER({}) IN ({}) OR {} IN ({})){}", select, name,
                  placeholders(words.size()), schema, schema, placeholders(words.size()), schema,
                  placeholders(schemas.size()), tail);
  std::vector<ParamValue> params;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& word : words) params.emplace_back(std::in_place_type<std::string>, word);
  }
  for (const std::string& each : schemas) params.emplace_back(std::in_place_type<std::string>, each);
  return collect_own_results_with_params(session, sql, params);
}

// The routines any word names, with the first part of each body. A routine
// of another database is called only by a name qualified with that
// database's, which is then a word of the text too; an unqualified name is
// the current database's, or within a body the routine's own (`schemas`).
Result<std::vector<StoredRoutineText>> mariadb_routines_named(SqlSession& session,
                                                              const std::vector<std::string>& words,
                                                              const std::set<std::string>& schemas) {
  Result<RowsPage> page = mariadb_named_rows(
      session,
      "SELECT ROUTINE_SCHEMA, LOWER(ROUTINE_NAME), SQL_DATA_ACCESS, LEFT(ROUTINE_DEFINITION, " +
          std::to_string(kMaxBodyBytes + 1) + "), ROUTINE_SCHEMA = DATABASE() FROM information_schema.ROUTINES",
      "ROUTINE_NAME", "ROUTINE_SCHEMA", words, schemas);
  if (!page) return fail(std::move(page).error());
  std::vector<StoredRoutineText> routines;
  for (const std::vector<Json>& row : page->rows) {
    if (row.size() != 5) return fail(AppError::internal("unexpected routine row"));
    StoredRoutineText routine{cell_text(row[0]), cell_text(row[1]), cell_text(row[2]), std::nullopt, false,
                              cell_true(row[4])};
    if (row[3].is_string()) {
      routine.body = row[3].get<std::string>();
      routine.body_cut = routine.body->size() > kMaxBodyBytes;
    }
    routines.push_back(std::move(routine));
  }
  return routines;
}

std::vector<std::string> routine_words(std::string_view sql, const TextFacts* facts = nullptr) {
  std::set<std::string> distinct;
  for (const std::string& word : routine_name_words(sql, facts)) {
    if (word.size() <= 64) distinct.insert(word);
  }
  return {distinct.begin(), distinct.end()};
}

AppError too_many_words() {
  return refused(
      "This statement has more than 2000 distinct words, too many to check against the stored "
      "routines it might call, so it isn't run as a read; send a shorter statement.");
}

struct NamedView {
  std::string schema;
  std::string name;
  std::optional<std::string> definition;  // none where this login can't read it
};

// The views of any schema the words name: a view of that name in another
// database is read only through a name qualified with it, which is a word too.
Result<std::vector<NamedView>> mariadb_views_named(SqlSession& session, const std::vector<std::string>& words) {
  std::string list;
  for (std::size_t at = 0; at < words.size(); ++at) list += at == 0 ? "?" : ", ?";
  const std::string sql =
      "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE LOWER(TABLE_NAME) IN (" +
      list + ")";
  std::vector<ParamValue> params;
  for (const std::string& word : words) params.emplace_back(std::in_place_type<std::string>, word);
  Result<RowsPage> page = collect_own_results_with_params(session, sql, params);
  if (!page) return fail(std::move(page).error());
  std::vector<NamedView> views;
  for (const std::vector<Json>& row : page->rows) {
    if (row.size() != 3) return fail(AppError::internal("unexpected view row"));
    std::string definition = cell_text(row[2]);
    views.push_back({cell_text(row[0]), cell_text(row[1]),
                     definition.empty() ? std::nullopt : std::optional<std::string>(std::move(definition))});
  }
  return views;
}

// What the views lead to: the words to look up, or the gate's own refusal,
// kept apart from the server's errors, which only mean the calls can't be confirmed.
struct WordsThroughViews {
  std::vector<std::string> words;
  std::optional<AppError> refusal;
  std::vector<NamedView> views;
};

AppError hidden_view_refusal(const NamedView& view) {
  return refused("This statement reads the view " + view.schema + "." + view.name +
                 ", whose definition this login can't read, so the routines it calls can't be checked "
                 "and it isn't run as a read; run it on a writable connection, or ask for SHOW VIEW on "
                 "the view for this login.");
}

// The words with those of every view they name, views of views followed: a
// view's definition may call routines the statement's own words don't show.
Result<WordsThroughViews> words_through_views(SqlSession& session, std::vector<std::string> words,
                                              std::vector<std::string> fresh) {
  std::set<std::string> all(words.begin(), words.end());
  all.insert(fresh.begin(), fresh.end());
  std::set<std::string> seen_views;
  WordsThroughViews reached;
  while (!fresh.empty()) {
    Result<std::vector<NamedView>> views = mariadb_views_named(session, fresh);
    if (!views) return fail(std::move(views).error());
    fresh.clear();
    for (const NamedView& view : *views) {
      if (!seen_views.insert(view.schema + "." + view.name).second) continue;
      if (!view.definition) return WordsThroughViews{{}, hidden_view_refusal(view), {}};
      for (std::string& word : routine_words(*view.definition)) {
        if (all.insert(word).second) fresh.push_back(std::move(word));
      }
      reached.views.push_back(view);
    }
    if (all.size() > kMaxRoutineWords) return WordsThroughViews{{}, too_many_words(), {}};
  }
  reached.words.assign(all.begin(), all.end());
  return reached;
}

// What the gate read of a MariaDB statement: the views and routines its
// words reach, bodies followed; or its own refusal.
struct MariaReach {
  std::vector<NamedView> views;
  std::vector<StoredRoutineText> routines;
  std::optional<AppError> refusal;
  // Every word reached (the statement's, its views' and the bodies'), and
  // the schemas of the routines, where a body's unqualified names live.
  std::vector<std::string> words;
  std::set<std::string> schemas;
};

// The views and routines the words reach, and those that the views' and
// the bodies' own words reach in turn, until nothing new is named.
Result<MariaReach> mariadb_reach(SqlSession& session, const std::vector<std::string>& words) {
  MariaReach reach;
  std::vector<std::string> known;
  std::vector<std::string> fresh = words;
  std::set<std::string> schemas;
  for (int round = 0;; ++round) {
    if (round == kMaxRoutineRounds) {
      reach.refusal = refused(
          "This statement reaches stored routines through more than 8 levels of calls, too many to check, so it "
          "isn't run as a read; run it on a writable connection.");
      return reach;
    }
    Result<WordsThroughViews> reached = words_through_views(session, known, std::move(fresh));
    if (!reached) return fail(std::move(reached).error());
    if (reached->refusal) {
      reach.refusal = std::move(reached->refusal);
      return reach;
    }
    for (NamedView& view : reached->views) reach.views.push_back(std::move(view));
    known = std::move(reached->words);
    Result<std::vector<StoredRoutineText>> routines = mariadb_routines_named(session, known, schemas);
    if (!routines) return fail(std::move(routines).error());
    reach.routines = std::move(*routines);
    // A body's words may name further routines and views, its unqualified
    // names in its own database.
    std::set<std::string> seen(known.begin(), known.end());
    fresh.clear();
    bool new_schema = false;
    for (const StoredRoutineText& routine : reach.routines) {
      new_schema = schemas.insert(routine.schema).second || new_schema;
      if (!routine.body) continue;
      for (std::string& word : routine_words(*routine.body)) {
        if (seen.insert(word).second) fresh.push_back(std::move(word));
      }
    }
    if (seen.size() > kMaxRoutineWords) {
      reach.refusal = too_many_words();
      return reach;
    }
    if (fresh.empty() && !new_schema) {
      reach.words = std::move(known);
      reach.schemas = std::move(schemas);
      return reach;
    }
  }
}

// A table the words name: in the current database, in a database a word
// names, or in one of `schemas`; the current database's first.
struct NamedTable {
  FarRelation relation;  // kind: the engine
  std::string type;      // TABLE_TYPE
  bool triggered = false;
};

// Only the columns the server reads from a table's definition are asked:
// the others open the table, and a FEDERATED one then asks its server.
Result<std::vector<NamedTable>> mariadb_tables_named(SqlSession& session, const std::vector<std::string>& words,
                                                     const std::set<std::string>& schemas) {
  Result<RowsPage> page = mariadb_named_rows(
      session,
      "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, COALESCE(t.ENGINE, ''), EXISTS (SELECT 1 FROM "
      "information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = "
      "t.TABLE_NAME) FROM information_schema.TABLES t",
      "t.TABLE_NAME", "t.TABLE_SCHEMA", words, schemas,
      " ORDER BY t.TABLE_SCHEMA = DATABASE() DESC, t.TABLE_SCHEMA, t.TABLE_NAME");
  if (!page) return fail(std::move(page).error());
  std::vector<NamedTable> tables;
  for (const std::vector<Json>& row : page->rows) {
    if (row.size() != 5) return fail(AppError::internal("unexpected table row"));
    tables.push_back(NamedTable{FarRelation{cell_text(row[0]), cell_text(row[1]), cell_text(row[3]), ""},
                                cell_text(row[2]), cell_true(row[4])});
  }
  return tables;
}

// The first table whose reads may leave the session, refused.
std::optional<std::string> mariadb_far_table(const std::vector<NamedTable>& tables) {
  for (const NamedTable& table : tables) {
    if (mariadb_reads_stay_local(table.type, table.relation.kind)) continue;
    const bool type_known = table.type != "VIEW" && mariadb_reads_stay_local(table.type, "InnoDB");
    if (type_known) return mariadb_far_table_refusal(table.relation, true);
    FarRelation shown = table.relation;
    shown.kind = table.type;
    return mariadb_far_table_refusal(shown, false);
  }
  return std::nullopt;
}

// The first refusal of what the statement reaches: a call of the statement,
// of a view or of a body that no allowed built-in or readable routine
// explains; a routine's declaration; a routine's body.
std::optional<std::string> mariadb_reach_refusal(const std::vector<MariaCall>& statement_calls,
                                                 const MariaReach& reach) {
  const auto calls_refusal = [&](const std::vector<MariaCall>& calls, std::string_view schema,
                                 const std::string& lead) -> std::optional<std::string> {
    for (const MariaCall& call : calls) {
      CallVerdict verdict = resolve_mariadb_call(call, schema, reach.routines, lead);
      if (verdict.refusal) return std::move(verdict.refusal);
    }
    return std::nullopt;
  };
  if (auto refusal = calls_refusal(statement_calls, "", std::string(kStatementCalls))) return refusal;
  for (const NamedView& view : reach.views) {
    const std::string lead = "This statement reads the view " + view.schema + "." + view.name + ", which calls ";
    if (auto refusal = calls_refusal(mariadb_calls(*view.definition), view.schema, lead)) return refusal;
  }
  for (const StoredRoutineText& routine : reach.routines) {
    const StoredRoutineFacts declared{routine.schema, routine.name, routine.data_access, routine.body.has_value()};
    if (std::optional<std::string> refusal = stored_routine_refusal(declared)) return refusal;
    BodyVerdict body = judge_routine_body(routine);
    if (body.refusal) return std::move(body.refusal);
    const std::string lead = "This statement calls " + routine.schema + "." + routine.name + "(), whose body calls ";
    if (auto refusal = calls_refusal(body.calls, routine.schema, lead)) return refusal;
  }
  return std::nullopt;
}

// A call of a built-in that acts beyond the read, seen in the text alone.
std::optional<std::string> mariadb_text_refusal(const std::vector<MariaCall>& calls) {
  for (const MariaCall& call : calls) {
    if (call.schema.empty() && mariadb_built_in_refused(call.name)) return unlisted_call_refusal(call);
  }
  return std::nullopt;
}

// The calls of the text, from the readings of its analysis where one for
// MariaDB is given.
std::vector<MariaCall> mariadb_calls_of(std::string_view sql, const StatementAnalysis* analysis) {
  const std::vector<CodeReading>* readings = analysis != nullptr ? readings_of(*analysis, Engine::mysql) : nullptr;
  return readings != nullptr ? mariadb_calls(*readings) : mariadb_calls(sql);
}

const TextFacts* mariadb_text_facts(const StatementAnalysis* analysis) {
  return analysis != nullptr && readings_of(*analysis, Engine::mysql) != nullptr ? &analysis->text : nullptr;
}

// What the words reach is read on the read's own session where the call
// has one, inside its transaction, so the call is that one transaction and
// a routine or view changed since the last call is read as it is now.
Result<void> confirm_mariadb(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit, std::string_view sql,
                             const StatementAnalysis* analysis, SqlSession* read_session) {
  const std::vector<std::string> words = routine_words(sql, mariadb_text_facts(analysis));
  if (words.empty()) return {};
  if (words.size() > kMaxRoutineWords) return fail(too_many_words());
  const std::vector<MariaCall> calls = mariadb_calls_of(sql, analysis);
  if (std::optional<std::string> refusal = mariadb_text_refusal(calls)) return fail(refused(std::move(*refusal)));
  const auto reach_on = [&](SqlSession& session) -> Result<MariaReach> {
    Result<MariaReach> reached = mariadb_reach(session, words);
    if (!reached || reached->refusal) return reached;
    Result<std::vector<NamedTable>> tables = mariadb_tables_named(session, reached->words, reached->schemas);
    if (!tables) return fail(std::move(tables).error());
    if (std::optional<std::string> far = mariadb_far_table(*tables)) reached->refusal = refused(std::move(*far));
    return reached;
  };
  Result<MariaReach> reach = read_session != nullptr ? reach_on(*read_session)
                                                     : run_read_only(runtime, driver, Engine::mysql, limit, reach_on);
  if (!reach) return fail(refused(unconfirmed_calls_refusal()));
  if (reach->refusal) return fail(std::move(*reach->refusal));
  if (std::optional<std::string> refusal = mariadb_reach_refusal(calls, *reach))
    return fail(refused(std::move(*refusal)));
  return {};
}

// A step of the plan that writes or locks rows.
bool plan_changes_rows(const Json& node) {
  if (!node.is_object()) return true;
  if (const auto type = node.find("Node Type"); type != node.end()) {
    if (!type->is_string() || is_one_of(type->get<std::string>(), {"ModifyTable", "LockRows"})) return true;
  }
  const auto children = node.find("Plans");
  if (children == node.end()) return false;
  if (!children->is_array()) return true;
  return std::ranges::any_of(*children, plan_changes_rows);
}

bool stops_without_effect(const RoutineFacts& routine) {
  return routine.volatility != 'v' && !built_in_outside_effect(routine.name);
}

// The plan of a read as it runs: with the values' types where it binds
// some, else with NULL for each parameter; behind `guard` when given.
Result<VerbosePlan> plan_resolving(SqlDriver& driver, std::string_view sql, std::span<const ParamValue> values,
                                   const NameResolution& names, std::chrono::milliseconds limit,
                                   std::string_view guard = {}) {
  if (!values.empty()) return driver.verbose_bound_plan(sql, values, limit, &names, guard);
  Result<std::string> json = driver.verbose_plan_resolving(planned_text(sql), limit, names, guard);
  if (!json) return fail(std::move(json).error());
  return VerbosePlan{std::move(*json), true};
}

// The plan behind planning_guard_sql's guard, in one round trip; where the
// guard fails, the judgement on the catalog as it is now, then the plan.
Result<VerbosePlan> walked_plan(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                                std::span<const ParamValue> values, const NameResolution& names, TimeLimit limit) {
  Result<std::optional<std::string>> walk = planning_guard_sql(runtime, driver, limit, sql);
  if (!walk) return fail(std::move(walk).error());
  const auto millis = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  Result<VerbosePlan> explained = plan_resolving(driver, sql, values, names, millis, walk->value_or(""));
  if (explained || !is_plan_guard_failed(explained.error())) return explained;
  if (Result<void> inside = confirm_planning_stays_inside(runtime, driver, limit, sql); !inside) {
    return fail(std::move(inside).error());
  }
  return plan_resolving(driver, sql, values, names, millis);
}

bool postgres_plain_read(TaskRuntime& runtime, SqlDriver& driver, std::string_view sql,
                         std::span<const ParamValue> values, const std::optional<NameResolution>& names,
                         TimeLimit limit) {
  // A pooled session's own path may lead a name to another routine or view.
  if (!names) return false;
  Result<VerbosePlan> explained = walked_plan(runtime, driver, sql, values, *names, limit);
  if (!explained) return false;
  const Json plan = Json::parse(explained->json, nullptr, false);
  if (!plan.is_array() || plan.size() != 1 || !plan[0].is_object()) return false;
  const auto root = plan[0].find("Plan");
  if (root == plan[0].end() || plan_changes_rows(*root) || far_scan_of(*root)) return false;
  std::optional<PlanCalls> calls = plan_calls(plan);
  if (!calls) return false;
  if (values.empty() && planned_text(sql) != sql) forget_arguments(*calls);
  if (calls->functions.empty() && calls->operators.empty() && calls->types.empty()) return true;
  Result<RoutineAttribution> attribution =
      run_read_only(runtime, driver, Engine::postgres, limit,
                    [&](SqlSession& session) { return pg_routine_attribution(session, *calls); });
  return attribution && attribution->undescribed.empty() &&
         std::ranges::all_of(attribution->routines, stops_without_effect);
}

// Whether the words may name a stored routine (of any schema, as `routines`
// lists them), a loadable function or a view. The server does not hold a
// routine to its declared data access: one declared READS SQL DATA may
// write, so none counts as a read, and no body is guessed at. A login that
// may not read mysql.func confirms nothing.
Result<bool> mariadb_names_routine_or_view(SqlSession& session, const std::vector<std::string>& words,
                                           std::string_view routines) {
  std::string list;
  for (std::size_t at = 0; at < words.size(); ++at) list += at == 0 ? "?" : ", ?";
  const std::string sql = "SELECT (SELECT COUNT(*) FROM " + std::string(routines) + " IN (" + list +
                          ")) + (SELECT COUNT(*) FROM mysql.func WHERE LOWER(name) IN (" + list +
                          ")) + (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_TYPE = 'VIEW' AND "
                          "LOWER(TABLE_NAME) IN (" +
                          list + "))";
  std::vector<ParamValue> params;
  for (int pass = 0; pass < 3; ++pass) {
    for (const std::string& word : words) params.emplace_back(std::in_place_type<std::string>, word);
  }
  Result<RowsPage> page = collect_own_results_with_params(session, sql, params);
  if (!page) return fail(std::move(page).error());
  if (page->rows.size() != 1 || page->rows.front().size() != 1) return fail(AppError::internal("unexpected count"));
  const Json& count = page->rows.front().front();
  return !(count.is_number() ? count.get<double>() == 0 : cell_text(count) == "0");
}

bool mariadb_plain_read(TaskRuntime& runtime, SqlDriver& driver, const StatementAnalysis& analysis,
                        std::string_view sql, TimeLimit limit) {
  const std::vector<std::string> words = routine_words(sql, mariadb_text_facts(&analysis));
  if (words.empty()) return true;
  if (words.size() > kMaxRoutineWords) return false;
  // A call of a built-in off the list may act, and stopping it part-way would
  // leave it half done.
  for (const MariaCall& call : mariadb_calls_of(sql, &analysis)) {
    if (!call.schema.empty() || !mariadb_built_in_allowed(call.name)) return false;
  }
  const auto named_on = [&](SqlSession& session) -> Result<bool> {
    // mysql.proc answers in about a fifth of the server's time for information_schema.ROUTINES, which is
    // left for a login that may not read it.
    if (Result<bool> quick = mariadb_names_routine_or_view(session, words, "mysql.proc WHERE LOWER(name)")) {
      return quick;
    }
    return mariadb_names_routine_or_view(session, words, "information_schema.ROUTINES WHERE LOWER(ROUTINE_NAME)");
  };
  // The stop at the cap ends the statement from another connection: this one, once idle again, saves it a connect.
  Result<bool> named =
      run_read_only(runtime, driver, Engine::mysql, limit, std::stop_token(), named_on, RollbackOn::before_answer);
  return named && !*named;
}

}  // namespace

std::vector<std::string> operator_symbols(std::string_view sql) {
  std::set<std::string> distinct;
  std::size_t at = 0;
  while ((at = sql.find_first_of(plan_expression::kOperatorChars, at)) != std::string_view::npos) {
    const std::size_t end = std::min(sql.find_first_not_of(plan_expression::kOperatorChars, at), sql.size());
    // The lexer may cut a run into several operators: every part of a
    // short one counts.
    const std::string_view run = sql.substr(at, end - at);
    if (run.size() <= 16) {
      for (std::size_t from = 0; from < run.size(); ++from) {
        for (std::size_t length = 1; from + length <= run.size(); ++length) distinct.emplace(run.substr(from, length));
      }
    } else if (run.size() <= 63) {
      distinct.emplace(run);
    }
    at = end;
  }
  return {distinct.begin(), distinct.end()};
}

std::vector<std::string> routine_name_words(std::string_view sql, const TextFacts* facts) {
  std::vector<std::string> words = facts != nullptr ? facts->words : text_facts_of(sql).words;
  if (sql.find('$') == std::string_view::npos) return words;
  const std::string lowered = unicode_lower(sql);
  for (const std::string_view word : alphanumeric_runs(lowered, "$")) {
    if (word.find('$') != std::string_view::npos) words.emplace_back(word);
  }
  return words;
}

bool is_plain_name(std::string_view name) {
  // The walk's SQL holds the same pattern.
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.empty() || !(lower(name.front()) || name.front() == '_')) return false;
  return std::ranges::all_of(name, [&](char c) { return lower(c) || is_ascii_digit(c) || c == '_' || c == '$'; });
}

bool names_escaped_name(std::string_view sql) { return ascii_lowered(sql).find("u&\"") != std::string::npos; }

bool plain_read_text(const StatementAnalysis& analysis, std::string_view sql) {
  const CodeFacts& code = analysis.code;
  if (code.statement_count != 1 || code.statement_class != StatementClass::read || !code.only_shows_or_selects ||
      code.runs_unprepared || code.transaction_keyword || code.transaction_effect != TransactionEffect::none) {
    return false;
  }
  if (refused_constructs(analysis) || read_only_escape(analysis)) return false;
  if (analysis.text.contains_any({"for", "lock", "into", "nextval", "setval", "lastval"})) return false;
  // MariaDB assigns user variables inside a SELECT.
  return analysis.engine != Engine::mysql || sql.find(":=") == std::string_view::npos;
}

bool is_confirmed_plain_read(TaskRuntime& runtime, SqlDriver& driver, const StatementAnalysis& analysis,
                             std::string_view sql, std::span<const ParamValue> values,
                             const std::optional<NameResolution>& names, TimeLimit limit) {
  if (!plain_read_text(analysis, sql)) return false;
  switch (analysis.engine) {
    case Engine::postgres: return postgres_plain_read(runtime, driver, sql, values, names, limit);
    case Engine::mysql: return mariadb_plain_read(runtime, driver, analysis, sql, limit);
    // SQLite's own word on the prepared statement decides, in its client (SqliteStatementClient::may_stop_reading).
    case Engine::sqlite: return true;
    case Engine::mssql:
    case Engine::redis: break;
  }
  return false;
}

// Whether the text can name no routine or view: no quoted name, no
// operator, and every word a number or a word PostgreSQL reserves, which no
// unquoted name can be.
bool names_nothing(std::string_view sql, const std::vector<std::string>& words) {
  if (sql.find('"') != std::string_view::npos) return false;
  if (sql.find_first_of(plan_expression::kOperatorChars) != std::string_view::npos) return false;
  return std::ranges::all_of(words, [](const std::string& word) {
    return std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }) ||
           is_one_of(word, {"select", "from",  "where", "and",    "or",    "not",   "null",     "true", "false",
                            "as",     "order", "limit", "offset", "union", "all",   "distinct", "case", "when",
                            "then",   "else",  "end",   "in",     "with",  "table", "analyze"});
  });
}

Result<void> confirm_planning_stays_inside(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                           std::string_view sql, SqlSession* session) {
  // A name spelt with Unicode escapes matches none of the catalog's as written.
  if (names_escaped_name(sql)) return fail(refused(std::string(kEscapedNameRefusal)));
  const std::vector<std::string> words = routine_words(sql);
  if (names_nothing(sql, words)) return {};
  if (words.size() > kMaxRoutineWords) return fail(too_many_words());
  const std::vector<std::string> symbols = operator_symbols(sql);
  if (symbols.size() > kMaxRoutineWords) return fail(too_many_words());
  // Judged against the model of the catalog kept for the connection: the
  // server is asked only whether that catalog is still current.
  Result<std::shared_ptr<const PlanningModel>> model = current_planning_model(runtime, driver, limit, session);
  // A read that ran out of its time says so (a lock held on a table it
  // describes waits it out), as the statement itself would have.
  if (!model && model.error().kind == ErrorKind::timeout) return fail(std::move(model).error());
  if (!model) return fail(refused(unconfirmed_calls_refusal()));
  const PlanningReach reach = planning_reach(**model, sql, words, symbols);
  if (!reach.relations.empty()) return fail(refused(pg_far_relation_refusal(reach.relations.front())));
  if (std::optional<std::string> refusal = planning_refusal(reach.routines)) return fail(refused(std::move(*refusal)));
  return {};
}

namespace {

// Whether what planning reaches may be planned along with the begin, as
// the hidden-column catalog judges a database's code: nothing, or only
// routines of listed extensions that the walk would pass, in a database
// whose coercions run no code of its own unseen.

bool plans_with_begin(const PlanningModel& model, const PlanningReach& reach) {
  if (!reach.relations.empty()) return false;
  if (reach.routines.empty()) return true;
  if (planning_type_code(model)) return false;
  const bool listed_only = std::ranges::all_of(reach.routines, [](const PlannedRoutine& routine) {
    return !routine.facts.extension.empty() &&
           extension_routine_allowed(routine.facts.extension, routine.facts.signature);
  });
  return listed_only && !planning_refusal(reach.routines);
}

// The model by which planning `sql` may go along with the begin (read first
// where none is kept yet); a null one where planning may reach code of the
// database's own other than listed extension routines; none where the text
// names nothing.
Result<std::optional<std::shared_ptr<const PlanningModel>>> model_planning_along(TaskRuntime& runtime,
                                                                                 SqlDriver& driver, TimeLimit limit,
                                                                                 std::string_view sql) {
  using Along = std::optional<std::shared_ptr<const PlanningModel>>;
  if (names_escaped_name(sql)) return fail(refused(std::string(kEscapedNameRefusal)));
  const std::vector<std::string> words = routine_words(sql);
  if (names_nothing(sql, words)) return Along();
  if (words.size() > kMaxRoutineWords) return fail(too_many_words());
  const std::vector<std::string> symbols = operator_symbols(sql);
  if (symbols.size() > kMaxRoutineWords) return fail(too_many_words());
  std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  if (!kept) {
    Result<std::shared_ptr<const PlanningModel>> model = current_planning_model(runtime, driver, limit);
    if (!model && model.error().kind == ErrorKind::timeout) return fail(std::move(model).error());
    if (!model) return fail(refused(unconfirmed_calls_refusal()));
    kept = std::move(*model);
  }
  // Texts that differ only in their numbers (a keyed read's key) reach the same: walked once per model.
  const std::optional<std::string> key = planning_walk_key(*kept, sql);
  std::shared_ptr<const void> judged = key ? kept_judgement(*kept, *key) : nullptr;
  if (!judged) {
    judged = std::make_shared<const bool>(plans_with_begin(*kept, planning_reach(*kept, sql, words, symbols)));
    if (key) keep_judgement(*kept, *key, judged);
  }
  if (!*std::static_pointer_cast<const bool>(judged)) return Along(std::shared_ptr<const PlanningModel>());
  return Along(std::move(kept));
}

// Fails where the text is to be judged whole on the catalog as it is now
// before any plan.
constexpr std::string_view kFailingGuardSql = "SELECT txid_current_snapshot()::text::int = 0";

}  // namespace

// The kept model judges the text, and the guard is the fingerprint's test
// of that model, or one that fails.
Result<std::optional<std::string>> planning_guard_sql(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                      std::string_view sql) {
  Result<std::optional<std::shared_ptr<const PlanningModel>>> along = model_planning_along(runtime, driver, limit, sql);
  if (!along) return fail(std::move(along).error());
  if (!*along) return std::optional<std::string>();
  if (!**along) return std::optional<std::string>(kFailingGuardSql);
  return std::optional<std::string>(kept_model_guard_sql(***along));
}

Result<std::optional<KeptModelGuard>> planning_begin_guard(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                           std::string_view sql) {
  Result<std::optional<std::shared_ptr<const PlanningModel>>> along = model_planning_along(runtime, driver, limit, sql);
  if (!along) return fail(std::move(along).error());
  if (!*along) return std::optional<KeptModelGuard>();
  if (!**along) return std::optional<KeptModelGuard>(KeptModelGuard{{std::string(kFailingGuardSql), {}}, false});
  return std::optional<KeptModelGuard>(kept_model_guard(***along));
}

namespace {

Json attribution_input(const PlanCalls& calls) {
  return Json{{"functions", plan_names_json(calls.functions)},
              {"operators", calls.operators},
              {"types", plan_names_json(calls.types)},
              {"columns", argument_columns_json(calls.unqualified)}};
}

using AttributionRows = std::vector<std::vector<Json>>;

// The catalog's rows for an input: they depend on nothing else.
Result<AttributionRows> attribution_rows(SqlSession& session, const std::string& input) {
  // The planner's estimates of this read are far above its cost; compiling
  // it would take longer than running it. Kept by a name of the connection,
  // it is parsed once there, and the server plans it once for any input
  // after its first few runs (the plan doesn't depend on the input).
  // Both the program's own: a read whose kept name the server dropped
  // begins again only where nothing else ran.
  if (auto jit = collect_own_results_with_params(session, "SET LOCAL jit = off", {}); !jit) {
    return fail(std::move(jit).error());
  }
  Result<RowsPage> page =
      collect_own_results_with_params(session, attribution_sql(), {ParamValue(std::in_place_type<std::string>, input)});
  if (!page) return fail(std::move(page).error());
  return std::move(page->rows);
}

// What the catalog's rows for an input say, read from them once.
struct AttributionFacts {
  std::vector<std::string> undescribed;
  CallEvidence evidence;
  // Each routine with what may show its call is another's: a conversion's
  // name or its parameters' text.
  std::vector<std::pair<RoutineFacts, std::string>> found;
  // routine_outside_refusal of each of `found`: it depends on the routine alone.
  std::vector<std::optional<std::string>> verdicts;
};

Result<AttributionFacts> attribution_facts(const AttributionRows& rows) {
  AttributionFacts facts;
  for (const std::vector<Json>& row : rows) {
    if (row.size() != 12) return fail(AppError::internal("unexpected catalog row"));
    const std::string kind = cell_text(row[0]);
    const std::string schema = cell_text(row[1]);
    const std::string name = cell_text(row[2]);
    if (kind == "function") {
      facts.undescribed.push_back((schema.empty() ? name : schema + "." + name) + "()");
    } else if (kind == "operator") {
      facts.undescribed.push_back("the operator " + name);
    } else if (kind == "column") {
      facts.evidence.column_types[PlanColumn{schema, name, cell_text(row[3])}].insert(cell_text(row[8]));
    } else if (kind == "implicit cast") {
      facts.evidence.implicit_casts.insert(name + ">" + cell_text(row[8]));
    } else {
      const std::string volatility = cell_text(row[4]);
      facts.found.emplace_back(RoutineFacts{schema, name, cell_text(row[3]), volatility.empty() ? 'v' : volatility[0],
                                            cell_true(row[5]), cell_text(row[6]), cell_true(row[7]), cell_text(row[9]),
                                            cell_text(row[10]), built_ins_run(row[11])},
                               cell_text(row[8]));
    }
  }
  facts.verdicts.reserve(facts.found.size());
  for (const auto& [routine, detail] : facts.found) facts.verdicts.push_back(routine_outside_refusal(routine));
  return facts;
}

// Whether the calls reach the facts' routine `index`: the arguments each
// call is given (not in the input) tell a built-in's call from a routine of
// the database's own.
bool calls_reach(const AttributionFacts& facts, std::size_t index, const PlanCalls& calls) {
  constexpr std::string_view kConversion = "conversion:";
  const auto& [routine, detail] = facts.found[index];
  if (detail.starts_with(kConversion)) {
    return !converts_built_in_values_only(std::string_view(detail).substr(kConversion.size()), calls, facts.evidence);
  }
  return detail.empty() || !only_another_routine_called(routine, detail, facts.found, calls, facts.evidence);
}

// What the facts say of the calls.
RoutineAttribution attribution_of(const AttributionFacts& facts, const PlanCalls& calls) {
  RoutineAttribution attribution;
  attribution.undescribed = facts.undescribed;
  for (std::size_t index = 0; index < facts.found.size(); ++index) {
    if (calls_reach(facts, index, calls)) attribution.routines.push_back(facts.found[index].first);
  }
  return attribution;
}

// The refusal of the facts' first undescribed call or first routine the
// calls reach that may act outside the transaction, by the kept verdicts.
std::optional<std::string> calls_refusal(const AttributionFacts& facts, const PlanCalls& calls) {
  if (!facts.undescribed.empty()) return undescribed_call_refusal(facts.undescribed.front());
  for (std::size_t index = 0; index < facts.found.size(); ++index) {
    if (facts.verdicts[index] && calls_reach(facts, index, calls)) return facts.verdicts[index];
  }
  return std::nullopt;
}

// What the catalog's rows say, kept with the connection's planning model by
// the catalog's version and the input: the same calls on the same catalog
// are read from the server, and their rows read, once. The rows depend only
// on the input and on catalogs the fingerprint covers; without columns, on
// the routine code's alone, so they are kept with it and outlast a change
// to the relations. A catalog changed since the model was read has a
// version of its own, so no model is read for it here: the planning walk
// reads one where it needs it.
Result<std::shared_ptr<const AttributionFacts>> kept_attribution_facts(SqlDriver& driver, SqlSession& session,
                                                                       const PlanCalls& calls) {
  std::shared_ptr<const PlanningModel> kept = kept_planning_model(driver);
  if (!kept) {
    Result<std::shared_ptr<const PlanningModel>> model = planning_model_on(session, nullptr);
    if (!model) return fail(std::move(model).error());
    driver.kept_knowledge().put(*model);
    kept = std::move(*model);
  }
  Result<std::string> version = catalog_version_on(session, *kept);
  if (!version) return fail(std::move(version).error());
  const Json asked = attribution_input(calls);
  // Without columns the rows are of the routine code's catalogs alone.
  const bool code_only = asked.at("columns").empty();
  const std::string input = asked.dump();
  std::string key = input + "\n" + *version;
  std::shared_ptr<const void> judged = kept_judgement(*kept, key);
  CodeJudged by_code;
  if (!judged && code_only) {
    Result<CodeJudged> kept_by_code = kept_code_judgement(session, *kept, *version, input);
    if (!kept_by_code) return fail(std::move(kept_by_code).error());
    by_code = std::move(*kept_by_code);
    judged = by_code.judgement;
    // By this version too: the next call asks the sums no more.
    if (judged) keep_judgement(*kept, key, judged);
  }
  if (judged) return std::static_pointer_cast<const AttributionFacts>(judged);
  Result<AttributionRows> rows = attribution_rows(session, input);
  if (!rows) return fail(std::move(rows).error());
  Result<AttributionFacts> facts = attribution_facts(*rows);
  if (!facts) return fail(std::move(facts).error());
  auto shared = std::make_shared<const AttributionFacts>(std::move(*facts));
  if (by_code.current) keep_code_judgement(*kept, input, shared);
  keep_judgement(*kept, std::move(key), shared);
  return shared;
}

// kept_attribution_facts on the read's session `plans` knows, or on a
// read-only session of its own under `limit`.
Result<std::shared_ptr<const AttributionFacts>> kept_attribution_facts_for(TaskRuntime& runtime, SqlDriver& driver,
                                                                           TimeLimit limit, const PlanCalls& calls,
                                                                           const StatementPlans& plans) {
  if (SqlSession* session = plans.read_session()) return kept_attribution_facts(driver, *session, calls);
  return run_read_only(runtime, driver, Engine::postgres, limit,
                       [&](SqlSession& session) { return kept_attribution_facts(driver, session, calls); });
}

}  // namespace

Result<RoutineAttribution> pg_routine_attribution(SqlSession& session, const PlanCalls& calls) {
  Result<AttributionRows> rows = attribution_rows(session, attribution_input(calls).dump());
  if (!rows) return fail(std::move(rows).error());
  Result<AttributionFacts> facts = attribution_facts(*rows);
  if (!facts) return fail(std::move(facts).error());
  return attribution_of(*facts, calls);
}

Result<RoutineAttribution> pg_routine_attribution_for(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                      const PlanCalls& calls, const StatementPlans& plans) {
  Result<std::shared_ptr<const AttributionFacts>> facts =
      kept_attribution_facts_for(runtime, driver, limit, calls, plans);
  if (!facts) return fail(std::move(facts).error());
  return attribution_of(**facts, calls);
}

Result<std::optional<std::string>> pg_calls_refusal_for(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                        const PlanCalls& calls, const StatementPlans& plans) {
  Result<std::shared_ptr<const AttributionFacts>> facts =
      kept_attribution_facts_for(runtime, driver, limit, calls, plans);
  if (!facts) return fail(std::move(facts).error());
  return calls_refusal(**facts, calls);
}

Result<MariaRelations> mariadb_relations_reached(TaskRuntime& runtime, SqlDriver& driver, TimeLimit limit,
                                                 std::string_view sql, SqlSession* read_session,
                                                 const StatementAnalysis* analysis) {
  const std::vector<std::string> words = routine_words(sql, mariadb_text_facts(analysis));
  if (words.empty()) return MariaRelations{};
  if (words.size() > kMaxRoutineWords) return MariaRelations{too_many_words().message, {}};
  const auto reached_on = [&](SqlSession& session) -> Result<MariaRelations> {
    Result<WordsThroughViews> reached = words_through_views(session, {}, words);
    if (!reached) return fail(std::move(reached).error());
    if (reached->refusal) return MariaRelations{reached->refusal->message, {}};
    Result<std::vector<NamedTable>> tables = mariadb_tables_named(session, reached->words, {});
    if (!tables) return fail(std::move(tables).error());
    MariaRelations relations{mariadb_far_table(*tables), {}};
    for (const NamedTable& table : *tables) {
      if (table.triggered) relations.triggered.push_back(table.relation.name);
    }
    return relations;
  };
  if (read_session != nullptr) return reached_on(*read_session);
  return run_read_only(runtime, driver, Engine::mysql, limit, reached_on);
}

bool planned_as_sent(std::string_view sql) {
  // A text that starts with a query's word holds a statement.
  return planned_query(sql) && planned_text(sql) == sql && at_most_one_statement(sql, Engine::postgres);
}

Result<void> confirm_read_stays_inside(TaskRuntime& runtime, SqlDriver& driver, Engine engine, TimeLimit limit,
                                       std::string_view sql, std::span<const ParamValue> values, StatementPlans* plans,
                                       const StatementAnalysis* analysis) {
  // An analysis made for another engine, or by hand, is not this text's.
  if (analysis != nullptr && readings_of(*analysis, engine) == nullptr) analysis = nullptr;
  StatementPlans own;
  switch (engine) {
    case Engine::postgres:
      if (!values.empty()) return confirm_postgres_bound(runtime, driver, limit, sql, values);
      return confirm_postgres(runtime, driver, limit, sql, plans != nullptr ? *plans : own, analysis);
    case Engine::mysql:
      return confirm_mariadb(runtime, driver, limit, sql, analysis, plans != nullptr ? plans->read_session() : nullptr);
    case Engine::sqlite:  // only the program's own functions exist
    case Engine::mssql:
    case Engine::redis: break;
  }
  return {};
}

}  // namespace pelmar
