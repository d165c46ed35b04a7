/*
 * Checks exact output for each reducer, mixing allowed input with input that must disappear or be
 * replaced. The statement reducer and the word lists run for real here, so a change in either can
 * alter these strings. The braces passed last are the known names, in lower case.
 */
#include "gate/allow/allow_lists.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/connection_config.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

// The outer object prints "Planning Time=0.1", so the Plan below it is indented by one step. Parts
// follow sorted key order, not input order. "12 " is trimmed and kept as a number, while the
// alias, the "n/a" and the sort method with a bracket are dropped.
TEST(ReducePlanText, JsonPlan) {
  const std::string plan =
      R"json([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "users", "Alias": "u", "Total Cost": 35.5,
           "Filter": "(age > 30)", "Actual Rows": "12 ", "Plan Rows": "n/a", "Sort Method": "external merge sort x(1)"},
           "Planning Time": 0.1}])json";
  EXPECT_EQ(reduce_plan_text(plan, Engine::postgres, {"users"}),
            "Planning Time=0.1\n  Actual Rows=12 \u00b7 Filter: (AGE > ?) \u00b7 Node Type: Seq Scan \u00b7 Relation "
            "Name: users \u00b7 Total Cost=35.5");
  // The outer object has nothing to print, so its child isn't indented. In the next case each list
  // item is reduced separately, and only the known name id survives.
  EXPECT_EQ(reduce_plan_text(R"({"x": {"Node Type": "Hash"}})", Engine::postgres, {}), "Node Type: Hash");
  EXPECT_EQ(reduce_plan_text(R"({"Sort Key": ["u.secret", "id"]})", Engine::postgres, {"id"}),
            "Sort Key: <id>.<id>, id");
}

// The Object line aligns with the RelOp around it, and the nested RelOp sits one step deeper.
// Database isn't a kept attribute, "abc" isn't a number, and the index name is unknown, so it
// turns into <id>.
TEST(ReducePlanText, ShowplanXml) {
  const std::string plan =
      R"(<?xml version="1.0"?><RelOp NodeId="0" EstimateRows="1.5" PhysicalOp="Index Seek">)"
      R"(<Object Database="[db]" Table="[Orders]" Index="[ix_secret]"/><RelOp EstimateRows="abc" LogicalOp="Scan"/>)"
      R"(</RelOp>)";
  EXPECT_EQ(reduce_plan_text(plan, Engine::mssql, {"orders"}),
            "EstimateRows=1.5 \u00b7 PhysicalOp: Index Seek\nTable: Orders \u00b7 Index: <id>\n  LogicalOp: Scan");
}

// Covers a carriage return, a blank line and the final newline, none of which may leave a trace.
// The literal 42 becomes ?, while the numbers in cost groups and summary lines stay.
TEST(ReducePlanText, ExplainText) {
  const std::string plan =
      "Seq Scan on users u  (cost=0.00..35.50 rows=10 width=4) (actual time=0.01..0.02 rows=3 loops=1)\r\n"
      "  Filter: (id = 42)\n"
      "   \n"
      "Planning Time: 0.123 ms\n"
      "Buffers: shared hit=3\n";
  EXPECT_EQ(reduce_plan_text(plan, Engine::postgres, {"users", "id"}),
            "SEQ SCAN ON users <id>  (cost=0.00..35.50 rows=10 width=4) (actual time=0.01..0.02 rows=3 loops=1)\n"
            "  FILTER: (id = ?)\nPlanning Time: 0.123 ms\nBuffers: shared hit=3");
  EXPECT_EQ(reduce_plan_text(" \n\n", Engine::postgres, {}), "");
  EXPECT_EQ(reduce_plan_text_line("  ->  Hash Join", Engine::postgres, {}), "  ->  HASH JOIN");
}

// The fractional duration is dropped but the negative whole one is kept. clientAddr isn't listed,
// so it must not appear, not even masked.
TEST(AllowSessionRow, OnlyAllowedFieldsOfTheirTypes) {
  const json row = {{"id", "123"},         {"user", "app"},           {"application", "psql;x"},
                    {"durationSecs", 2.5}, {"xactAgeSecs", -7},       {"blockedBy", {"88", "9 9", 88}},
                    {"query", "select 1"}, {"clientAddr", "10.0.0.1"}};
  EXPECT_EQ(allow_session_row(row, Engine::postgres, {}), (json{{"id", "123"},
                                                                {"user", "app"},
                                                                {"application", "\u2039masked\u203a"},
                                                                {"xactAgeSecs", -7},
                                                                {"blockedBy", {"88"}},
                                                                {"query", "SELECT ?"}}));
}

// The same kind of unshowable text that a session row masks is left out here without a
// placeholder.
TEST(AllowTopQueryRow, UserOnlyWhenPlain) {
  const json row = {{"calls", 3}, {"totalMs", 1.5}, {"user", "bob@example.com"}, {"query", "select 'x'"}, {"x", 1}};
  EXPECT_EQ(allow_top_query_row(row, Engine::postgres, {}),
            (json{{"calls", 3}, {"totalMs", 1.5}, {"query", "SELECT ?"}}));
}

TEST(SettingLine, ListedPlainValuesOnly) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view line;
  };
  // The name is matched without regard to case but shown as given. A slash makes a name unusual,
  // and the URL fails on its slashes and at sign although work_mem is listed.
  const Case cases[] = {
      {"work_mem", "4MB", "work_mem = 4MB"},
      {"Work_Mem", "4MB", "Work_Mem = 4MB"},
      {"password_encryption", "scram-sha-256", "password_encryption (value not shared)"},
      {"a/b", "1", "(a setting) (value not shared)"},
      {" ", "1", "(a setting) (value not shared)"},
      {"work_mem", "", "work_mem = "},
      {"work_mem", "postgres://u:p@h/x", "work_mem (value not shared)"},
      {"max degree of parallelism", "8", "max degree of parallelism = 8"},
  };
  for (const auto& [name, value, line] : cases) EXPECT_EQ(setting_line(name, value), line) << name;
  // The caller's refusal wins even over a listed setting with a plain value.
  EXPECT_EQ(setting_line("work_mem", "4MB", false), "work_mem (value not shared)");
}

}  // namespace
}  // namespace pelmar
