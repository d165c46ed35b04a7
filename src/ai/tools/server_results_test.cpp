// The server tools' shared texts and the sessions answer built from sessions
// already read: byte and duration texts, the blocking tree (chains, cycles,
// the depth limit) and the idle filter, masking and hints of the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/server_tools.hpp"
#include "records/server_info.hpp"

namespace pelmar::server_results_test {
namespace {

using Json = nlohmann::json;

SessionActivity session(std::string id, std::vector<std::string> blocked_by = {},
                        std::optional<std::string> state = "active") {
  SessionActivity s;
  s.id = std::move(id);
  s.state = std::move(state);
  s.blocked_by = std::move(blocked_by);
  return s;
}

TEST(ServerResults, BytesAndDurationsReadAsTheirTexts) {
  const std::pair<std::optional<std::int64_t>, std::string_view> bytes[] = {{std::nullopt, "?"},
                                                                            {0, "0 B"},
                                                                            {-5, "-5 B"},
                                                                            {1023, "1023 B"},
                                                                            {1024, "1.0 kB"},
                                                                            {1536, "1.5 kB"},
                                                                            {1048576, "1.0 MB"},
                                                                            {12582912, "12.0 MB"},
                                                                            {1099511627776, "1.0 TB"},
                                                                            {1125899906842624, "1024.0 TB"}};
  for (const auto& [value, text] : bytes) EXPECT_EQ(format_bytes(value), text) << value.value_or(-1);
  const std::pair<std::optional<std::int64_t>, std::string_view> durations[] = {
      {std::nullopt, "?"}, {-1, "?"},         {0, "0 s"},          {59, "59 s"},           {119, "119 s"},
      {120, "2 min"},      {7199, "119 min"}, {7260, "2 h 1 min"}, {86399, "23 h 59 min"}, {90000, "1 d 1 h"}};
  for (const auto& [value, text] : durations) EXPECT_EQ(format_duration(value), text) << value.value_or(-1);
}

TEST(ServerResults, ProfileSamplesAndColumnKinds) {
  struct Case {
    Engine engine;
    bool production;
    std::optional<std::int64_t> estimate;
    std::string from;
    std::string note_start;
  };
  const Case cases[] = {
      {Engine::postgres, false, 5000000, "FROM t", ""},
      {Engine::postgres, true, 2000000, "FROM t TABLESAMPLE SYSTEM (5)",
       "Production connection: a TABLESAMPLE SYSTEM sample of 5% of about 2000000 rows (≈100000 rows"},
      {Engine::mssql, true, 2000000, "FROM t TABLESAMPLE SYSTEM (5 PERCENT)", "Production connection: a TABLESAMPLE"},
      {Engine::postgres, true, 30000000, "FROM t TABLESAMPLE SYSTEM (0.3333)", "Production connection: a TABLESAMPLE"},
      {Engine::postgres, true, 10000000000, "FROM t TABLESAMPLE SYSTEM (0.01)", "Production connection: a TABLESAMPLE"},
      {Engine::postgres, true, 100000, "FROM t",
       "Production connection: the table is small (about 100000 rows), so all of it was read."},
      {Engine::postgres, true, std::nullopt, "FROM t",
       "Production connection: the table is small (about 0 rows), so all of it was read."},
      {Engine::sqlite, true, std::nullopt, "FROM (SELECT c FROM t LIMIT 100000) sample_rows",
       "Production connection: the first 100000 rows the server returned (SQLite has no TABLESAMPLE)"},
  };
  for (const Case& test : cases) {
    const ProfileSample sample = profile_sample_clause(test.engine, "t", "c", test.production, test.estimate);
    EXPECT_EQ(sample.from, test.from);
    EXPECT_TRUE(sample.note.value_or("").starts_with(test.note_start)) << sample.note.value_or("(none)");
    EXPECT_EQ(sample.note.has_value(), test.production);
  }
  const std::pair<std::string_view, std::pair<bool, bool>> kinds[] = {
      {"integer", {true, false}},   {"NUMERIC(10,2)", {true, false}},
      {"interval", {false, false}}, {"timestamp with time zone", {false, true}},
      {"point", {true, false}},     {"text", {false, false}},
      {"boolean", {false, false}},  {"YEAR", {false, true}}};
  for (const auto& [type, expected] : kinds) {
    EXPECT_EQ(std::pair(is_numeric_type(type), is_temporal_type(type)), expected) << type;
  }
}

TEST(ServerResults, TheBlockingTreeFollowsChainsCyclesAndTheDepthLimit) {
  std::vector<SessionActivity> twelve;
  for (int at = 0; at < 12; ++at)
    twelve.push_back(session("s" + std::to_string(at), at == 0
                                                           ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"s" + std::to_string(at - 1)}));
  std::string deep;
  for (int at = 0; at < 10; ++at) {
    deep += std::string(static_cast<std::size_t>(at) * 2, ' ') + (at > 0 ? "└ blocks " : "") + "session s" +
            std::to_string(at) + " · active\n";
  }
  SessionActivity detailed = session("3", {}, "idle in transaction");
  detailed.user = "ann";
  detailed.duration_secs = 7260;
  detailed.xact_age_secs = 90000;
  SessionActivity waiting = session("5", {"3"});
  waiting.wait = "Lock: transactionid";
  struct Case {
    std::string_view name;
    std::vector<SessionActivity> sessions;
    std::string tree;
  };
  const Case cases[] = {
      {"nobody waits", {session("1"), session("2")}, "No session is waiting on another (no blocking right now)."},
      {"chain",
       {session("7", {"5"}), waiting, detailed},
       "session 3 · ann · idle in transaction · for 2 h 1 min · transaction open 1 d 1 h\n"
       "  └ blocks session 5 · active · waiting on Lock: transactionid\n"
       "    └ blocks session 7 · active\n"},
      {"roots and waiters in byte order",
       {session("99"), session("1234"), session("5", {"99"}), session("40", {"1234"}), session("100", {"1234"})},
       "session 1234 · active\n  └ blocks session 100 · active\n  └ blocks session 40 · active\n"
       "session 99 · active\n  └ blocks session 5 · active\n"},
      {"cycle",
       {session("1", {"2"}), session("2", {"1"})},
       "session 1 · active\n  └ blocks session 2 · active\n    └ blocks session 1 · active\n"},
      {"a deadlock beside a chain still shows",
       {session("1"), session("2", {"1"}), session("8", {"9"}), session("9", {"8"})},
       "session 1 · active\n  └ blocks session 2 · active\nsession 8 · active\n  └ blocks session 9 · active\n"
       "    └ blocks session 8 · active\n"},
      {"blocker not listed", {session("8", {"42"})}, "session 42 (not in the list)\n  └ blocks session 8 · active\n"},
      {"two blockers: expanded under the first only",
       {session("1"), session("2"), session("3", {"1", "2"}), session("4", {"3"})},
       "session 1 · active\n  └ blocks session 3 · active\n    └ blocks session 4 · active\n"
       "session 2 · active\n  └ blocks session 3 · active\n"},
      {"twelve in a chain: ten lines", twelve, deep},
  };
  for (const Case& test : cases) EXPECT_EQ(blocking_tree_text(test.sessions), test.tree) << test.name;
}

ToolContext context_for(Engine engine) {
  ToolContext context;
  context.connection.engine = engine;
  context.connection.assistant.redact = {};
  return context;
}

TEST(ServerResults, TheSessionsAnswerLeavesOutOnlyTrulyIdleSessions) {
  SessionActivity open = session("2", {}, "idle");
  open.xact_age_secs = 5;
  SessionActivity waits = session("5", {}, "Sleep");
  waits.wait = "io";
  const std::vector<SessionActivity> sessions = {session("1", {}, "idle"),
                                                 open,
                                                 session("3", {}, "Sleep"),
                                                 session("4", {}, "sleeping"),
                                                 waits,
                                                 session("6", {}, std::nullopt),
                                                 session("7", {}, "idle in transaction"),
                                                 session("8", {}, "idle"),
                                                 session("9", {"8"}, "active")};
  const ToolCallResult answer = sessions_answer(context_for(Engine::postgres), sessions, false);
  std::vector<std::string> shown;
  for (const Json& row : answer.ui["rows"]) shown.push_back(row[0].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"2", "5", "6", "7", "8", "9"}));
  EXPECT_TRUE(answer.text.starts_with(
      "9 sessions on the server (6 shown — running, in a transaction, waiting or blocking; 3 idle ones left out).\n\n"))
      << answer.text;
  const ToolCallResult everything = sessions_answer(context_for(Engine::postgres), sessions, true);
  EXPECT_EQ(everything.ui["rows"].size(), 9U);
  EXPECT_TRUE(everything.text.starts_with("9 sessions on the server.\n\n")) << everything.text;

  std::vector<SessionActivity> many;
  for (int at = 0; at < 250; ++at) many.push_back(session(std::to_string(at)));
  const ToolCallResult capped = sessions_answer(context_for(Engine::mysql), many, true);
  EXPECT_EQ(capped.ui["rows"].size(), 200U);
  EXPECT_TRUE(
      capped.text.starts_with("250 sessions on the server (200 shown — running, in a transaction, waiting or blocking; "
                              "50 idle ones left out)."))
      << capped.text.substr(0, 200);
}

TEST(ServerResults, TheSessionsAnswerNamesEachEnginesWayToEndASession) {
  const std::string none =
      "0 sessions on the server.\n\nBlocking:\nNo session is waiting on another (no blocking right now).\n\n"
      "Sessions (one JSON object per line; blockedBy lists the ids blocking it):\n(none)\n\nYou can't end sessions. "
      "If one should go, hand the user the statement with propose_sql — {} — and say they can also cancel or "
      "terminate it from the Activity tab. Never claim it was done.";
  const std::pair<Engine, std::string_view> hints[] = {
      {Engine::postgres,
       "SELECT pg_cancel_backend(<pid>) to stop its statement, SELECT pg_terminate_backend(<pid>) to end the session "
       "(its transaction rolls back)"},
      {Engine::mysql,
       "KILL QUERY <id> to stop its statement, KILL <id> to end the connection (its transaction rolls back)"},
      {Engine::mssql, "KILL <session id> (its transaction rolls back — a long one takes as long to roll back)"},
      {Engine::sqlite, ""}};
  for (const auto& [engine, hint] : hints) {
    std::string expected = none;
    expected.replace(expected.find("{}"), 2, hint);
    const ToolCallResult answer = sessions_answer(context_for(engine), {}, false);
    EXPECT_EQ(answer.text, expected);
    EXPECT_EQ(answer.ui["text"], "No session is waiting on another (no blocking right now).");
  }
}

TEST(ServerResults, SessionLinesDropHostsClipStatementsAndMaskByThePolicy) {
  SessionActivity busy = session("12", {"40", "41"});
  busy.host = "10.1.2.3";
  busy.client = "laptop.example:5544";
  busy.user = "ann";
  busy.application = "psql";
  std::string long_query = "SELECT c";
  while (long_query.size() < 1000) long_query += ", cc";
  busy.query = long_query;
  SessionActivity quiet = session("40");
  quiet.query = "SELECT * FROM t WHERE token = 'ghp_0123456789abcdefghijklmnopqrstuvwxyzAB'";
  const std::vector<SessionActivity> sessions = {busy, quiet};

  const ToolCallResult full = sessions_answer(context_for(Engine::postgres), sessions, false);
  EXPECT_EQ(full.text.find("10.1.2.3"), std::string::npos);
  EXPECT_EQ(full.text.find("laptop.example"), std::string::npos);
  EXPECT_EQ(full.text.find("ghp_0123456789"), std::string::npos) << full.text;
  EXPECT_EQ(full.text.find("‹redacted›"), std::string::npos) << "secret masking alone adds no note";
  EXPECT_NE(full.text.find(R"({"application":"psql","blockedBy":["40","41"],"id":"12","query":")" +
                           long_query.substr(0, 400) + R"x(… (+600 chars)","state":"active","user":"ann"})x"),
            std::string::npos)
      << full.text;
  const Json& row = full.ui["rows"][0];
  EXPECT_EQ(row, Json::array({"12", "ann", "active", "?", nullptr, nullptr, "40, 41", "psql", long_query}));
  EXPECT_EQ(full.ui["rows"][1][6], nullptr);

  ToolContext numbers = context_for(Engine::postgres);
  numbers.connection.assistant.data_mode = DataMode::schema_and_numbers;
  const ToolCallResult masked = sessions_answer(numbers, sessions, false);
  EXPECT_EQ(masked.ui["rows"][0],
            Json::array({"12", "ann", "active", "?", nullptr, nullptr, "40, 41", "psql", "‹redacted›"}));
  EXPECT_NE(masked.text.find("\n‹redacted›: some statement texts are masked by the user's redaction policy"),
            std::string::npos)
      << masked.text;
}

TEST(ServerResults, TheCatalogueOffersEachEngineItsServerTools) {
  const auto names = [](Engine engine) {
    std::vector<std::string> list;
    for (const Json& definition : server_tool_list(engine)) list.push_back(definition["name"].get<std::string>());
    return list;
  };
  EXPECT_TRUE(names(Engine::redis).empty());
  EXPECT_EQ(names(Engine::sqlite), (std::vector<std::string>{"server_info", "table_stats", "list_routines", "get_ddl",
                                                             "find_references", "get_dependencies", "profile_column"}));
  std::vector<std::string> nine = {"server_info",     "sessions_and_locks", "top_queries",
                                   "table_stats",     "list_routines",      "get_ddl",
                                   "find_references", "get_dependencies",   "profile_column"};
  EXPECT_EQ(names(Engine::mysql), nine);
  EXPECT_EQ(names(Engine::mssql), nine);
  nine.emplace_back("hypothetical_index");
  EXPECT_EQ(names(Engine::postgres), nine);
  const Json list = server_tool_list(Engine::postgres);
  for (std::size_t at = 0; at < 5; ++at) EXPECT_EQ(list[at]["inputSchema"]["required"], Json::array()) << at;
  EXPECT_EQ(list[5]["inputSchema"], list[7]["inputSchema"]) << "get_ddl and get_dependencies";
  EXPECT_EQ(list[8]["inputSchema"]["required"], Json::array({"table", "column"}));
  EXPECT_EQ(list[9]["inputSchema"]["required"], Json::array({"sql", "table", "columns"}));
  EXPECT_EQ(list[9]["inputSchema"]["properties"]["columns"],
            (Json{{"description", "Index columns, in order"}, {"items", {{"type", "string"}}}, {"type", "array"}}));
  for (const Json& definition : list) {
    for (const std::string_view banned : {"\"enum\"", "\"default\"", "\"minimum\"", "\"maximum\""}) {
      EXPECT_EQ(definition["inputSchema"].dump().find(banned), std::string::npos) << definition["name"];
    }
  }
}

TEST(ServerResults, PlansAreAskedOnlyOfReadStatementsAndTheirCostsRead) {
  struct Case {
    std::string_view sql;
    std::string planned;  // empty: refused with `refusal`
    std::string_view refusal;
  };
  const Case cases[] = {
      {"  select id from orders where customer_id = 42;; ", "select id from orders where customer_id = 42", ""},
      {"VALUES (1)", "VALUES (1)", ""},
      {"TABLE orders", "TABLE orders", ""},
      {"EXPLAIN SELECT 1", "", "Give the query itself (SELECT or WITH …)"},
      {"SHOW work_mem", "", "Give the query itself (SELECT or WITH …)"},
      {"WITH d AS (DELETE FROM orders RETURNING *) SELECT * FROM d", "", "Only read statements can be planned here."},
  };
  for (const Case& test : cases) {
    auto planned = explain_plan_text(test.sql, Engine::postgres);
    if (test.planned.empty()) {
      ASSERT_FALSE(planned) << test.sql;
      EXPECT_TRUE(planned.error().message.starts_with(test.refusal)) << planned.error().message;
    } else {
      ASSERT_TRUE(planned) << test.sql << ": " << planned.error().message;
      EXPECT_EQ(planned->first, test.planned);
      EXPECT_EQ(planned->second, "EXPLAIN (FORMAT TEXT, COSTS TRUE) " + test.planned);
    }
  }
  const std::pair<std::string_view, std::optional<double>> costs[] = {
      {"Seq Scan on orders  (cost=0.00..35.50 rows=2550 width=4)\n  Filter: x", 35.5},
      {"Index Scan  (cost=0.29..8.31 rows=1 width=4)", 8.31},
      {"Result", std::nullopt},
      {"", std::nullopt},
      {"Seq Scan  (cost=0.00..rows=1)", std::nullopt}};
  for (const auto& [plan, cost] : costs) EXPECT_EQ(plan_total_cost(plan), cost) << plan;
}

}  // namespace
}  // namespace pelmar::server_results_test
