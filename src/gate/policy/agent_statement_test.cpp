/*
 * Checks the explain rewriting, the refusals and the masking on plain strings and hand-built
 * policies, with no server or driver. The explain and subquery tests run tables of cases through
 * one loop, and the masking tests change JSON values in place and then read them back. Failure
 * output carries the SQL or message concerned, so a broken table row can be found.
 */
#include "gate/policy/agent_statement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using Json = nlohmann::json;

// One request and what agent_explain must make of it. For a refused row the loop stops after the
// error message, so plan_text and analyze_dropped aren't compared.
struct ExplainCase {
  Engine engine;
  std::string_view sql;
  std::string_view statement;  // empty: refused
  std::string_view plan_text;
  bool analyze_dropped;
};

// Covers both paths of agent_explain. The PostgreSQL rows show options dropped, kept and refused;
// the others show prefixes peeled in order. "ANALYZE false" expects no dropped flag, and
// FORMAT=JSON is accepted on MariaDB but refused on SQLite.
TEST(AgentExplain, NeverRunsTheStatementAndRefusesOptionsItCantRead) {
  constexpr ExplainCase kCases[] = {
      {Engine::postgres, "SELECT 1", "SELECT 1", "SELECT 1", false},
      {Engine::postgres, "EXPLAIN ANALYZE SELECT 1", "SELECT 1", "SELECT 1", true},
      {Engine::postgres, "explain (analyze, buffers, format json) SELECT 1;", "SELECT 1",
       "EXPLAIN (format json) SELECT 1", true},
      {Engine::postgres, "EXPLAIN (ANALYZE false, VERBOSE) SELECT 1", "SELECT 1", "EXPLAIN (verbose true) SELECT 1",
       false},
      {Engine::postgres, "EXPLAIN (GENERIC_PLAN) SELECT 1", "", "", false},
      {Engine::mysql, "EXPLAIN ANALYZE SELECT 1", "SELECT 1", "SELECT 1", true},
      {Engine::mysql, "explain select id from t", "select id from t", "select id from t", false},
      {Engine::mysql, "EXPLAIN FORMAT=JSON SELECT 1", "SELECT 1", "FORMAT=JSON SELECT 1", false},
      {Engine::mysql, "explain format = json select id from t", "select id from t", "FORMAT=JSON select id from t",
       false},
      {Engine::mysql, "EXPLAIN ANALYZE FORMAT=JSON SELECT 1", "SELECT 1", "FORMAT=JSON SELECT 1", true},
      {Engine::mysql, "EXPLAIN FORMAT=TRADITIONAL SELECT 1", "", "", false},
      {Engine::mysql, "EXPLAIN FORMAT=JSONX SELECT 1", "", "", false},
      {Engine::mysql, "EXPLAIN EXTENDED SELECT 1", "", "", false},
      {Engine::sqlite, "EXPLAIN FORMAT=JSON SELECT 1", "", "", false},
      {Engine::mssql, "SELECT 1", "SELECT 1", "SELECT 1", false},
      {Engine::sqlite, "EXPLAIN QUERY PLAN SELECT id FROM t", "SELECT id FROM t", "SELECT id FROM t", false},
      {Engine::sqlite, "EXPLAIN SELECT id FROM t", "SELECT id FROM t", "SELECT id FROM t", false},
  };
  for (const ExplainCase& c : kCases) {
    const Result<AgentExplain> explain = agent_explain(c.sql, c.engine);
    if (c.statement.empty()) {
      // ASSERT rather than EXPECT, because the next lines read the error, which a successful
      // result doesn't hold; the same goes for the value further down.
      ASSERT_FALSE(explain) << c.sql;
      // Each engine's refusal names only the options it takes.
      const std::string_view named = c.engine == Engine::postgres ? "FORMAT, VERBOSE"
                                     : c.engine == Engine::mysql  ? "after FORMAT=JSON;"
                                                                  : "the statement alone; send it without options";
      // Looks for a fragment that occurs in one engine's message and not in the others, so a
      // mixed-up switch branch would fail here.
      EXPECT_NE(explain.error().message.find(named), std::string::npos) << c.sql << ": " << explain.error().message;
      continue;
    }
    ASSERT_TRUE(explain) << c.sql << ": " << explain.error().message;
    EXPECT_EQ(explain->statement, c.statement) << c.sql;
    EXPECT_EQ(explain->plan_text, c.plan_text) << c.sql;
    EXPECT_EQ(explain->analyze_dropped, c.analyze_dropped) << c.sql;
  }
}

// Each row that isn't refused misses one condition: no hidden table named, an engine outside the
// rule, or a single SELECT.
TEST(AgentExplain, SubqueriesOverHiddenTablesAreNotExplainedWhereThePlannerRunsThem) {
  // Holds the word SELECT twice, the smallest count that is refused.
  constexpr std::string_view kSubquery = "SELECT id FROM orders WHERE person_id = (SELECT id FROM people)";
  const struct {
    Engine engine;
    std::string_view sql;
    bool names_hidden_table;
    bool refused;
  } kCases[] = {
      {Engine::mysql, kSubquery, true, true},
      {Engine::mssql, kSubquery, true, true},
      {Engine::mysql, kSubquery, false, false},
      {Engine::postgres, kSubquery, true, false},
      {Engine::mysql, "SELECT id FROM people", true, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(subquery_explain_refusal(c.engine, c.sql, c.names_hidden_table).has_value(), c.refused) << c.sql;
  }
}

// The first row must come back unchanged, since both of its literals stand in the statement. The
// others cover a value the statement lacks, an open quote, cells that aren't text, and a nested
// JSON plan.
TEST(AgentAnswers, PlanLiteralsTheStatementDoesntHoldAreMasked) {
  // The doubled quote matters: the plan spells the literal the same way, and the lookup compares
  // the escaped form.
  const std::string statement = "SELECT id FROM users WHERE name = 'ann' AND note <> 'it''s'";
  std::vector<std::vector<Json>> rows = {
      {"Filter: ((name = 'ann'::text) AND (note <> 'it''s'::text))"},
      {"Output: '123-45-6789'::text, 42"},
      {"Filter: (x = 'open"},
      {7, nullptr},
      {Json::parse(R"json([{"Plan": {"Output": ["'123-45-6789'::text"], "Filter": "(name = 'ann'::text)"}}])json")},
  };
  mask_plan_rows(statement, rows);
  EXPECT_EQ(rows[0][0], "Filter: ((name = 'ann'::text) AND (note <> 'it''s'::text))");
  // Only the quoted part is replaced; the cast after it and the bare number stay.
  EXPECT_EQ(rows[1][0], "Output: '\u2039redacted\u203a'::text, 42");
  // The input had no closing quote, and the mask adds one.
  EXPECT_EQ(rows[2][0], "Filter: (x = '\u2039redacted\u203a'");
  EXPECT_EQ(rows[3][0], 7);
  // Reached through array, object, object and array, which shows that masking follows nested
  // members down to the text.
  EXPECT_EQ(rows[4][0][0]["Plan"]["Output"][0], "'\u2039redacted\u203a'::text");
  EXPECT_EQ(rows[4][0][0]["Plan"]["Filter"], "(name = 'ann'::text)");
}

// Goes through the policies in turn: redact patterns, the numbers-only mode with no pattern, and a
// policy that hides nothing.
TEST(AgentAnswers, NoticesAreWithheldWhereAnythingIsHidden) {
  RedactionPolicy hiding;
  hiding.redact = {"ssn"};
  Json two = Json::array({"ssn 123-45-6789", "done"});
  mask_notices(hiding, two);
  // Two notices become one message; the number sent survives only in its wording.
  ASSERT_EQ(two.size(), 1U);
  EXPECT_EQ(two[0].get<std::string>().find("123-45-6789"), std::string::npos);
  EXPECT_NE(two[0].get<std::string>().find("sent 2 notices"), std::string::npos) << two[0];

  Json none = Json::array();
  mask_notices(hiding, none);
  // An empty list must not turn into a message about 0 notices.
  EXPECT_TRUE(none.empty());

  RedactionPolicy numbers;
  numbers.data_mode = DataMode::schema_and_numbers;
  Json one = Json::array({"x"});
  mask_notices(numbers, one);
  // The space after "notice" is part of the check: it rules out the plural for a single one.
  EXPECT_NE(one[0].get<std::string>().find("sent 1 notice "), std::string::npos) << one[0];

  const RedactionPolicy open;
  Json kept = Json::array({"x"});
  mask_notices(open, kept);
  EXPECT_EQ(kept, Json::array({"x"}));
}

// The pattern card* matches every card name used here, so the catalog makes the difference:
// card_kinds is a known relation and no hidden column, while card_number is a hidden column.
TEST(AgentAnswers, ARelationNamedLikeAPatternIsNoHiddenColumn) {
  RedactionPolicy policy;
  policy.redact = {"card*"};
  PolicyCatalog catalog;
  catalog.relations = {"card_kinds", "users"};
  catalog.hidden_columns = {"card_number"};
  EXPECT_FALSE(mentions_hidden_column(policy, &catalog, "SELECT kind FROM card_kinds"));
  EXPECT_TRUE(mentions_hidden_column(policy, &catalog, "SELECT card_number FROM users"));
  // The name is neither a relation nor a listed column and stands inside a literal, yet it counts,
  // because only a known relation is let off.
  EXPECT_TRUE(mentions_hidden_column(policy, &catalog, "SELECT 'card_x' FROM users"));
  // Without the catalog a matching name counts.
  EXPECT_TRUE(mentions_hidden_column(policy, nullptr, "SELECT kind FROM card_kinds"));
  // With no redact pattern the answer is no at once, even though the catalog lists the column.
  EXPECT_FALSE(mentions_hidden_column(RedactionPolicy{}, &catalog, "SELECT card_number FROM users"));
}

TEST(AgentAnswers, AnExplainSentToQueryIsPointedToTheExplainTool) {
  // Leading spaces, a parenthesis right after the keyword and the keyword alone must all be
  // recognised.
  for (std::string_view sql : {"EXPLAIN SELECT 1", "  explain(analyze) SELECT 1", "EXPLAIN"}) {
    const std::optional<AppError> refusal = explain_through_query_refusal(sql);
    ASSERT_TRUE(refusal) << sql;
    EXPECT_NE(refusal->message.find("explain tool"), std::string::npos);
  }
  // The word is refused only at the start of the text, not as a column name.
  EXPECT_FALSE(explain_through_query_refusal("SELECT explain FROM t"));
}

}  // namespace
}  // namespace pelmar
