// The assistant's tools on SQL Server, against the scripted TDS test server
// (tests/tds_server/script_assistant.mjs): the reads inside BEGIN TRANSACTION
// and ROLLBACK, the row cap ending the server's reply instead of draining it,
// the estimated plan, the refusals that send nothing, and the measured plan
// SQL Server doesn't have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/tools/tool_call.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::tools_mssql_test {
namespace {

using Json = nlohmann::json;
using tools_testing::RecordingAuditLog;

// What this process's connections logged after the first `first` entries.
std::vector<Json> requests_since(std::size_t first) {
  std::vector<Json> all = test::tds_logged_requests();
  return first < all.size() ? std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end())
                            : std::vector<Json>{};
}

std::vector<std::string> batches_of(const std::vector<Json>& requests) {
  std::vector<std::string> texts;
  for (const Json& entry : requests) {
    if (entry.value("kind", "") == "batch" && entry.value("sql", "") != "SELECT @@SPID") {
      texts.push_back(entry.value("sql", ""));
    }
  }
  return texts;
}

class ToolsOnSqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_PORT");
    auto connected = connect_mssql(test::tds_params());
    ASSERT_TRUE(connected) << connected.error().message;
    context_ =
        tools_testing::test_context(Engine::mssql, std::shared_ptr<SqlDriver>(std::move(*connected)), runtime_, audit_);
  }

  TaskRuntime runtime_{2, 2};
  std::shared_ptr<RecordingAuditLog> audit_ = std::make_shared<RecordingAuditLog>();
  ToolContext context_;
};

TEST_F(ToolsOnSqlServer, ReadsRunInATransactionThatIsRolledBack) {
  const std::size_t before = test::tds_logged_requests().size();
  const ToolCallResult query = call_assistant_tool(context_, "run_query", Json{{"sql", "SELECT n FROM rows450"}});
  ASSERT_FALSE(query.is_error) << query.text;
  Json model = Json::parse(query.text);
  model.erase("elapsedMs");
  // The test server's column type is the protocol's nullable int, which the driver names as it is.
  EXPECT_EQ(model.dump(),
            R"j({"columns":["n (Intn)"],"rowCount":450,"rows":[[1],[2],[3],[4],[5],[6],[7],[8],[9],[10]],)j"
            R"j("rowsShownToYou":10})j");
  EXPECT_EQ(query.ui["rows"].size(), 450u);
  EXPECT_EQ(query.ui["truncated"], false);
  runtime_.shutdown();  // the rollback is detached
  EXPECT_EQ(batches_of(requests_since(before)),
            (std::vector<std::string>{"BEGIN TRANSACTION", "SELECT n FROM rows450", "ROLLBACK"}));
}

TEST_F(ToolsOnSqlServer, TheRowCapEndsTheServersReply) {
  const std::size_t before = test::tds_logged_requests().size();
  const ToolCallResult query =
      call_assistant_tool(context_, "run_query", Json{{"sql", "SELECT n FROM assistant_rows"}});
  ASSERT_FALSE(query.is_error) << query.text;
  EXPECT_EQ(query.ui["rows"].size(), 1000u);
  EXPECT_EQ(query.ui["truncated"], true);
  EXPECT_EQ(query.ui["rows"].back(), Json::array({1000}));
  EXPECT_EQ(Json::parse(query.text)["rowCount"], "more than 1000");
  runtime_.shutdown();
  // The read's own connection stops the reply with an attention before its rollback, and the session is ended
  // from another connection the moment the cap is reached: nothing drains the other 99,000 rows.
  const std::vector<Json> sent = requests_since(before);
  std::string reader;
  for (const Json& entry : sent) {
    if (entry.value("sql", "") == "SELECT n FROM assistant_rows") reader = entry.value("connection", "");
  }
  std::vector<std::string> on_reader;
  bool killed_elsewhere = false;
  for (const Json& entry : sent) {
    const std::string kind = entry.value("kind", "");
    if (entry.value("connection", "") == reader && (kind == "batch" || kind == "attention")) {
      on_reader.push_back(kind == "batch" ? entry.value("sql", "") : "(attention)");
    }
    killed_elsewhere =
        killed_elsewhere || (entry.value("connection", "") != reader && entry.value("sql", "") == "KILL 57");
  }
  EXPECT_EQ(on_reader, (std::vector<std::string>{"SELECT @@SPID", "BEGIN TRANSACTION", "SELECT n FROM assistant_rows",
                                                 "(attention)", "ROLLBACK"}));
  EXPECT_TRUE(killed_elsewhere);
}

TEST_F(ToolsOnSqlServer, ToolsAnswerWithTheirExactTexts) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"list_tables", Json::object(), "2 tables and views:\ndbo.items\ndbo.v (view)", false},
      {"explain_query", Json{{"sql", "SELECT id FROM dbo.items WHERE id = 7"}},
       R"j({"columns":["StmtText","PhysicalOp","LogicalOp","EstimateRows"],"rows":[["SELECT id FROM dbo.items WHERE id )j"
       R"j(= 7",null,null,1.0],["  |--Clustered Index Seek(OBJECT:([shop].[dbo].[items].[pk_items]), SEEK:([id]=(7)))",)j"
       R"j("Clustered Index Seek","Clustered Index Seek",1.0]]})j",
       false},
      // EXPLAIN is no SQL Server statement: the plan comes from SHOWPLAN, so the word is taken off.
      {"explain_query", Json{{"sql", "EXPLAIN SELECT id FROM dbo.items WHERE id = 7;"}},
       R"j({"columns":["StmtText","PhysicalOp","LogicalOp","EstimateRows"],"rows":[["SELECT id FROM dbo.items WHERE id )j"
       R"j(= 7",null,null,1.0],["  |--Clustered Index Seek(OBJECT:([shop].[dbo].[items].[pk_items]), SEEK:([id]=(7)))",)j"
       R"j("Clustered Index Seek","Clustered Index Seek",1.0]]})j",
       false},
      {"explain_query", Json{{"sql", "SELECT id FROM dbo.items WHERE id = 7"}, {"analyze", true}},
       "Measured plans (analyze) aren't available on SQL Server yet. Explain it without analyze (estimated plan), and "
       "time the query with run_query (elapsedMs).",
       true},
  };
  for (const Case& test : cases) {
    const ToolCallResult result = call_assistant_tool(context_, test.tool, test.arguments);
    EXPECT_EQ(result.is_error, test.is_error) << test.tool << " " << test.arguments.dump() << ": " << result.text;
    EXPECT_EQ(result.text, test.text) << test.tool << " " << test.arguments.dump();
  }
}

TEST_F(ToolsOnSqlServer, RefusedStatementsSendNothing) {
  const std::string kSemicolon =
      "Run exactly one statement, with no semicolons inside it — also not inside strings (this check reads the raw "
      "text). For a literal ';' write CHAR(59).";
  const std::string kFirstWord =
      "Start the query directly with SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES or TABLE (no leading comment). Use "
      "propose_sql for anything else.";
  const struct {
    std::string sql;
    std::string text;
  } cases[] = {
      {"SELECT ';' AS semicolon", kSemicolon},
      {"SELECT 1; SELECT 2, 3", kSemicolon},
      {"UPDATE t SET x = 1", kFirstWord},
      {"/* first */ SELECT 1", kFirstWord},
      {"EXEC sp_who", kFirstWord},
      {"WAITFOR DELAY '00:00:05'", kFirstWord},
      {"SELECT * FROM OPENROWSET('SQLNCLI', 'Server=x', 'SELECT 1')",
       "The query contains the word “openrowset”, which can have effects outside a read-only query on SQL Server, so "
       "the assistant doesn't run it. It may only be inside a string literal or comment — this check reads the raw "
       "text and can't tell. Rephrase without it (for a literal, build it from parts, e.g. 'o' + 'penrowset'), or use "
       "propose_sql."},
      {"SELECT 1 AS a INTO #copy",
       "This statement would change data or schema, and the assistant can only read. Use propose_sql to hand it to the "
       "user instead."},
  };
  const std::size_t before = test::tds_logged_requests().size();
  for (const auto& test : cases) {
    const ToolCallResult result = call_assistant_tool(context_, "run_query", Json{{"sql", test.sql}});
    EXPECT_TRUE(result.is_error) << test.sql;
    EXPECT_EQ(result.text, test.text) << test.sql;
  }
  runtime_.shutdown();
  EXPECT_EQ(batches_of(requests_since(before)), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar::tools_mssql_test

namespace pelmar::tools_mssql_test {
namespace {

// dbo.customers of the catalog script with its note column hidden: a mention
// or a star is refused before anything of it is sent, a read of the other
// columns runs, and the server's message about a value is withheld.
TEST_F(ToolsOnSqlServer, AHiddenColumnNeverReachesTheModel) {
  ToolContext hidden = context_;
  hidden.connection.assistant.redact = {"note"};
  hidden.policy_cache = std::make_shared<PolicyCache>();
  const std::string mentioned =
      "The column “note” is hidden from the assistant on this connection (the user's redaction policy), so a query "
      "can't mention it — not in the select list, WHERE, ORDER BY, a function or a string. If “note” is only text in "
      "a literal, build it from parts. Answer without it, or tell the user it is hidden.";
  const std::string star =
      "Some columns on this connection are hidden from the assistant, so `*` (whole rows) isn't allowed: name the "
      "columns you need (describe_table lists them). count(*) is fine.";
  const std::string withheld =
      "The query failed (error number 245, on line 1). The database's message isn't shown because the query reads a "
      "table with columns hidden from the assistant, and the message could quote their values. Check names and types "
      "with describe_table and try again.";
  const struct {
    std::string sql;
    std::string refusal;  // empty: the read runs
  } cases[] = {
      {"SELECT note FROM dbo.customers", mentioned},
      {"SELECT * FROM dbo.customers", star},
      {"SELECT id, name FROM dbo.customers", ""},
      {"SELECT CAST(name AS int) AS n FROM dbo.customers", withheld},
  };
  const std::size_t before = test::tds_logged_requests().size();
  for (const auto& test : cases) {
    for (const auto& [name, arguments] :
         {std::pair<std::string_view, Json>{"run_query", Json{{"sql", test.sql}}},
          {"create_chart", Json{{"title", "t"}, {"sql", test.sql}, {"spec", Json::object()}}},
          {"explain_query", Json{{"sql", test.sql}}}}) {
      const ToolCallResult result = call_assistant_tool(hidden, name, arguments);
      EXPECT_EQ(result.is_error, !test.refusal.empty()) << name << " " << test.sql << ": " << result.text;
      if (!test.refusal.empty()) {
        EXPECT_EQ(result.text, test.refusal) << name << " " << test.sql;
      }
      tools_testing::expect_no_planted_value(result, {"NOTE-PLANTED-7"}, test.sql);
    }
  }
  const ToolCallResult read =
      call_assistant_tool(hidden, "run_query", Json{{"sql", "SELECT id, name FROM dbo.customers"}});
  EXPECT_EQ(read.ui["rows"], Json::parse(R"([[1,"Ann"]])"));
  runtime_.shutdown();
  for (const std::string& sent : batches_of(requests_since(before))) {
    EXPECT_EQ(sent.find("note"), std::string::npos) << sent;
    EXPECT_EQ(sent.find('*'), std::string::npos) << sent;
  }
}

}  // namespace
}  // namespace pelmar::tools_mssql_test
