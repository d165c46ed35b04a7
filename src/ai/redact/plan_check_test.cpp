/*
 * Runs postgres_plan_refusal on hand-built JSON plans and checks each verdict against a table of
 * cases. Both tests fill a PolicyCatalog and a RedactionPolicy in memory, then pass their cases to
 * one shared loop that compares the refusal message. The first test covers columns, whole rows,
 * functions, operators, system tables and malformed plans. The second covers operator names that
 * exist both built in and in the database, where the verdict turns on operand types.
 */
#include "ai/redact/plan_check.hpp"

#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "ai/redact/policy_catalog.hpp"
#include "ai/redact/redaction_policy.hpp"

namespace pelmar {
namespace plan_check_test {
namespace {

using nlohmann::json;

// A plan of one scan of `relation` as `alias` whose parent (a Hash Join, or
// nothing) holds `output`.
json plan_of(const json& output, const json& scan_output, std::string_view relation = "users",
             std::string_view alias = "u") {
  // Outputs say `u.id` while the catalog keys types as `users.id`; the scan's alias and relation
  // connect the two. A `{}` passed for scan_output becomes JSON null, not an empty array.
  json scan = {{"Node Type", "Seq Scan"}, {"Relation Name", relation}, {"Alias", alias}, {"Output", scan_output}};
  json root = {{"Node Type", "Hash Join"}, {"Output", output}, {"Plans", json::array({scan})}};
  // EXPLAIN's JSON format has this shape: an array holding one object with a "Plan" key.
  return json::array({{{"Plan", root}}});
}

// Unpacked by position in the loop, so the field order matters.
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
      // The streamed text is evaluated only when the expectation fails, so an empty `judged` is
      // never dereferenced here.
      EXPECT_FALSE(judged) << plan.dump() << ": " << judged->message;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference `judged`; a failure here also
    // skips the remaining cases.
    ASSERT_TRUE(judged) << plan.dump();
    EXPECT_EQ(judged->kind, ErrorKind::queryError);
    EXPECT_NE(judged->message.find(refusal), std::string::npos) << plan.dump() << "\n" << judged->message;
    // An empty `also` is found at position 0, so this passes when the caller gives none.
    EXPECT_NE(judged->message.find(also), std::string::npos) << judged->message;
  }
}

TEST(PlanCheck, WhatThePlanShows) {
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  // `u.c` is not among these names and must be refused, since it could be `ssn` under another
  // name.
  catalog.column_names = {"id", "name", "ssn"};
  catalog.routines = {"leak"};
  // Being absent from this list doesn't make an operator allowed: `<->` is not here and must still
  // be refused.
  catalog.operators = {"==="};
  // `*card*` covers `card_no`, which hidden_columns doesn't list.
  const RedactionPolicy policy{{"ssn", "*card*"}, {}, DataMode::full};
  // Position matters: `ssn` in the output of a scan below a join passes, but the same output on a
  // root scan is refused.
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
      {plan_of({"(u.name <-> 'x'::text)"}, {}), "operator \u201c<->\u201d"},
      {plan_of({"s.stavalues1"}, {}, "pg_statistic", "s"), "\u201cpg_statistic\u201d"},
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
  // Each of these names also has operand types below, so the name alone must not cause a refusal,
  // unlike `===` in the test above.
  catalog.operators = {"=", "-", "~~*", "||"};
  catalog.routines = {"my_func"};
  // With integer operands, `u.id = 1` fits neither pair and passes; `u.tags = u.tags` fits the
  // hstore pair and is refused.
  catalog.operator_operands["="] = {{"hstore", "hstore", false}, {"citext", "citext", false}};
  catalog.operator_operands["-"] = {{"hstore", "text", false}};
  catalog.operator_operands["~~*"] = {{"citext", "text", false}};
  catalog.operator_operands["||"] = {{"hstore", "hstore", false}};
  // The cast runs from citext to text only, so a text operand such as `u.name` doesn't turn into
  // citext and its `=` stays allowed.
  catalog.implicit_casts = {"citext>text"};
  catalog.column_types = {
      {"users.id", {"integer"}}, {"users.name", {"text"}}, {"users.tags", {"hstore"}}, {"users.nick", {"citext"}}};
  const RedactionPolicy policy{{"ssn"}, {}, DataMode::full};
  // Nested cases need the type of an inner result: `upper(u.name) || '-'::text` has to count as
  // text before the outer `||` can pass.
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

}  // namespace
}  // namespace plan_check_test
}  // namespace pelmar
