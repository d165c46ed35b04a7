/*
 * Pins down the reduction, the lenient tokenizer, the known-name set and the JSON walk by exact
 * expected results. Most reduction cases sit in one table, where the same text often appears under
 * two engines to show where their rules part.
 */
#include "gate/allow/statement_reduction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gate/allow/known_names.hpp"
#include "records/connection_config.hpp"

namespace pelmar {
namespace {

struct ReduceCase {
  Engine engine;
  std::string_view text;
  KnownNames known;
  // An empty string is a different result from none: a text of only comments reduces to "", while
  // an unreadable one gives no text.
  std::optional<std::string> reduced;  // none: withheld
};

TEST(ReduceStatementText, StructureOnly) {
  // Pairs worth keeping together: "#temp" is a word on SQL Server and a comment on MySQL, and
  // [Orders] is one quoted name on SQL Server but punctuation around a word on Postgres. U&"z"
  // stays hidden though z is known.
  const ReduceCase cases[] = {
      {Engine::postgres,
       "SELECT name FROM users WHERE id = 42 AND email = 'x'",
       {"users", "id"},
       "SELECT <id> FROM users WHERE id = ? AND <id> = ?"},
      {Engine::postgres, "select Users.Id from \"Users\"", {"users", "id"}, "SELECT Users.Id FROM \"Users\""},
      {Engine::mssql, "select [Orders]", {"orders"}, "SELECT \"Orders\""},
      {Engine::mssql, "select [Orders]", {}, "SELECT <id>"},
      {Engine::postgres, "select [Orders]", {"orders"}, "SELECT [Orders]"},
      {Engine::postgres, "select [Orders]", {}, "SELECT [<id>]"},
      {Engine::postgres, "select @user_id", {}, "SELECT <id>"},
      {Engine::mssql, "select #temp", {}, "SELECT #TEMP"},
      {Engine::mysql, "select #temp", {}, "SELECT"},
      {Engine::postgres, "select/* c */x", {}, "SELECT<id>"},
      {Engine::postgres, "/* a /* b */ c */ select 1", {}, "SELECT ?"},
      {Engine::sqlite, "/* a /* b */ select 1", {}, "SELECT ?"},
      {Engine::postgres, "select 'open", {}, std::nullopt},
      {Engine::mysql, "select /*!50000 1 */", {}, std::nullopt},
      {Engine::postgres, "select $1", {}, "SELECT $1"},
      {Engine::postgres, "select $a", {}, std::nullopt},
      {Engine::sqlite, "select $1", {}, std::nullopt},
      {Engine::postgres, "select $body$ it's $body$", {}, "SELECT ?"},
      {Engine::postgres, "select 1e-5+2, 0x1F", {}, "SELECT ?+?, ?"},
      {Engine::postgres, "select E'a\\'b', N'x', U&'y', U&\"z\"", {"z"}, "SELECT ?, ?, ?, <id>"},
      {Engine::mysql, "select \"a\\\"b\", 'c\\'d'", {}, "SELECT ?, ?"},
      {Engine::postgres, "select 'a\\'", {}, "SELECT ?"},
      {Engine::postgres, "select \u20ac", {}, std::nullopt},
      {Engine::postgres, "", {}, ""},
      {Engine::postgres, "  -- only a comment", {}, ""},
      {Engine::postgres, "select \"Secret\"\"Name\"", {}, "SELECT <id>"},
      {Engine::postgres, "select caf\u00e9", {}, "SELECT <id>"},
  };
  for (const auto& [engine, text, known, reduced] : cases) {
    EXPECT_EQ(reduce_statement_text(text, engine, known), reduced) << text;
  }
}

TEST(ReduceStatementText, LongTextsAreCut) {
  // "select " is 7 characters, so the text has 5000 and is cut to 4000. The cut falls inside the
  // long word, which still reads as one name.
  const std::string long_text = "select " + std::string(5000 - 7, 'a');
  EXPECT_EQ(reduce_statement_text(long_text, Engine::postgres, {}), "SELECT <id> \u2026");
  // The closing quote lies beyond the limit, so the part that is read ends in an open literal.
  const std::string cut_in_literal = "select '" + std::string(5000, 'a') + "'";
  EXPECT_EQ(reduce_statement_text(cut_in_literal, Engine::postgres, {}), std::nullopt);
}

TEST(TokenizeStatementLenient, LongestReadablePrefix) {
  // The text has 31 characters and the open quote is the 27th. The search probes 16, 24, 28, 26
  // and 27, and keeps the 26 before the quote.
  const std::vector<StatementToken> tokens =
      tokenize_statement_lenient("select a from t where x = 'open", Engine::postgres);
  // Stops the test here if there are too few tokens, since the index size() - 2 below would wrap
  // around.
  ASSERT_GE(tokens.size(), 2U);
  EXPECT_EQ(tokens.back().kind, StatementToken::Kind::space);
  EXPECT_EQ(tokens[tokens.size() - 2].text, "=");
  EXPECT_TRUE(tokenize_statement_lenient("'", Engine::postgres).empty());
}

TEST(KnownNameSet, ObjectsSchemasAndKeptColumns) {
  AgentMapView view;
  MapNode table;
  table.id = "t:Sales.Orders";
  table.schema = "Sales";
  table.name = "Orders";
  MapNode routine;
  routine.kind = NodeKind::routine;
  routine.name = "secret_fn";
  view.nodes = {table, routine};
  view.columns = {{"t:Sales.Orders", {"Total"}}};
  // The routine adds nothing, and the column comes from the view's column list.
  EXPECT_EQ(known_name_set(view), (KnownNames{"sales", "orders", "total"}));

  MapNode bare;
  bare.id = "t:Ärger";
  bare.name = "Ärger";
  MapNode trigger;
  trigger.kind = NodeKind::trigger;
  trigger.schema = "hidden_schema";
  trigger.name = "on_insert";
  AgentMapView others;
  others.nodes = {bare, trigger};
  // No node has the id "t:elsewhere", yet its column is expected in the set. The umlaut in the
  // table's name needs Unicode lowering; an ASCII one would leave it a capital.
  others.columns = {{"t:Ärger", {"Straße"}}, {"t:elsewhere", {"Orders"}}};
  EXPECT_EQ(known_name_set(others), (KnownNames{"ärger", "straße", "orders"}));
  EXPECT_TRUE(known_name_set(AgentMapView{}).empty());
}

TEST(WithheldStatementText, ReducesSqlMembersThenAppliesTheAgentView) {
  // The brackets show that the view ran once on each string, and after the reduction.
  const AgentView mark = [](std::string_view text) { return "[" + std::string(text) + "]"; };
  // The array under "sql" checks three things: its string is reduced, its number is untouched, and
  // its empty string skips the reduction but still gets the brackets.
  const nlohmann::json value = {{"sql", "select 1"}, {"note", "hi"}, {"list", {{"sql", {"select 2", 3, ""}}}}};
  const nlohmann::json expected = {
      {"sql", "[SELECT ?]"}, {"note", "[hi]"}, {"list", {{"sql", {"[SELECT ?]", 3, "[]"}}}}};
  EXPECT_EQ(withheld_statement_text(value, std::nullopt, mark, Engine::postgres, {}), expected);
  // The withheld notice passes through the view like any other string, hence the double brackets.
  EXPECT_EQ(withheld_statement_text({{"sql", "select 'x"}}, std::nullopt, mark, Engine::postgres, {}),
            (nlohmann::json{{"sql", "[[query text withheld]]"}}));
}

}  // namespace
}  // namespace pelmar
