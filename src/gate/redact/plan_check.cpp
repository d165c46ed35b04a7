#include "gate/redact/plan_check.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/readonly/call_arguments.hpp"
#include "gate/readonly/outside_effects.hpp"
#include "gate/readonly/plan_expression.hpp"
#include "gate/redact/catalog_text_check.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/statement_check.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace plan_judging {
namespace {

using plan_expression::is_name;
using plan_expression::is_punct;
using plan_expression::kExpressionKeys;
using plan_expression::Kind;
using plan_expression::skip_type;
using plan_expression::Token;
using plan_expression::tokenize;

// Built-in functions that compute from their arguments alone. Anything
// else (dumping tables or schemas, running a text, reading files, large
// objects or other sessions' activity) is outside the list.
constexpr auto kAllowedFunctions = std::to_array<std::string_view>({
    "abs",
    "age",
    "array_agg",
    "array_append",
    "array_cat",
    "array_length",
    "array_lower",
    "array_position",
    "array_positions",
    "array_prepend",
    "array_remove",
    "array_replace",
    "array_to_string",
    "array_to_tsvector",
    "array_upper",
    "ascii",
    "avg",
    "bit_length",
    "bool_and",
    "bool_or",
    "btrim",
    "cardinality",
    "cbrt",
    "ceil",
    "ceiling",
    "char_length",
    "character_length",
    "chr",
    "clock_timestamp",
    "coalesce",
    "concat",
    "concat_ws",
    "corr",
    "count",
    "covar_pop",
    "covar_samp",
    "cume_dist",
    "current_date",
    "date_bin",
    "date_part",
    "date_trunc",
    "daterange",
    "decode",
    "degrees",
    "dense_rank",
    "div",
    "encode",
    "every",
    "exp",
    "first_value",
    "floor",
    "format",
    "generate_series",
    "generate_subscripts",
    "greatest",
    "initcap",
    "int4range",
    "int8range",
    "isempty",
    "isfinite",
    "json_agg",
    "json_array_elements",
    "json_array_length",
    "json_build_array",
    "json_build_object",
    "json_extract_path",
    "json_extract_path_text",
    "json_object_agg",
    "json_object_keys",
    "json_typeof",
    "jsonb_agg",
    "jsonb_array_elements",
    "jsonb_array_elements_text",
    "jsonb_array_length",
    "jsonb_build_array",
    "jsonb_build_object",
    "jsonb_each",
    "jsonb_each_text",
    "jsonb_extract_path",
    "jsonb_extract_path_text",
    "jsonb_insert",
    "jsonb_object_agg",
    "jsonb_object_keys",
    "jsonb_path_exists",
    "jsonb_path_query",
    "jsonb_path_query_first",
    "jsonb_pretty",
    "jsonb_set",
    "jsonb_strip_nulls",
    "jsonb_to_record",
    "jsonb_to_recordset",
    "jsonb_typeof",
    "justify_days",
    "justify_hours",
    "justify_interval",
    "lag",
    "last_value",
    "lead",
    "least",
    "left",
    "length",
    "ln",
    "log",
    "log10",
    "lower",
    "lower_inc",
    "lower_inf",
    "lpad",
    "ltrim",
    "make_date",
    "make_interval",
    "make_time",
    "make_timestamp",
    "make_timestamptz",
    "max",
    "md5",
    "min",
    "mod",
    "mode",
    "now",
    "nth_value",
    "ntile",
    "nullif",
    "num_nonnulls",
    "num_nulls",
    "numnode",
    "numrange",
    "octet_length",
    "percent_rank",
    "percentile_cont",
    "percentile_disc",
    "phraseto_tsquery",
    "pi",
    "plainto_tsquery",
    "power",
    "quote_ident",
    "quote_literal",
    "quote_nullable",
    "radians",
    "random",
    "rank",
    "regexp_count",
    "regexp_instr",
    "regexp_like",
    "regexp_match",
    "regexp_matches",
    "regexp_replace",
    "regexp_split_to_array",
    "regexp_split_to_table",
    "regexp_substr",
    "regr_avgx",
    "regr_avgy",
    "regr_count",
    "regr_intercept",
    "regr_r2",
    "regr_slope",
    "regr_sxx",
    "regr_sxy",
    "regr_syy",
    "repeat",
    "replace",
    "reverse",
    "right",
    "round",
    "row_number",
    "rpad",
    "rtrim",
    "setweight",
    "sha256",
    "sign",
    "split_part",
    "sqrt",
    "starts_with",
    "statement_timestamp",
    "stddev",
    "stddev_pop",
    "stddev_samp",
    "string_agg",
    "string_to_array",
    "strpos",
    "substr",
    "substring",
    "sum",
    "to_char",
    "to_date",
    "to_hex",
    "to_json",
    "to_jsonb",
    "to_number",
    "to_timestamp",
    "to_tsquery",
    "to_tsvector",
    "transaction_timestamp",
    "translate",
    "trunc",
    "ts_headline",
    "ts_rank",
    "ts_rank_cd",
    "tsrange",
    "tstzrange",
    "tsvector_to_array",
    "unnest",
    "upper",
    "upper_inc",
    "upper_inf",
    "var_pop",
    "var_samp",
    "variance",
    "websearch_to_tsquery",
    "width_bucket",
});
// Those of them that take a text search configuration first.
constexpr auto kTextSearchFunctions = std::to_array<std::string_view>(
    {"to_tsvector", "to_tsquery", "plainto_tsquery", "phraseto_tsquery", "websearch_to_tsquery", "ts_headline"});
constexpr auto kAllowedOperators = std::to_array<std::string_view>({
    "=",
    "<>",
    "!=",
    "<",
    ">",
    "<=",
    ">=",
    "+",
    "-",
    "*",
    "/",
    "%",
    "^",
    "||",
    "~~",
    "!~~",
    "~~*",
    "!~~*",
    "~",
    "~*",
    "!~",
    "!~*",
    "&&",
    "@>",
    "<@",
    "->",
    "->>",
    "#>",
    "#>>",
    "?",
    "?|",
    "?&",
    "@?",
    "@@",
    "|/",
    "||/",
    "@",
    "&",
    "|",
    "#",
    "<<",
    ">>",
    "~>=~",
    "~<=~",
    "~>~",
    "~<~",
    "-|-",
    "&<",
    "&>",
    // Distances: the built-in geometric ones; of an extension, judged by the catalog as any operator of its own.
    "<->",
    "<#>",
    "<<->>",
    "<<#>>",
    "<<->",
    "<->>",
    "<<<->",
    "<->>>",
});
// Lower-case words of a deparsed expression that are no column.
constexpr auto kFieldWords = std::to_array<std::string_view>({
    "year",   "month",      "day",          "hour",         "minute",   "second",        "epoch",
    "dow",    "doy",        "isodow",       "isoyear",      "quarter",  "week",          "century",
    "decade", "millennium", "milliseconds", "microseconds", "timezone", "timezone_hour", "timezone_minute",
    "julian", "hashed",
});
// Nodes that compute their own output: a relation scan below one of them may
// hand up every column of the table (a physical target list) without any
// of them being used, so only what these nodes compute is judged.
constexpr auto kProjectingParents = std::to_array<std::string_view>(
    {"Hash Join", "Merge Join", "Nested Loop", "Aggregate", "Group", "WindowAgg", "Result", "ProjectSet"});
// Catalog relations that hold stored values, credentials or other sessions'
// statements.
constexpr auto kValueRelations =
    std::to_array<std::string_view>({"pg_statistic", "pg_statistic_ext_data", "pg_largeobject", "pg_authid",
                                     "pg_user_mapping", "pg_subscription", "pg_db_role_setting"});

// The server's counters of a relation by its oid (scans, rows read and
// changed, vacuums): numbers of the relation, never values of its rows.
constexpr auto kRelationCounters = std::to_array<std::string_view>({
    "pg_stat_get_analyze_count",
    "pg_stat_get_autoanalyze_count",
    "pg_stat_get_autovacuum_count",
    "pg_stat_get_blocks_fetched",
    "pg_stat_get_blocks_hit",
    "pg_stat_get_dead_tuples",
    "pg_stat_get_ins_since_vacuum",
    "pg_stat_get_last_analyze_time",
    "pg_stat_get_last_autoanalyze_time",
    "pg_stat_get_last_autovacuum_time",
    "pg_stat_get_last_vacuum_time",
    "pg_stat_get_lastscan",
    "pg_stat_get_live_tuples",
    "pg_stat_get_mod_since_analyze",
    "pg_stat_get_numscans",
    "pg_stat_get_tuples_deleted",
    "pg_stat_get_tuples_fetched",
    "pg_stat_get_tuples_hot_updated",
    "pg_stat_get_tuples_inserted",
    "pg_stat_get_tuples_newpage_updated",
    "pg_stat_get_tuples_returned",
    "pg_stat_get_tuples_updated",
    "pg_stat_get_vacuum_count",
});
// Kinds of pg_class rows whose names list_tables gives: tables, views,
// materialized views, foreign and toast tables (no index, sequence or type).
constexpr std::string_view kListedRelkinds = "rpmvft";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// Whether a scan's filter first limits `alias`'s rows to listed kinds:
// `(alias.relkind = 'r'::"char")` or `(alias.relkind = ANY ('{r,p}'::"char"[]))`,
// alone or as the first of an AND, which the executor tests before the rest.
bool limited_to_listed_kinds(const nlohmann::json& plan, const std::string& alias) {
  const auto filter = plan.find("Filter");
  if (filter == plan.end() || !filter->is_string()) return false;
  const std::optional<std::vector<Token>> parsed = tokenize(filter->get<std::string>());
  if (!parsed || parsed->empty()) return false;
  const std::vector<Token>& tokens = *parsed;
  const auto close_of = [&](std::size_t open) -> std::optional<std::size_t> {
    int depth = 0;
    for (std::size_t at = open; at < tokens.size(); ++at) {
      if (is_punct(tokens, at, '(')) ++depth;
      if (is_punct(tokens, at, ')') && --depth == 0) return at;
    }
    return std::nullopt;
  };
  std::size_t open = 0;
  std::optional<std::size_t> close = close_of(0);
  if (!close) return false;
  if (*close != tokens.size() - 1) return false;
  if (is_punct(tokens, 1, '(')) {
    const std::optional<std::size_t> first = close_of(1);
    if (!first || *first + 1 >= tokens.size() || tokens[*first + 1].kind != Kind::word ||
        tokens[*first + 1].text != "AND") {
      return false;
    }
    open = 1;
    close = first;
  }
  // alias . relkind = [ANY (] 'kinds' :: "char" [[]] [)]
  std::size_t at = open + 1;
  const auto word_is = [&](std::size_t index, std::string_view text) {
    return index < tokens.size() && (tokens[index].kind == Kind::word || tokens[index].kind == Kind::quoted) &&
           tokens[index].text == text;
  };
  if (!word_is(at, alias) || !is_punct(tokens, at + 1, '.') || !word_is(at + 2, "relkind") || at + 3 >= tokens.size() ||
      tokens[at + 3].kind != Kind::op || tokens[at + 3].text != "=") {
    return false;
  }
  at += 4;
  const bool any = word_is(at, "ANY") && is_punct(tokens, at + 1, '(');
  if (any) at += 2;
  if (at >= tokens.size() || tokens[at].kind != Kind::literal) return false;
  std::string kinds = tokens[at].text;
  if (any) {
    if (kinds.size() < 2 || kinds.front() != '{' || kinds.back() != '}') return false;
    kinds = kinds.substr(1, kinds.size() - 2);
    std::erase(kinds, ',');
  }
  if (kinds.empty() ||
      !std::ranges::all_of(kinds, [](char kind) { return kListedRelkinds.find(kind) != std::string_view::npos; })) {
    return false;
  }
  if (at + 2 >= tokens.size() || tokens[at + 1].kind != Kind::cast || !word_is(at + 2, "char")) return false;
  at += 3;
  if (any) {
    if (!is_punct(tokens, at, '[') || !is_punct(tokens, at + 1, ']') || !is_punct(tokens, at + 2, ')')) return false;
    at += 3;
  }
  return at == *close;
}

// The top-level conjuncts of a deparsed condition, each without the
// parentheses around it: `((a) AND (b))` gives a and b, `(a OR b)` itself.
std::vector<std::vector<Token>> conjuncts_of(const std::string& condition) {
  const std::optional<std::vector<Token>> parsed = tokenize(condition);
  if (!parsed || parsed->empty()) return {};
  const auto unwrapped = [](std::vector<Token> tokens) {
    while (tokens.size() >= 2 && is_punct(tokens, 0, '(')) {
      int depth = 0;
      std::size_t close = 0;
      for (std::size_t at = 0; at < tokens.size(); ++at) {
        if (is_punct(tokens, at, '(')) ++depth;
        if (is_punct(tokens, at, ')') && --depth == 0) {
          close = at;
          break;
        }
      }
      if (close != tokens.size() - 1) break;
      tokens = std::vector<Token>(tokens.begin() + 1, tokens.end() - 1);
    }
    return tokens;
  };
  const std::vector<Token> whole = unwrapped(*parsed);
  std::vector<std::vector<Token>> parts(1);
  int depth = 0;
  for (const Token& token : whole) {
    if (token.kind == Kind::punct && token.text == "(") ++depth;
    if (token.kind == Kind::punct && token.text == ")") --depth;
    if (depth == 0 && token.kind == Kind::word && token.text == "OR") return {whole};
    if (depth == 0 && token.kind == Kind::word && token.text == "AND") {
      parts.emplace_back();
      continue;
    }
    parts.back().push_back(token);
  }
  for (std::vector<Token>& part : parts) part = unwrapped(std::move(part));
  return parts;
}

bool is_word_token(const std::vector<Token>& tokens, std::size_t index, std::string_view text) {
  return index < tokens.size() && (tokens[index].kind == Kind::word || tokens[index].kind == Kind::quoted) &&
         tokens[index].text == text;
}

// `alias.column = other.column2`, either way round.
bool is_equality_of(const std::vector<Token>& tokens, std::string_view alias, std::string_view column,
                    std::string_view other_column, std::string& other) {
  if (tokens.size() != 7 || !is_punct(tokens, 1, '.') || !is_punct(tokens, 5, '.') || tokens[3].kind != Kind::op ||
      tokens[3].text != "=") {
    return false;
  }
  for (const auto& [mine, theirs] : {std::pair<std::size_t, std::size_t>{0, 4}, {4, 0}}) {
    if (is_word_token(tokens, mine, alias) && is_word_token(tokens, mine + 2, column) &&
        is_word_token(tokens, theirs + 2, other_column) && tokens[theirs].kind == Kind::word) {
      other = tokens[theirs].text;
      return true;
    }
  }
  return false;
}

// The names a conjunct `alias.relname = 'n'::name` or
// `alias.relname = ANY ('{n,m}'::name[])` keeps; none for any other form.
std::optional<std::vector<std::string>> names_kept(const std::vector<Token>& tokens, std::string_view alias) {
  if (!is_word_token(tokens, 0, alias) || !is_punct(tokens, 1, '.') || !is_word_token(tokens, 2, "relname") ||
      tokens.size() < 7 || tokens[3].kind != Kind::op || tokens[3].text != "=") {
    return std::nullopt;
  }
  std::size_t at = 4;
  const bool any = is_word_token(tokens, at, "ANY") && is_punct(tokens, at + 1, '(');
  if (any) at += 2;
  if (at + 2 >= tokens.size() || tokens[at].kind != Kind::literal || tokens[at + 1].kind != Kind::cast ||
      !is_word_token(tokens, at + 2, "name")) {
    return std::nullopt;
  }
  std::string text = tokens[at].text;
  at += 3;
  if (any) {
    if (!is_punct(tokens, at, '[') || !is_punct(tokens, at + 1, ']') || !is_punct(tokens, at + 2, ')')) {
      return std::nullopt;
    }
    at += 3;
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // Quoted or escaped elements are read as another form.
  if (at != tokens.size() || text.empty() || text.find_first_of("\"\\'{}") != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const std::size_t comma = any ? text.find(',', from) : std::string::npos;
    names.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return names;
}

// Operators the server itself defines for exactly these operand types:
// given operands of exactly those types the server takes its own (or one
// of the database's that takes exactly them, which the judge looks for),
// never one reached through an implicit cast.
constexpr auto kComparisonOperators = std::to_array<std::string_view>({"=", "<>", "<", ">", "<=", ">="});
constexpr auto kComparedTypes = std::to_array<std::string_view>({
    "text",
    "numeric",
    "integer",
    "bigint",
    "smallint",
    "real",
    "double precision",
    "date",
    "timestamp without time zone",
    "timestamp with time zone",
    "interval",
    "time without time zone",
    "boolean",
    "uuid",
    "bytea",
    "character",
    "name",
    "jsonb",
    "inet",
    "oid",
});
constexpr auto kPatternOperators =
    std::to_array<std::string_view>({"~~", "!~~", "~~*", "!~~*", "~", "~*", "!~", "!~*"});
struct OperandPair {
  std::string_view name;
  std::string_view left;
  std::string_view right;
};
constexpr auto kMixedOperators = std::to_array<OperandPair>({
    {"||", "text", "text"},
    {"-", "timestamp with time zone", "interval"},
    {"+", "timestamp with time zone", "interval"},
    {"-", "timestamp without time zone", "interval"},
    {"+", "timestamp without time zone", "interval"},
    {"-", "timestamp with time zone", "timestamp with time zone"},
    {"-", "date", "date"},
    {"+", "date", "integer"},
    {"-", "date", "integer"},
});
constexpr auto kArithmeticTypes =
    std::to_array<std::string_view>({"numeric", "integer", "bigint", "smallint", "real", "double precision"});

bool server_defines_operator(std::string_view name, std::string_view left, std::string_view right) {
  if (listed(kComparisonOperators, name) && left == right && listed(kComparedTypes, left)) return true;
  if (listed(kPatternOperators, name) && right == "text" && (left == "text" || left == "character" || left == "name"))
    return true;
  if (is_one_of(name, {"+", "-", "*", "/"}) && left == right && (listed(kArithmeticTypes, left) || left == "interval"))
    return true;
  return std::ranges::any_of(kMixedOperators, [&](const OperandPair& pair) {
    return pair.name == name && pair.left == left && pair.right == right;
  });
}

// pg_sequence keeps every sequence's start, bounds and step: where one's
// values are a hidden column's, its start is such a value.
bool holds_hidden_sequence_values(const PolicyCatalog& catalog, std::string_view relation) {
  return relation == "pg_sequence" && !catalog.hidden_sequences.empty();
}

std::string curly(std::string_view name) { return "\u201c" + std::string(name) + "\u201d"; }

class PlanJudge {
 public:
  PlanJudge(const RedactionPolicy& policy, const PolicyCatalog& catalog) : policy_(policy), catalog_(catalog) {}

  std::optional<AppError> judge(const nlohmann::json& explained) {
    if (!explained.is_array() || explained.size() != 1 || !explained[0].is_object() || !explained[0].contains("Plan") ||
        !explained[0]["Plan"].is_object()) {
      return unconfirmed_reads_error();
    }
    const nlohmann::json& root = explained[0]["Plan"];
    // Another server's or a program's rows: no column here shows what it reads.
    if (std::optional<FarRelation> far = far_scan_of(root)) return AppError::query(pg_far_relation_refusal(*far));
    collect_aliases(root);
    collect_conditions(root);
    for (const std::string& alias : statistic_aliases_) {
      if (!statistic_rows_confirmed(alias)) return unkept_statistics_error();
    }
    return node(root, nullptr);
  }

 private:
  // A relation of the system's own schemas (or of none the plan names).
  static bool in_catalog_schema(const nlohmann::json& plan, const std::string& relation) {
    const auto schema = plan.find("Schema");
    if (schema == plan.end() || !schema->is_string()) return relation.starts_with("pg_");
    const std::string name = unicode_lower(schema->get<std::string>());
    return name == "pg_catalog" || name == "information_schema" || name.starts_with("pg_toast") ||
           name.starts_with("pg_temp");
  }

  void collect_aliases(const nlohmann::json& plan) {
    const auto alias = plan.find("Alias");
    const auto relation = plan.find("Relation Name");
    collect_cte(plan);
    collect_function_scan(plan);
    if (alias != plan.end() && alias->is_string()) {
      const std::string name =
          relation != plan.end() && relation->is_string() ? unicode_lower(relation->get<std::string>()) : "";
      aliases_[alias->get<std::string>()] = name;
      if (!name.empty() && in_catalog_schema(plan, name)) catalog_aliases_[alias->get<std::string>()] = name;
      if (name == "pg_class" && in_catalog_schema(plan, name) &&
          (limited_to_listed_kinds(plan, *alias) || limited_to_tables_hiding_nothing(plan, *alias))) {
        listed_kind_aliases_.insert(alias->get<std::string>());
      }
      if (name == "pg_statistic" && in_catalog_schema(plan, name)) statistic_aliases_.insert(alias->get<std::string>());
    }
    if (const auto children = plan.find("Plans"); children != plan.end() && children->is_array()) {
      for (const nlohmann::json& child : *children) {
        if (child.is_object()) collect_aliases(child);
      }
    }
  }

  // A pg_class scan that keeps only relations of names list_tables gives,
  // none of them a table, view or index that hides a column: one of its
  // Index Cond, Recheck Cond or Filter conjuncts names them.
  bool limited_to_tables_hiding_nothing(const nlohmann::json& plan, const std::string& alias) const {
    for (const char* key : {"Index Cond", "Recheck Cond", "Filter"}) {
      const auto condition = plan.find(key);
      if (condition == plan.end() || !condition->is_string()) continue;
      for (const std::vector<Token>& conjunct : conjuncts_of(condition->get<std::string>())) {
        const std::optional<std::vector<std::string>> names = names_kept(conjunct, alias);
        if (names && std::ranges::all_of(*names, [&](const std::string& name) { return hides_nothing(name); })) {
          return true;
        }
      }
    }
    return false;
  }

  bool hides_nothing(const std::string& relation) const {
    const std::string name = unicode_lower(relation);
    return catalog_.relations.contains(name) && !catalog_.tables_with_hidden.contains(name) &&
           !catalog_.views_reading_hidden.contains(name) && !catalog_.uncheckable_relations.contains(name) &&
           !catalog_.index_names.contains(name);
  }

  // The conjuncts of every condition, and whether each row of a scan reaches
  // the output only through joins that keep rows with a match (no outer,
  // semi or anti join, no subplan run per row or once).
  void collect_conditions(const nlohmann::json& plan) {
    if (const auto type = plan.find("Join Type"); type != plan.end() && *type != "Inner") only_inner_joins_ = false;
    if (const auto parent = plan.find("Parent Relationship");
        parent != plan.end() && (*parent == "SubPlan" || *parent == "InitPlan")) {
      only_inner_joins_ = false;
    }
    for (const char* key : {"Index Cond", "Filter", "Join Filter", "Hash Cond", "Merge Cond", "Recheck Cond"}) {
      const auto condition = plan.find(key);
      if (condition == plan.end() || !condition->is_string()) continue;
      for (std::vector<Token>& conjunct : conjuncts_of(condition->get<std::string>())) {
        conjuncts_.push_back(std::move(conjunct));
      }
    }
    if (const auto children = plan.find("Plans"); children != plan.end() && children->is_array()) {
      for (const nlohmann::json& child : *children) {
        if (child.is_object()) collect_conditions(child);
      }
    }
  }

  // pg_statistic holds stored values of every column: its rows are read
  // only where the plan joins each to a pg_class scan kept to tables that
  // hide nothing (`s.starelid = c.oid`), through inner joins alone.
  bool statistic_rows_confirmed(const std::string& alias) const {
    if (!only_inner_joins_ || !statistic_aliases_.contains(alias)) return false;
    return std::ranges::any_of(conjuncts_, [&](const std::vector<Token>& conjunct) {
      std::string table;
      return is_equality_of(conjunct, alias, "starelid", "oid", table) && listed_kind_aliases_.contains(table) &&
             catalog_aliases_.contains(table) && catalog_aliases_.at(table) == "pg_class";
    });
  }

  static std::optional<std::string> relation_of(const nlohmann::json& plan) {
    const auto relation = plan.find("Relation Name");
    if (relation == plan.end() || !relation->is_string()) return std::nullopt;
    return unicode_lower(relation->get<std::string>());
  }

  // A CTE's scans and the one output column of its subplan: of a recursive
  // one, its first term's, whose type the recursive term must keep. A CTE
  // of several columns, or whose name the plan gives twice, stays untyped.
  void collect_cte(const nlohmann::json& plan) {
    const auto scanned = plan.find("CTE Name");
    const auto alias = plan.find("Alias");
    if (scanned != plan.end() && scanned->is_string() && alias != plan.end() && alias->is_string()) {
      cte_of_alias_[alias->get<std::string>()] = scanned->get<std::string>();
    }
    const auto subplan = plan.find("Subplan Name");
    if (subplan == plan.end() || !subplan->is_string() || !subplan->get<std::string>().starts_with("CTE ")) return;
    const std::string name = subplan->get<std::string>().substr(4);
    const nlohmann::json* term = &plan;
    if (plan.value("Node Type", "") == "Recursive Union") {
      const auto children = plan.find("Plans");
      term = children != plan.end() && children->is_array() && !children->empty() && (*children)[0].is_object()
                 ? &(*children)[0]
                 : nullptr;
    }
    std::optional<CteColumn> column;
    if (term != nullptr) {
      const auto output = term->find("Output");
      if (output != term->end() && output->is_array() && output->size() == 1 && (*output)[0].is_string()) {
        column = CteColumn{(*output)[0].get<std::string>(), relation_of(*term)};
      }
    }
    const auto [at, fresh] = cte_columns_.try_emplace(name, column);
    if (!fresh) at->second.reset();
  }

  // A scan of one built-in's rows (the plan names its schema): its call, by
  // alias. An alias the plan gives twice, or to a scan of anything else,
  // stays untyped.
  void collect_function_scan(const nlohmann::json& plan) {
    const auto alias = plan.find("Alias");
    if (alias == plan.end() || !alias->is_string()) return;
    const auto call = plan.find("Function Call");
    if (call == plan.end()) {
      scanned_otherwise_.insert(alias->get<std::string>());
      return;
    }
    const bool built_in =
        plan.value("Schema", "") == "pg_catalog" && plan.contains("Function Name") && call->is_string();
    const auto [at, fresh] = function_scans_.try_emplace(
        alias->get<std::string>(), built_in ? std::optional<std::string>(call->get<std::string>()) : std::nullopt);
    if (!fresh) at->second.reset();
  }

  // The types a column of such a scan may have: the function's result, or
  // the bigint of WITH ORDINALITY, which the plan doesn't tell apart.
  std::optional<std::set<std::string>> function_scan_types(const std::optional<std::string>& call) const {
    if (!call) return std::nullopt;
    const std::optional<std::vector<Token>> tokens = tokenize(*call);
    if (!tokens || tokens->size() < 3 || (*tokens)[0].kind != Kind::word || !is_punct(*tokens, 1, '(') ||
        closing_of(*tokens, 1) != tokens->size() - 1) {
      return std::nullopt;
    }
    std::optional<std::set<std::string>> types = result_of_call(*tokens, 0, std::nullopt);
    if (types) types->insert("bigint");
    return types;
  }

  // The type of the column of the CTE an alias scans; none when the CTE or
  // its column's type isn't known.
  std::optional<std::set<std::string>> cte_column_types(const std::string& alias) const {
    const auto cte = cte_of_alias_.find(alias);
    if (cte == cte_of_alias_.end()) return std::nullopt;
    const auto column = cte_columns_.find(cte->second);
    if (column == cte_columns_.end() || !column->second || typing_.contains(cte->second)) return std::nullopt;
    const std::optional<std::vector<Token>> tokens = tokenize(column->second->expression);
    if (!tokens) return std::nullopt;
    typing_.insert(cte->second);
    std::optional<std::set<std::string>> types = operand_types(*tokens, 0, tokens->size(), column->second->relation);
    typing_.erase(cte->second);
    if (types && types->empty()) return std::nullopt;
    return types;
  }

  std::optional<AppError> node(const nlohmann::json& plan, const nlohmann::json* parent) {
    std::optional<std::string> relation;
    if (const auto name = plan.find("Relation Name"); name != plan.end()) {
      if (!name->is_string()) return unconfirmed_reads_error();
      relation = unicode_lower(name->get<std::string>());
      const bool confirmed_statistics = *relation == "pg_statistic" && in_catalog_schema(plan, *relation) &&
                                        statistic_rows_confirmed(plan.contains("Alias") && plan["Alias"].is_string()
                                                                     ? plan["Alias"].get<std::string>()
                                                                     : std::string());
      if ((listed(kValueRelations, *relation) && !confirmed_statistics) ||
          catalog_.uncheckable_relations.contains(*relation) || catalog_.hidden_sequences.contains(*relation) ||
          catalog_.hidden_feeds.contains(*relation) ||
          (in_catalog_schema(plan, *relation) && holds_hidden_sequence_values(catalog_, *relation))) {
        return engine_relation_error(*relation);
      }
      if (in_catalog_schema(plan, *relation) && !is_readable_postgres_catalog(*relation) && !confirmed_statistics) {
        return catalog_text_error(*relation);
      }
      const auto type = plan.find("Node Type");
      if (type != plan.end() && *type == "ModifyTable" && catalog_.triggered_relations.contains(*relation)) {
        return engine_trigger_error(*relation);
      }
    }
    if (const auto function = plan.find("Function Name"); function != plan.end()) {
      if (!function->is_string()) return unconfirmed_reads_error();
      const std::string name = unicode_lower(function->get<std::string>());
      if (!allowed_function(name, std::nullopt)) return engine_function_error(name);
    }
    const bool below_projection = parent != nullptr && parent->contains("Node Type") &&
                                  (*parent)["Node Type"].is_string() &&
                                  listed(kProjectingParents, (*parent)["Node Type"].get<std::string>());
    node_catalog_ = relation && in_catalog_schema(plan, *relation) ? *relation : std::string();
    node_alias_ = plan.contains("Alias") && plan["Alias"].is_string() ? plan["Alias"].get<std::string>() : "";
    for (const auto& [key, value] : plan.items()) {
      if (!listed(kExpressionKeys, key)) continue;
      if (key == "Filter" && relation && value.is_string()) {
        if (const std::optional<std::vector<std::string>> rest =
                beyond_row_policy(plan, *relation, value.get<std::string>())) {
          for (const std::string& part : *rest) {
            if (auto judged = expression(part, relation)) return judged;
          }
          continue;
        }
      }
      // A physical target list is judged for its operators alone.
      const bool operators_only = key == "Output" && relation && below_projection;
      const auto judged = expressions(value, relation, operators_only);
      if (judged) return judged;
    }
    if (const auto children = plan.find("Plans"); children != plan.end()) {
      if (!children->is_array()) return unconfirmed_reads_error();
      for (const nlohmann::json& child : *children) {
        if (!child.is_object()) return unconfirmed_reads_error();
        if (auto refusal = node(child, &plan)) return refusal;
      }
    }
    return std::nullopt;
  }

  std::optional<AppError> expressions(const nlohmann::json& value, const std::optional<std::string>& relation,
                                      bool operators_only) {
    if (value.is_string()) return expression(value.get<std::string>(), relation, operators_only);
    if (value.is_array()) {
      for (const nlohmann::json& item : value) {
        if (auto refusal = expressions(item, relation, operators_only)) return refusal;
      }
      return std::nullopt;
    }
    if (value.is_number() || value.is_boolean() || value.is_null()) return std::nullopt;
    return unconfirmed_reads_error();
  }

  // The plan qualifies a call with its schema wherever the name alone would
  // lead the session elsewhere: pg_catalog's is the built-in itself.
  bool allowed_function(const std::string& name, const std::optional<std::string>& schema) const {
    if (catalog_.plain_routines.contains(name) || catalog_.extension_routines.contains(name)) return true;
    if (schema) return *schema == "pg_catalog" && is_allowed_postgres_function(name);
    return !catalog_.routines.contains(name) && is_allowed_postgres_function(name);
  }

  // The conjuncts of a scan's filter after those its table's row security
  // adds for this login, which lead it exactly (the policies are the
  // database's own, not the agent's); none where the table has no such
  // filter known or the filter doesn't begin with it, as where the planner
  // moved or merged a condition: then the whole filter is judged.
  std::optional<std::vector<std::string>> beyond_row_policy(const nlohmann::json& plan, const std::string& relation,
                                                            const std::string& filter) const {
    const auto known = catalog_.row_policy_filters.find(relation);
    if (known == catalog_.row_policy_filters.end() || known->second.conjuncts.empty()) return std::nullopt;
    const auto schema = plan.find("Schema");
    const auto alias = plan.find("Alias");
    if (schema == plan.end() || *schema != known->second.schema || alias == plan.end() || !alias->is_string()) {
      return std::nullopt;
    }
    std::vector<std::string> parts = plan_conjuncts(filter);
    const std::vector<std::string>& own = known->second.conjuncts;
    if (parts.size() < own.size()) return std::nullopt;
    for (std::size_t at = 0; at < own.size(); ++at) {
      if (!same_but_alias(parts[at], alias->get<std::string>(), own[at], known->second.alias)) return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(own.size()));
    return parts;
  }

  // Two deparsed conditions alike token by token, `alias.` in one standing
  // where `own_alias.` stands in the other.
  static bool same_but_alias(const std::string& text, const std::string& alias, const std::string& own_text,
                             const std::string& own_alias) {
    const std::optional<std::vector<Token>> tokens = tokenize(text);
    const std::optional<std::vector<Token>> own = tokenize(own_text);
    if (!tokens || !own || tokens->size() != own->size()) return false;
    for (std::size_t at = 0; at < own->size(); ++at) {
      const Token& mine = (*tokens)[at];
      const Token& theirs = (*own)[at];
      const bool qualifier = is_name(*own, at) && theirs.text == own_alias && is_punct(*own, at + 1, '.');
      if (qualifier) {
        if (!is_name(*tokens, at) || mine.text != alias || !is_punct(*tokens, at + 1, '.')) return false;
        continue;
      }
      if (mine.kind != theirs.kind || mine.text != theirs.text) return false;
    }
    return true;
  }

  // The privilege tests the statistics views filter their rows by, given
  // a relation's and a column's numbers (a name given as text would say by
  // its error whether such a relation exists).
  bool privilege_test(const std::string& name, const std::optional<std::string>& schema,
                      const std::vector<Token>& tokens, std::size_t open) const {
    if ((schema && *schema != "pg_catalog") || (!schema && catalog_.routines.contains(name))) return false;
    const std::optional<std::vector<ArgumentSource>> sources = call_arguments(tokens, open);
    if (!sources) return false;
    // A number read from the catalog relation that holds it, never a text.
    const auto column = [&](std::size_t index, std::string_view named, std::string_view catalog) {
      if (index >= sources->size() || (*sources)[index].column != named || !(*sources)[index].alias) return false;
      const auto relation = catalog_aliases_.find(*(*sources)[index].alias);
      return relation != catalog_aliases_.end() && relation->second == catalog;
    };
    if (name == "row_security_active") return sources->size() == 1 && column(0, "oid", "pg_class");
    if (name != "has_column_privilege" || sources->size() != 3 || !column(0, "oid", "pg_class") ||
        !column(1, "attnum", "pg_attribute")) {
      return false;
    }
    const ArgumentSource& privilege = (*sources)[2];
    return privilege.column.empty() && privilege.types == std::set<std::string>{"text"};
  }

  // An unqualified call of a listed built-in's name that a routine of the
  // database's own shares: the built-in when no such routine takes the
  // arguments' types, each known from its column or its cast. Where a type
  // isn't known, or a routine takes what its type names don't tell, it may
  // be the routine.
  bool built_in_by_its_arguments(const std::string& name, const std::vector<Token>& tokens, std::size_t open,
                                 const std::optional<std::string>& node_relation) const {
    if (!is_allowed_postgres_function(name)) return false;
    const auto signatures = catalog_.routine_signatures.find(name);
    if (signatures == catalog_.routine_signatures.end() || signatures->second.empty()) return false;
    const std::optional<std::vector<ArgumentSource>> sources = call_arguments(tokens, open);
    if (!sources) return false;
    std::vector<std::set<std::string>> arguments;
    for (const ArgumentSource& source : *sources) {
      std::optional<std::set<std::string>> types = argument_types(source, node_relation);
      if (!types) return false;
      arguments.push_back(std::move(*types));
    }
    return std::ranges::none_of(signatures->second, [&](const RoutineParameters& signature) {
      return may_take(signature, arguments, catalog_.implicit_casts);
    });
  }

  // The types an argument may have: a column's (of every relation of that
  // name), a cast's, a small integer's; none when unknown.
  std::optional<std::set<std::string>> argument_types(const ArgumentSource& source,
                                                      const std::optional<std::string>& node_relation) const {
    if (source.column.empty()) return source.types;
    if (source.alias && cte_of_alias_.contains(*source.alias)) return cte_column_types(*source.alias);
    if (source.alias) {
      if (const auto scan = function_scans_.find(*source.alias); scan != function_scans_.end()) {
        if (scanned_otherwise_.contains(*source.alias)) return std::nullopt;
        return function_scan_types(scan->second);
      }
    }
    std::vector<std::string> relations;
    if (source.alias) {
      relations = relations_of_alias(*source.alias);
    } else if (node_relation) {
      relations.push_back(*node_relation);
    } else if (const std::optional<std::string> only = only_scanned_relation()) {
      relations.push_back(*only);
    }
    if (relations.empty()) return std::nullopt;
    std::set<std::string> all;
    for (const std::string& relation : relations) {
      const std::vector<std::string_view> types = catalog_.column_types.types_of(relation + "." + source.column);
      if (relation.empty() || types.empty()) return std::nullopt;
      for (const std::string_view type : types) {
        if (!is_plain_type(type)) return std::nullopt;
        all.emplace(type);
      }
    }
    return all;
  }

  // EXPLAIN leaves columns unqualified where the statement reads one
  // relation: above its scan (an aggregate, a sort), that relation's.
  std::optional<std::string> only_scanned_relation() const {
    if (aliases_.size() != 1 || aliases_.begin()->second.empty() || !cte_of_alias_.empty()) return std::nullopt;
    return aliases_.begin()->second;
  }

  // The relations an alias stands for: its scan's, or above an expanded
  // table (inheritance, partitions) those of the scans the planner named
  // alias_1, alias_2, …, with the relation of that name itself.
  std::vector<std::string> relations_of_alias(const std::string& alias) const {
    if (const auto found = aliases_.find(alias); found != aliases_.end()) return {found->second};
    std::vector<std::string> relations;
    for (const auto& [name, relation] : aliases_) {
      if (name.size() <= alias.size() + 1 || !name.starts_with(alias) || name[alias.size()] != '_') continue;
      const std::string_view suffix = std::string_view(name).substr(alias.size() + 1);
      if (std::ranges::all_of(suffix, [](char c) { return c >= '0' && c <= '9'; })) relations.push_back(relation);
    }
    if (!relations.empty() && catalog_.relations.contains(unicode_lower(alias))) {
      relations.push_back(unicode_lower(alias));
    }
    return relations;
  }

  bool is_hidden(const std::string& column) const {
    return catalog_.hidden_columns.contains(column) || matches_any_pattern(policy_.redact, column);
  }

  // A column of a table with hidden columns must be one of the catalog's
  // columns: any other name is a renamed one (an alias list).
  bool renamed(const std::string& column, const std::optional<std::string>& relation) const {
    return relation && catalog_.tables_with_hidden.contains(*relation) && !catalog_.column_names.contains(column);
  }

  // The types of the operand in tokens [begin, end): none when unknown, an
  // empty set when there is no operand. An array compared with ANY or ALL
  // gives its elements' type.
  std::optional<std::set<std::string>> operand_types(const std::vector<Token>& tokens, std::size_t begin,
                                                     std::size_t end,
                                                     const std::optional<std::string>& node_relation) const {
    if (begin >= end) return std::set<std::string>();
    if (tokens[begin].kind == Kind::word && is_one_of(tokens[begin].text, {"ANY", "ALL", "SOME"}) &&
        is_punct(tokens, begin + 1, '(') && is_punct(tokens, end - 1, ')')) {
      begin += 2;
      --end;
    }
    if (const std::optional<ArgumentSource> source = operand_source(tokens, begin, end)) {
      return argument_types(*source, node_relation);
    }
    if (end - begin >= 3 && tokens[begin].kind == Kind::word && is_punct(tokens, begin + 1, '(') &&
        is_punct(tokens, end - 1, ')') && closing_of(tokens, begin + 1) == end - 1) {
      return result_of_call(tokens, begin, node_relation);
    }
    if (is_punct(tokens, begin, '(') && closing_of(tokens, begin) == end - 1) {
      if (auto typed = result_of_operation(tokens, begin, end, node_relation)) return typed;
      // The deparser wraps a call computed below in parentheses of its own.
      return operand_types(tokens, begin + 1, end - 1, node_relation);
    }
    return std::nullopt;
  }

  static std::optional<std::size_t> closing_of(const std::vector<Token>& tokens, std::size_t open) {
    int depth = 0;
    for (std::size_t at = open; at < tokens.size(); ++at) {
      if (is_punct(tokens, at, '(')) ++depth;
      if (is_punct(tokens, at, ')') && --depth == 0) return at;
    }
    return std::nullopt;
  }

  // What the call whose name is at `at` returns: for a listed built-in the
  // catalog gives the overloads of, the one result they all have, or that of
  // the one overload taking exactly its arguments' types (the one the server
  // resolves first), where no routine of the database's own may take them.
  std::optional<std::set<std::string>> result_of_call(const std::vector<Token>& tokens, std::size_t at,
                                                      const std::optional<std::string>& node_relation) const {
    const std::string name = unicode_lower(tokens[at].text);
    const auto overloads = catalog_.built_in_overloads.find(name);
    if (overloads == catalog_.built_in_overloads.end()) return result_of_known_call(name);
    if (catalog_.routines.contains(name) && !built_in_by_its_arguments(name, tokens, at + 1, node_relation)) {
      return std::nullopt;
    }
    // One result whatever overload the server resolves.
    std::set<std::string> results;
    for (const BuiltInOverload& overload : overloads->second) results.insert(overload.result);
    if (results.size() == 1 && is_plain_type(*results.begin())) return results;
    const std::optional<std::vector<ArgumentSource>> sources = call_arguments(tokens, at + 1);
    if (!sources) return std::nullopt;
    std::vector<std::string> arguments;
    for (const ArgumentSource& source : *sources) {
      const std::optional<std::set<std::string>> types = argument_types(source, node_relation);
      if (!types || types->size() != 1) return std::nullopt;
      arguments.push_back(*types->begin());
    }
    const BuiltInOverload* exact = nullptr;
    for (const BuiltInOverload& overload : overloads->second) {
      if (overload.result.empty()) return std::nullopt;
      if (overload.variadic || overload.parameters != arguments) continue;
      if (exact != nullptr) return std::nullopt;
      exact = &overload;
    }
    if (exact == nullptr || !is_plain_type(exact->result)) return std::nullopt;
    return std::set<std::string>{exact->result};
  }

  // What a listed built-in that no routine of the database's own shadows
  // returns, where the catalog gives no overloads of it.
  std::optional<std::set<std::string>> result_of_known_call(const std::string& name) const {
    if (catalog_.routines.contains(name)) return std::nullopt;
    if (is_one_of(name, {"upper", "lower", "initcap", "btrim", "concat", "concat_ws", "translate", "to_char", "format",
                         "md5"})) {
      return std::set<std::string>{"text"};
    }
    if (name == "count") return std::set<std::string>{"bigint"};
    if (name == "now") return std::set<std::string>{"timestamp with time zone"};
    if (is_one_of(name, {"char_length", "character_length", "bit_length", "ascii"})) {
      return std::set<std::string>{"integer"};
    }
    return std::nullopt;
  }

  // The type of a parenthesized operation the deparser wrote, `(a op b)`:
  // a built-in arithmetic or concatenation on two operands of one type
  // gives that type, a built-in comparison a boolean.
  std::optional<std::set<std::string>> result_of_operation(const std::vector<Token>& tokens, std::size_t begin,
                                                           std::size_t end,
                                                           const std::optional<std::string>& node_relation) const {
    std::optional<std::size_t> op;
    int depth = 0;
    for (std::size_t at = begin; at < end; ++at) {
      if (is_punct(tokens, at, '(') || is_punct(tokens, at, '[')) ++depth;
      if (is_punct(tokens, at, ')') || is_punct(tokens, at, ']')) --depth;
      if (depth == 1 && tokens[at].kind == Kind::op) {
        if (op) return std::nullopt;
        op = at;
      }
    }
    if (!op || !listed(kAllowedOperators, tokens[*op].text) || !built_in_operator(tokens, *op, node_relation)) {
      return std::nullopt;
    }
    const std::string& name = tokens[*op].text;
    if (is_one_of(name, {"=", "<>", "!=", "<", ">", "<=", ">=", "~~", "!~~", "~~*", "!~~*", "~", "~*", "!~", "!~*"})) {
      return std::set<std::string>{"boolean"};
    }
    if (!is_one_of(name, {"+", "-", "*", "/", "%", "||"})) return std::nullopt;
    const auto left = operand_types(tokens, begin + 1, *op, node_relation);
    const auto right = operand_types(tokens, *op + 1, end - 1, node_relation);
    if (!left || !right || left->size() != 1 || right->size() != 1) return std::nullopt;
    // A moment moved by an interval stays a moment of its kind.
    if (is_one_of(name, {"+", "-"}) && *right->begin() == "interval" && left->begin()->starts_with("timestamp")) {
      return left;
    }
    if (*left != *right) return std::nullopt;
    return left;
  }

  // Whether the operator at `index` is the built-in of its name: no
  // operator of the database's own of that name takes its operands' types,
  // as the deparser writes each operation in its own parentheses. With
  // `or_computing_only`, also where every one that may take them is a listed
  // extension's computing from its operands alone (its result is then not
  // the built-in's type).
  bool built_in_operator(const std::vector<Token>& tokens, std::size_t index,
                         const std::optional<std::string>& node_relation, bool or_computing_only = false) const {
    const auto operands = catalog_.operator_operands.find(tokens[index].text);
    if (operands == catalog_.operator_operands.end()) return true;
    if (or_computing_only && std::ranges::all_of(operands->second, &OperatorOperands::computes_only)) return true;
    std::optional<std::size_t> begin;
    int depth = 0;
    for (std::size_t at = index; at-- > 0;) {
      if (is_punct(tokens, at, ')') || is_punct(tokens, at, ']')) ++depth;
      if ((is_punct(tokens, at, '(') || is_punct(tokens, at, '[')) && depth-- == 0) {
        begin = at;
        break;
      }
    }
    std::optional<std::size_t> end;
    depth = 0;
    for (std::size_t at = index + 1; at < tokens.size(); ++at) {
      if (is_punct(tokens, at, '(') || is_punct(tokens, at, '[')) ++depth;
      if ((is_punct(tokens, at, ')') || is_punct(tokens, at, ']')) && depth-- == 0) {
        end = at;
        break;
      }
    }
    if (!begin || !end || !is_punct(tokens, *begin, '(')) return false;
    const auto left = operand_types(tokens, *begin + 1, index, node_relation);
    const auto right = operand_types(tokens, index + 1, *end, node_relation);
    if (!left || !right || right->empty()) return false;
    if (exactly_the_servers(tokens[index].text, *left, *right, is_quantified(tokens, index + 1), operands->second)) {
      return true;
    }
    const auto takes = [&](const std::set<std::string>& types, const std::string& parameter) {
      if (parameter == "-") return types.empty();
      return std::ranges::any_of(types, [&](const std::string& type) {
        // An array parameter may take any array (their casts follow the elements').
        if (parameter.ends_with("[]") && type.ends_with("[]")) return true;
        return type == parameter || catalog_.implicit_casts.contains(type + ">" + parameter);
      });
    };
    return std::ranges::none_of(operands->second, [&](const OperatorOperands& own) {
      if (or_computing_only && own.computes_only) return false;
      return own.loose || (takes(*left, own.left) && takes(*right, own.right));
    });
  }

  static bool is_quantified(const std::vector<Token>& tokens, std::size_t at) {
    return at < tokens.size() && tokens[at].kind == Kind::word && is_one_of(tokens[at].text, {"ANY", "ALL", "SOME"});
  }

  // One type each side (an array's element where the right side is
  // ANY/ALL), an operator the server defines for exactly them, and none of
  // the database's own taking exactly them: the server's own is the one
  // resolved, as an exact match is chosen before any cast is considered.
  static bool exactly_the_servers(const std::string& name, const std::set<std::string>& left,
                                  const std::set<std::string>& right, bool quantified,
                                  const std::vector<OperatorOperands>& own) {
    if (left.size() != 1 || right.size() != 1) return false;
    // A cast's type is read without its brackets: ANY's operand is an array.
    std::string element = *right.begin();
    if (quantified && element.ends_with("[]")) element.resize(element.size() - 2);
    const std::string& first = *left.begin();
    if (!server_defines_operator(name, first, element)) return false;
    return std::ranges::none_of(
        own, [&](const OperatorOperands& operands) { return operands.left == first && operands.right == element; });
  }

  // A configuration given by name as the first argument of a text search
  // function: the function takes it in and prints no name of it.
  static bool names_a_text_search_configuration(const std::vector<Token>& tokens, std::size_t cast) {
    return cast >= 3 && cast + 1 < tokens.size() && unicode_lower(tokens[cast + 1].text) == "regconfig" &&
           tokens[cast - 1].kind == Kind::literal && is_punct(tokens, cast - 2, '(') &&
           tokens[cast - 3].kind == Kind::word && listed(kTextSearchFunctions, tokens[cast - 3].text);
  }

  std::optional<AppError> expression(std::string_view text, const std::optional<std::string>& node_relation,
                                     bool operators_only = false) {
    const std::optional<std::vector<Token>> parsed = tokenize(text);
    if (!parsed) return unconfirmed_reads_error();
    const std::vector<Token>& tokens = *parsed;
    for (std::size_t index = 0; index < tokens.size();) {
      const Token& token = tokens[index];
      if (operators_only && token.kind != Kind::op) {
        ++index;
        continue;
      }
      if (token.kind == Kind::cast) {
        // A number cast to a name type prints any object's name, an index's too.
        if (index + 1 < tokens.size() && is_postgres_name_type(unicode_lower(tokens[index + 1].text)) &&
            !names_a_text_search_configuration(tokens, index)) {
          return catalog_text_error(tokens[index + 1].text);
        }
        index = skip_type(tokens, index);
        continue;
      }
      // EXPLAIN writes a window's definition as OVER (?): no operator.
      if (token.kind == Kind::op && token.text == "?" && index >= 2 && is_punct(tokens, index - 1, '(') &&
          is_punct(tokens, index + 1, ')') && tokens[index - 2].kind == Kind::word &&
          tokens[index - 2].text == "OVER") {
        ++index;
        continue;
      }
      if (token.kind == Kind::op) {
        if (!listed(kAllowedOperators, token.text)) return engine_operator_error(token.text);
        if (catalog_.operators.contains(token.text) &&
            !built_in_operator(tokens, index, node_relation, /*or_computing_only=*/true)) {
          return engine_unresolved_operator_error(token.text);
        }
        ++index;
        continue;
      }
      if (token.kind != Kind::word && token.kind != Kind::quoted) {
        ++index;
        continue;
      }
      if (plan_expression::is_keyword(token)) {  // a keyword: names are lower-case or quoted
        ++index;
        continue;
      }
      // A boolean constant: a column of that name is written quoted.
      if (token.kind == Kind::word && is_one_of(token.text, {"true", "false"}) && !is_punct(tokens, index + 1, '.')) {
        ++index;
        continue;
      }
      std::vector<std::string> chain = {token.text};
      std::size_t at = index + 1;
      bool star = false;
      while (is_punct(tokens, at, '.')) {
        if (at + 1 < tokens.size() && tokens[at + 1].kind == Kind::op && tokens[at + 1].text == "*") {
          star = true;
          at += 2;
          break;
        }
        if (!is_name(tokens, at + 1)) break;
        chain.push_back(tokens[at + 1].text);
        at += 2;
      }
      index = at;
      if (star) {
        const auto alias = aliases_.find(chain.back());
        if (alias == aliases_.end() || alias->second.empty() || catalog_.tables_with_hidden.contains(alias->second) ||
            catalog_.uncheckable_relations.contains(alias->second)) {
          return engine_whole_row_error();
        }
        continue;
      }
      const std::string name = unicode_lower(chain.back());
      const std::optional<std::string> qualifier =
          chain.size() > 1 ? std::optional<std::string>(chain[chain.size() - 2]) : std::nullopt;
      if (is_punct(tokens, at, '(')) {
        const std::optional<std::string> schema =
            qualifier ? std::optional<std::string>(unicode_lower(*qualifier)) : std::nullopt;
        if (!allowed_function(name, schema) && !privilege_test(name, schema, tokens, at) &&
            (schema || !built_in_by_its_arguments(name, tokens, at, node_relation))) {
          return engine_function_error(name);
        }
        continue;
      }
      if (chain.size() == 1 && token.kind == Kind::word && listed(kFieldWords, name)) continue;
      if (is_hidden(name)) return engine_hidden_column_error();
      if (auto refusal = catalog_column(name, qualifier)) return refusal;
      std::optional<std::string> relation = node_relation;
      if (qualifier) {
        const auto alias = aliases_.find(*qualifier);
        relation = alias != aliases_.end() ? std::optional<std::string>(alias->second) : std::nullopt;
        if (alias == aliases_.end() && catalog_.tables_with_hidden.contains(unicode_lower(*qualifier))) {
          relation = unicode_lower(*qualifier);
        }
      }
      if (renamed(name, relation)) return engine_hidden_column_error();
    }
    return std::nullopt;
  }

  // A column of a catalog relation must be one listed as carrying no schema text.
  std::optional<AppError> catalog_column(const std::string& column, const std::optional<std::string>& qualifier) const {
    std::string relation = node_catalog_;
    if (qualifier) {
      const auto found = catalog_aliases_.find(*qualifier);
      relation = found == catalog_aliases_.end() ? std::string() : found->second;
    }
    // A relation that holds stored values is refused as such where it is scanned.
    if (relation.empty() || listed(kValueRelations, relation) ||
        is_readable_postgres_catalog_column(relation, column)) {
      return std::nullopt;
    }
    // The names of relations list_tables gives, once their scan keeps no other kind.
    if (relation == "pg_class" && column == "relname" &&
        listed_kind_aliases_.contains(qualifier.value_or(node_alias_))) {
      return std::nullopt;
    }
    return catalog_text_error(relation + "." + column);
  }

  struct CteColumn {
    std::string expression;
    std::optional<std::string> relation;  // of the node that computes it
  };

  const RedactionPolicy& policy_;
  const PolicyCatalog& catalog_;
  std::map<std::string, std::string> aliases_;       // plan alias -> relation (empty for non-relations)
  std::map<std::string, std::string> cte_of_alias_;  // plan alias -> the CTE it scans
  std::map<std::string, std::optional<std::string>> function_scans_;  // plan alias -> a built-in's call it scans
  std::set<std::string> scanned_otherwise_;                           // aliases of nodes scanning no function
  std::map<std::string, std::optional<CteColumn>> cte_columns_;
  mutable std::set<std::string> typing_;                // CTEs whose column is being typed
  std::map<std::string, std::string> catalog_aliases_;  // plan alias -> catalog relation
  std::string node_catalog_;                            // the catalog relation the judged node scans, if any
  std::string node_alias_;                              // the judged node's alias, if any
  std::set<std::string> listed_kind_aliases_;           // pg_class scans kept to relations list_tables names
  std::set<std::string> statistic_aliases_;             // pg_statistic scans
  std::vector<std::vector<Token>> conjuncts_;           // of every condition of the plan
  bool only_inner_joins_ = true;
};

}  // namespace
}  // namespace plan_judging

AppError engine_hidden_column_error() {
  return AppError::query(
      "The server reports that this statement reads a column hidden from the assistant on this connection, so it "
      "doesn't run; name only visible columns, with no alias list or function that renames or reaches others.");
}

AppError engine_whole_row_error() {
  return AppError::query(
      "The server reports that this statement reads whole rows of a table with hidden columns, so it doesn't run; "
      "name the visible columns you need.");
}

AppError engine_function_error(std::string_view name) {
  return AppError::query("The server reports a call of " + plan_judging::curly(name) +
                         ", which isn't a built-in function the assistant may use on a connection with hidden "
                         "columns, so the statement doesn't run; use common built-in functions on visible columns.");
}

AppError engine_operator_error(std::string_view name) {
  return AppError::query("The server reports the operator " + plan_judging::curly(name) +
                         ", which isn't a built-in operator the assistant may use on a connection with hidden "
                         "columns, so the statement doesn't run; compare visible columns with the usual operators.");
}

AppError engine_unresolved_operator_error(std::string_view name) {
  return AppError::query("The server reports the operator " + plan_judging::curly(name) +
                         " on operands whose types don't show it is the built-in one rather than an operator of "
                         "this database's own of that name, so the statement doesn't run on a connection with hidden "
                         "columns; compare visible columns of ordinary types with each other or with constants, or "
                         "cast an operand to a built-in type such as ::text or ::integer.");
}

AppError engine_relation_error(std::string_view name) {
  return AppError::query("The server reports a read of " + plan_judging::curly(name) +
                         ", which holds stored values or other sessions' statements, so the statement doesn't run; "
                         "query the tables themselves, naming only visible columns.");
}

AppError unkept_statistics_error() {
  return AppError::query(
      "The server reports a read of the statistics in \u201cpg_statistic\u201d (the rows of pg_stats) that isn't kept "
      "to tables hiding no column, and they hold stored values, so the statement doesn't run on a connection with "
      "hidden columns; name each table, as in WHERE tablename = 'orders' or tablename IN ('orders', 'items'), with "
      "no OR, outer join or subquery around pg_stats.");
}

AppError engine_reached_routine_error(std::string_view name, std::string_view via) {
  const std::string how = via.empty() ? std::string() : " through " + std::string(via);
  return AppError::query("The server reports that this statement runs " + plan_judging::curly(name) + how +
                         ", a routine defined in this database that the assistant can't read, so it doesn't run on a "
                         "connection with hidden columns; cast only to built-in types and use built-in functions on "
                         "visible columns.");
}

AppError engine_trigger_error(std::string_view table) {
  return AppError::query("The table " + plan_judging::curly(table) +
                         " has triggers of this database's own, which run routines the assistant can't read, so a "
                         "change to it doesn't run on a connection with hidden columns; leave this change to the "
                         "user.");
}

std::vector<std::string> plan_conjuncts(std::string_view condition) {
  const std::vector<std::string> whole = {std::string(condition)};
  if (condition.size() < 2 || condition.front() != '(' || condition.back() != ')') return whole;
  const std::string_view inner = condition.substr(1, condition.size() - 2);
  std::vector<std::string> parts;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at < inner.size(); ++at) {
    const char character = inner[at];
    if (quote != 0) {
      // The deparser doubles a quote inside its literal or name.
      if (character == quote && at + 1 < inner.size() && inner[at + 1] == quote) {
        ++at;
      } else if (character == quote) {
        quote = 0;
      }
      continue;
    }
    if (character == '\'' || character == '"') {
      quote = character;
    } else if (character == '(') {
      ++depth;
    } else if (character == ')') {
      if (--depth < 0) return whole;
    } else if (depth == 0 && inner.substr(at).starts_with(" OR ")) {
      return whole;
    } else if (depth == 0 && inner.substr(at).starts_with(" AND ")) {
      parts.emplace_back(inner.substr(start, at - start));
      at += 4;
      start = at + 1;
    }
  }
  if (quote != 0 || depth != 0 || parts.empty()) return whole;
  parts.emplace_back(inner.substr(start));
  return parts;
}

bool is_allowed_postgres_function(std::string_view name) {
  return plan_judging::listed(plan_judging::kAllowedFunctions, name) ||
         plan_judging::listed(plan_judging::kRelationCounters, name);
}

std::span<const std::string_view> allowed_postgres_functions() { return plan_judging::kAllowedFunctions; }

AppError unconfirmed_reads_error() {
  return AppError::query(
      "The server couldn't confirm what this statement reads, so it doesn't run on a connection with hidden columns; "
      "send one plain SELECT naming only visible columns.");
}

std::optional<AppError> postgres_plan_refusal(const nlohmann::json& explained, const RedactionPolicy& policy,
                                              const PolicyCatalog& catalog) {
  return plan_judging::PlanJudge(policy, catalog).judge(explained);
}

}  // namespace pelmar
