#include "gate/redact/plan_check.hpp"

#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {
namespace plan_check_test {
namespace {

using nlohmann::json;

// A plan of one scan of `relation` as `alias` whose parent (a Hash Join, or
// nothing) holds `output`.
json plan_of(const json& output, const json& scan_output, std::string_view relation = "users",
             std::string_view alias = "u") {
  json scan = {{"Node Type", "Seq Scan"}, {"Relation Name", relation}, {"Alias", alias}, {"Output", scan_output}};
  json root = {{"Node Type", "Hash Join"}, {"Output", output}, {"Plans", json::array({scan})}};
  return json::array({{{"Plan", root}}});
}

struct Case {
  json plan;
  std::string_view refusal;  // empty: allowed
};

// Each plan judged: allowed, or refused with a message holding its part
// (and `also`, where given).
void expect_judged(std::span<const Case> cases, const RedactionPolicy& policy, const PolicyCatalog& catalog,
                   std::string_view also = {}) {
  for (const auto& [plan, refusal] : cases) {
    const std::optional<AppError> judged = postgres_plan_refusal(plan, policy, catalog);
    if (refusal.empty()) {
      EXPECT_FALSE(judged) << plan.dump() << ": " << judged->message;
      continue;
    }
    ASSERT_TRUE(judged) << plan.dump();
    EXPECT_EQ(judged->kind, ErrorKind::queryError);
    EXPECT_NE(judged->message.find(refusal), std::string::npos) << plan.dump() << "\n" << judged->message;
    EXPECT_NE(judged->message.find(also), std::string::npos) << judged->message;
  }
}

TEST(PlanCheck, WhatThePlanShows) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.column_names = {"id", "name", "ssn"};
  catalog.routines = {"leak"};
  catalog.operators = {"==="};
  const RedactionPolicy policy{{"ssn", "*card*"}, {}, DataMode::full};
  const Case cases[] = {
      {plan_of({"u.name", "lower(u.name)"}, {"u.id", "u.name", "u.ssn"}), ""},
      {plan_of({"(SUBSTRING(u.name FROM 1 FOR 2))", "((u.name)::character varying(3))"}, {}), ""},
      {plan_of({"(EXTRACT(year FROM now()))", "(u.id = ANY ('{1,2}'::integer[]))"}, {}), ""},
      {plan_of({"u.ssn"}, {}), "reads a column hidden"},
      {plan_of({"u.card_no"}, {}), "reads a column hidden"},
      {plan_of({"u.c"}, {}), "reads a column hidden"},  // renamed through an alias list
      {plan_of({"to_json(u.*)"}, {}), "whole rows"},
      {plan_of({"leak(u.id)"}, {}), "\u201cleak\u201d"},
      {plan_of({"public.lower(u.name)"}, {}), "\u201clower\u201d"},
      {plan_of({"query_to_xml('select 1'::text, true, false, ''::text)"}, {}), "\u201cquery_to_xml\u201d"},
      {plan_of({"(u.name === 'x'::text)"}, {}), "operator \u201c===\u201d"},
      {plan_of({"(u.name ## 'x'::text)"}, {}), "operator \u201c##\u201d"},
      // A distance the catalog doesn't hold as the database's own is a built-in's.
      {plan_of({"(u.name <-> 'x'::text)"}, {}), ""},
      {plan_of({"s.stavalues1"}, {}, "pg_statistic", "s"), "\u201cpg_statistic\u201d"},
      // A text search configuration taken in by name, and names printed from a number.
      {plan_of({"ts_headline('simple'::regconfig, u.name, '''quick'''::tsquery)"}, {}), ""},
      {plan_of({"(to_tsvector('english'::regconfig, u.name) @@ '''a'''::tsquery)"}, {}), ""},
      {plan_of({"('english'::regconfig)::text"}, {}), "\u201cregconfig\u201d"},
      {plan_of({"lower(('16384'::regclass)::text)"}, {}), "\u201cregclass\u201d"},
      {plan_of({"to_tsvector(u.name, (u.name)::regconfig)"}, {}), "\u201cregconfig\u201d"},
      {plan_of({"u.name"}, {"ssn"}), ""},  // a scan below a join hands up every column
      {json::array({{{"Plan", {{"Node Type", "Seq Scan"}, {"Relation Name", "users"}, {"Output", {"ssn"}}}}}}),
       "reads a column hidden"},
      {json::array({{{"Plan", {{"Node Type", "Function Scan"}, {"Function Name", "pg_stat_get_activity"}}}}}),
       "\u201cpg_stat_get_activity\u201d"},
      {json::object(), "couldn't confirm"},
      {json::array({{{"Plan", {{"Node Type", "Result"}, {"Output", {"\\u0001"}}}}}}), "couldn't confirm"},
      {json::array({{{"Plan", {{"Node Type", "Result"}, {"Output", {"'open"}}}}}}), "couldn't confirm"},
      {json::array({{{"Plan", {{"Node Type", "Result"}, {"Plans", "x"}}}}}), "couldn't confirm"},
  };
  expect_judged(cases, policy, catalog);
}

// Operators that share a name with one of the database's own (hstore's and
// citext's = and -): the built-in where the operands' types show no own
// operator of the name takes them, else refused with what to send.
TEST(PlanCheck, OperatorsToldByTheirOperandsTypes) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.column_names = {"id", "name", "ssn", "tags", "nick"};
  catalog.operators = {"=", "-", "~~*", "||"};
  catalog.routines = {"my_func"};
  catalog.operator_operands["="] = {{"hstore", "hstore", false}, {"citext", "citext", false}};
  catalog.operator_operands["-"] = {{"hstore", "text", false}};
  catalog.operator_operands["~~*"] = {{"citext", "text", false}};
  catalog.operator_operands["||"] = {{"hstore", "hstore", false}};
  catalog.implicit_casts = {"citext>text"};
  catalog.column_types = {
      {"users.id", {"integer"}}, {"users.name", {"text"}}, {"users.tags", {"hstore"}}, {"users.nick", {"citext"}}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const Case cases[] = {
      {plan_of({"(u.id = 1)"}, {}), ""},
      {plan_of({"(u.name = 'bob'::text)"}, {}), ""},
      {plan_of({"(u.id - 1)", "(- u.id)"}, {}), ""},
      {plan_of({"((u.id)::numeric = 1.5)"}, {}), ""},
      {plan_of({"(u.id = ANY ('{1,2}'::integer[]))"}, {}), ""},
      {plan_of({"(u.name ~~* 'a%'::text)"}, {}), ""},
      {plan_of({"(u.tags = u.tags)"}, {}), "operands whose types don't show"},
      {plan_of({"(u.tags - 'a'::text)"}, {}), "operands whose types don't show"},
      {plan_of({"(u.nick = u.nick)"}, {}), "operands whose types don't show"},
      {plan_of({"(u.nick ~~* 'a%'::text)"}, {}), "operands whose types don't show"},
      {plan_of({"(lower(u.name) = 'x'::text)"}, {}), ""},
      {plan_of({"((upper(u.name) || '-'::text) || u.name)"}, {}), ""},
      {plan_of({"((u.id - 1) > 10)"}, {}), ""},
      {plan_of({"((u.tags - 'a'::text) = u.tags)"}, {}), "operands whose types don't show"},
      // A scan's own target list below a join is judged for its operators.
      {plan_of({"u.id"}, {"(u.tags = u.tags)"}), "operands whose types don't show"},
  };
  expect_judged(cases, policy, catalog, "cast an operand");
}

// PostGIS casts text to geometry unasked, and defines = and > on geometry:
// operands of exactly the types a server's operator takes resolve to it
// before any cast is tried; where an own operator takes them exactly, or a
// side's type isn't shown, it stays refused.
TEST(PlanCheck, AnExactMatchOfTheServersOperatorIsThatOperator) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.column_names = {"id", "name", "ssn", "starts", "shape"};
  catalog.operators = {"=", ">", "?", "||"};
  catalog.operator_operands["="] = {{"geometry", "geometry", false}};
  catalog.operator_operands["?"] = {{"hstore", "text", true}};
  catalog.operator_operands[">"] = {{"geometry", "geometry", false}};
  catalog.operator_operands["||"] = {{"text", "text", false}};
  catalog.implicit_casts = {"text>geometry"};
  catalog.column_types = {{"users.id", {"integer"}},
                          {"users.name", {"text"}},
                          {"users.starts", {"timestamp with time zone"}},
                          {"users.shape", {"geometry"}}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const Case cases[] = {
      {plan_of({"(u.name = 'x'::text)"}, {}), ""},
      {plan_of({"(u.name = ANY ('{a,b}'::text[]))"}, {}), ""},
      {plan_of({"(u.starts > (now() - '10 years'::interval))"}, {}), ""},
      {plan_of({"row_number() OVER (?)"}, {}), ""},
      {plan_of({"u.id", "u.name"}, {"(name > 'a'::text)"}), ""},
      {plan_of({"(u.shape = u.shape)"}, {}), "operands whose types don't show"},
      {plan_of({"(u.name = u.shape)"}, {}), "operands whose types don't show"},
      {plan_of({"(u.name = lower_of(u.name))"}, {}), "operands whose types don't show"},
      // The database's own takes exactly text || text.
      {plan_of({"(u.name || 'x'::text)"}, {}), "operands whose types don't show"},
  };
  expect_judged(cases, policy, catalog);
}

// A calendar: the days a set-returning function makes (`schema` the one
// the plan names), joined to the events of a table with hidden columns.
json calendar_plan(std::string_view call, std::string_view schema, std::string_view condition,
                   std::string_view days_alias = "d") {
  json days = {{"Node Type", "Function Scan"},
               {"Function Name", "generate_series"},
               {"Alias", days_alias},
               {"Output", {"d.d"}},
               {"Function Call", call}};
  if (!schema.empty()) days["Schema"] = schema;
  const json events = {
      {"Node Type", "Seq Scan"}, {"Relation Name", "users"}, {"Alias", "e"}, {"Output", {"e.id", "e.starts"}}};
  const json join = {{"Node Type", "Merge Join"},
                     {"Output", {"d.d", "e.id"}},
                     {"Merge Cond", condition},
                     {"Plans", json::array({days, events})}};
  return json::array({{{"Plan", join}}});
}

// Routines and operators of extensions listed as computing from their
// arguments alone are judged by those arguments; a built-in's call is typed
// by the overload its arguments' types match exactly.
TEST(PlanCheck, ListedExtensionCodeAndTypedBuiltInCalls) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.column_names = {"id", "name", "ssn", "geom", "during", "starts", "nick"};
  catalog.routines = {"st_x", "st_area"};
  catalog.extension_routines = {"st_x"};
  catalog.operators = {"%", "&&", "=", "<->"};
  catalog.operator_operands["%"] = {{"text", "text", false, true}};
  catalog.operator_operands["<->"] = {{"text", "text", false, true}, {"integer", "integer", false, false}};
  catalog.operator_operands["&&"] = {{"integer", "integer", false, true}, {"text", "text", false, false}};
  catalog.operator_operands["="] = {{"citext", "citext", false, false}};
  catalog.column_types = {{"users.name", {"text"}},
                          {"users.ssn", {"text"}},
                          {"users.geom", {"geometry"}},
                          {"users.during", {"tstzrange"}},
                          {"users.starts", {"timestamp with time zone"}},
                          {"users.nick", {"citext"}}};
  const std::string tz = "timestamp with time zone";
  catalog.built_in_overloads["date_trunc"] = {{{"text", tz}, tz}, {{"text", "interval"}, "interval"}};
  catalog.built_in_overloads["generate_series"] = {{{tz, tz, "interval"}, tz}, {{"integer", "integer"}, "integer"}};
  catalog.built_in_overloads["upper"] = {{{"text"}, "text"}, {{"anyrange"}, "anyelement"}};
  catalog.built_in_overloads["concat"] = {{{"\"any\""}, "text", true}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const std::string days =
      "generate_series('2026-01-01 00:00:00+00'::" + tz + ", '2026-01-03 00:00:00+00'::" + tz + ", '1 day'::interval)";
  const std::string same_day = "(d.d = (date_trunc('day'::text, e.starts)))";
  const Case cases[] = {
      {plan_of({"st_x(u.geom)", "public.st_x(u.geom)"}, {}), ""},
      {plan_of({"st_x(u.ssn)"}, {}), "reads a column hidden"},
      {plan_of({"st_area(u.geom)"}, {}), "\u201cst_area\u201d"},
      {plan_of({"(u.name % 'ann'::text)", "((u.id)::integer && 1)"}, {}), ""},
      {plan_of({"(u.ssn % 'ann'::text)"}, {}), "reads a column hidden"},
      // A listed extension's distance, beside a hand-made one of the same name.
      {plan_of({"(u.name <-> 'ann'::text)"}, {}), ""},
      {plan_of({"(u.ssn <-> 'ann'::text)"}, {}), "reads a column hidden"},
      {plan_of({"((u.id)::integer <-> 1)"}, {}), "operands whose types don't show"},
      // Another of the name is hand-made and takes text.
      {plan_of({"(u.name && 'x'::text)"}, {}), "operands whose types don't show"},
      {calendar_plan(days, "pg_catalog", same_day), ""},
      {calendar_plan(days, "pg_catalog", "(d.d = e.nick)"), "operands whose types don't show"},
      // Rows of a function the plan doesn't show to be the built-in, or an alias also given to a table's scan.
      {calendar_plan(days, "public", same_day), "operands whose types don't show"},
      {calendar_plan(days, "", same_day), "operands whose types don't show"},
      {calendar_plan(days, "pg_catalog", "(e.id = (date_trunc('day'::text, e.starts)))", "e"),
       "operands whose types don't show"},
      // No overload takes exactly a tstzrange: upper's result isn't known to be text.
      {plan_of({"(upper(u.during) = u.nick)"}, {}), "operands whose types don't show"},
      {plan_of({"(upper(u.name) = u.name)"}, {}), ""},
      // A range's bounds and their kinds compute from it alone.
      {plan_of({"upper(u.during)", "upper_inc(u.during)", "lower_inc(u.during)", "lower_inf(u.during)"}, {}), ""},
      // Every overload gives text, whichever is resolved.
      {plan_of({"(concat(u.name, u.nick) = u.name)"}, {}), ""},
  };
  expect_judged(cases, policy, catalog);
}

// A recursive CTE's column has the type of its first term's one output,
// as the engine plans it; an operator on it is then told from citext's.
json recursive_cte_plan(std::string_view first_term_output, std::string_view filter,
                        std::string_view first_term_relation = "") {
  json first = {{"Node Type", first_term_relation.empty() ? "Result" : "Seq Scan"},
                {"Output", json::array({first_term_output})}};
  if (!first_term_relation.empty()) {
    first["Relation Name"] = first_term_relation;
    first["Alias"] = first_term_relation;
  }
  const json work = {{"Node Type", "WorkTable Scan"},
                     {"CTE Name", "n"},
                     {"Alias", "n_1"},
                     {"Output", json::array({"n_1.i"})},
                     {"Filter", filter}};
  const json cte = {{"Node Type", "Recursive Union"}, {"Subplan Name", "CTE n"}, {"Plans", json::array({first, work})}};
  const json scan = {{"Node Type", "CTE Scan"}, {"CTE Name", "n"}, {"Alias", "n"}, {"Output", json::array({"n.i"})}};
  return json::array(
      {{{"Plan", {{"Node Type", "Aggregate"}, {"Output", {"sum(n.i)"}}, {"Plans", json::array({cte, scan})}}}}});
}

TEST(PlanCheck, ACteColumnIsTypedByWhatItsFirstTermGives) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.column_names = {"id", "name", "ssn", "nick", "tags"};
  catalog.operators = {"<"};
  catalog.operator_operands["<"] = {{"citext", "citext", false}};
  catalog.implicit_casts = {"citext>text"};
  catalog.column_types = {{"users.id", {"integer"}}, {"users.nick", {"citext"}}, {"users.name", {"text"}}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  json twice = recursive_cte_plan("1", "(n_1.i < 5)");
  twice[0]["Plan"]["Plans"].push_back(twice[0]["Plan"]["Plans"][0]);  // a second CTE of the same name
  json wide = recursive_cte_plan("1", "(n_1.i < 5)");
  wide[0]["Plan"]["Plans"][0]["Plans"][0]["Output"] = {"1", "2"};
  const Case cases[] = {
      {recursive_cte_plan("1", "(n_1.i < 5)"), ""},
      {recursive_cte_plan("users.id", "(n_1.i < 5)", "users"), ""},
      {recursive_cte_plan("users.nick", "(n_1.i < n_1.i)", "users"), "operands whose types don't show"},
      {recursive_cte_plan("users.name", "(n_1.i < n_1.i)", "users"), ""},
      {recursive_cte_plan("users.tags", "(n_1.i < 5)", "users"), "operands whose types don't show"},  // type unknown
      {twice, "operands whose types don't show"},
      {wide, "operands whose types don't show"},
  };
  expect_judged(cases, policy, catalog, "cast an operand");
}

// pg_class names indexes and sequences too: a relation's name is read
// where its scan first keeps only the kinds list_tables names.
TEST(PlanCheck, RelationNamesWhereTheScanKeepsListedKinds) {
  const PolicyCatalog catalog;
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const auto names_with = [](std::string_view filter, std::string_view read = "c.relname") {
    json plan = plan_of({read, "pg_stat_get_live_tuples(c.oid)"}, {"c.oid", "c.relname"}, "pg_class", "c");
    plan[0]["Plan"]["Plans"][0]["Filter"] = filter;
    return plan;
  };
  const Case cases[] = {
      {names_with("(c.relkind = ANY ('{r,t,m,p}'::\"char\"[]))"), ""},
      {names_with("(c.relkind = 'r'::\"char\")"), ""},
      {names_with("((c.relkind = 'v'::\"char\") AND (c.relname ~~ 'o%'::text))"), ""},
      {names_with("(c.relkind = ANY ('{r,i}'::\"char\"[]))"), "pg_class.relname"},
      {names_with("(c.relkind = 'S'::\"char\")"), "pg_class.relname"},
      {names_with("((c.relkind = 'r'::\"char\") OR (c.relname ~~ 'o%'::text))"), "pg_class.relname"},
      {names_with("((c.relname ~~ 'o%'::text) AND (c.relkind = 'r'::\"char\"))"), "pg_class.relname"},
      {names_with("(c.relkind <> 'i'::\"char\")"), "pg_class.relname"},
      {names_with("(d.relkind = 'r'::\"char\")"), "pg_class.relname"},
      {names_with("(c.relkind = 'r'::\"char\")", "d.relname"), ""},  // no scan of d: no catalog relation
      {plan_of({"c.relname"}, {"c.oid"}, "pg_class", "c"), "pg_class.relname"},
  };
  expect_judged(cases, policy, catalog);
}

// pg_statistic's stored values: read only where each row is joined, through
// inner joins alone, to a pg_class scan kept to tables that hide nothing.
TEST(PlanCheck, StatisticsRowsKeptToTablesThatHideNothing) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"secret_mail"};
  catalog.tables_with_hidden = {"people"};
  catalog.relations = {"orders", "people", "items"};
  catalog.index_names = {"people_mail_lower", "items"};  // an index of another schema named as the table
  const RedactionPolicy policy{{"secret_*"}, {}, DataMode::full};
  const auto statistics = [](std::string_view kept, std::string_view join = "Inner",
                             std::string_view tie = "(s.starelid = c.oid)") {
    json tables = {{"Node Type", "Index Scan"},
                   {"Relation Name", "pg_class"},
                   {"Alias", "c"},
                   {"Index Cond", kept},
                   {"Output", {"c.oid", "c.relname"}}};
    json values = {{"Node Type", "Index Scan"},
                   {"Relation Name", "pg_statistic"},
                   {"Alias", "s"},
                   {"Index Cond", tie},
                   {"Output", {"s.starelid", "s.stavalues1"}}};
    json root = {{"Node Type", "Nested Loop"},
                 {"Join Type", join},
                 {"Output", {"c.relname", "s.stavalues1"}},
                 {"Plans", json::array({tables, values})}};
    return json::array({{{"Plan", root}}});
  };
  json per_row = statistics("(c.relname = 'orders'::name)");
  per_row[0]["Plan"]["Plans"][1]["Parent Relationship"] = "SubPlan";
  const Case cases[] = {
      {statistics("(c.relname = 'orders'::name)"), ""},
      {statistics("(c.relname = ANY ('{orders,orders}'::name[]))"), ""},
      {statistics("(c.relname = 'orders'::name)", "Inner", "(c.oid = s.starelid)"), ""},
      {statistics("(c.relname = 'people'::name)"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'items'::name)"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'people_mail_lower'::name)"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'unknown'::name)"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = ANY ('{orders,people}'::name[]))"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = ANY ('{orders,\"people\"}'::name[]))"), "isn't kept to tables hiding no column"},
      {statistics("((c.relname = 'orders'::name) OR (c.relnatts > 0))"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'orders'::name)", "Left"), "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'orders'::name)", "Inner", "(s.starelid = c.relnamespace)"),
       "isn't kept to tables hiding no column"},
      {statistics("(c.relname = 'orders'::name)", "Inner", "(s.starelid <> c.oid)"),
       "isn't kept to tables hiding no column"},
      {per_row, "isn't kept to tables hiding no column"},
  };
  expect_judged(cases, policy, catalog);
}

// Row security's filter leads a scan's filter as the catalog read it, under
// the scan's alias; what follows it is judged, and anything else (moved,
// merged, another schema's table of the name) is judged whole.
TEST(PlanCheck, TheRowPolicyFilterLeadingAScanIsTheDatabasesOwn) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"customers"};
  catalog.column_names = {"id", "name", "ssn"};
  catalog.row_policy_filters["customers"] = {"public", "customers", {"(customers.ssn <> 'a AND (b'::text)"}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  const auto scan = [](std::string_view filter, std::string_view schema = "public") {
    json plan = plan_of({"c.id"}, {"c.id"}, "customers", "c");
    plan[0]["Plan"]["Plans"][0]["Filter"] = filter;
    plan[0]["Plan"]["Plans"][0]["Schema"] = schema;
    return plan;
  };
  const Case cases[] = {
      {scan("(c.ssn <> 'a AND (b'::text)"), ""},
      {scan("((c.ssn <> 'a AND (b'::text) AND (c.id > 0) AND (c.name <> 'x'::text))"), ""},
      {scan("((c.ssn <> 'a AND (b'::text) AND (c.ssn <> 'x'::text))"), "hidden"},
      {scan("((c.id > 0) AND (c.ssn <> 'a AND (b'::text))"), "hidden"},
      {scan("((c.ssn <> 'a AND (b'::text) OR (c.id > 0))"), "hidden"},
      {scan("(c.ssn <> 'a AND (c'::text)"), "hidden"},
      {scan("(d.ssn <> 'a AND (b'::text)"), "hidden"},
      {scan("(c.ssn <> 'a AND (b'::text)", "archive"), "hidden"},
  };
  expect_judged(cases, policy, catalog);
  EXPECT_EQ(plan_conjuncts("((a.x = 'p AND q'::text) AND (a.y = \"odd)\".z))"),
            (std::vector<std::string>{"(a.x = 'p AND q'::text)", "(a.y = \"odd)\".z)"}));
}

}  // namespace
}  // namespace plan_check_test
}  // namespace pelmar
