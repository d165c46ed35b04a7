/*
 * Checks how added connections are resolved, summarized and named to the agent, with no server or
 * connections file. Small lambdas stand in for the saved list and the live lookup, and they record
 * whether and with which keys they were called, so the tests can tell an early refusal from a late
 * one. The shared list holds one entry for each per-connection refusal that a saved entry can
 * cause, beside entries that pass.
 */
#include "ai/turns/added_connections.hpp"

#include <gtest/gtest.h>

#include <map>

#include "drivers/mod/driver_stubs.hpp"

namespace pelmar {
namespace {

// Fields not set here keep their defaults, so an entry passes the access check until a test
// changes it.
ConnectionConfig saved(std::string id, std::string name, Engine engine = Engine::postgres) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.engine = engine;
  return config;
}

std::vector<ConnectionConfig> saved_list() {
  std::vector<ConnectionConfig> list = {saved("a", "Alpha"),
                                        saved("b", "Beta", Engine::mysql),
                                        saved("c", "Gamma", Engine::sqlite),
                                        saved("d", "Delta", Engine::mssql),
                                        saved("off", "Closed"),
                                        saved("prod", "Prod"),
                                        saved("kv", "Cache", Engine::redis),
                                        saved("idle", "Idle"),
                                        saved("prod-ok", "Prod ok")};
  // The flags are set by position: 4 is "off", 5 is "prod" and 8 is "prod-ok". An entry inserted
  // before these would move the flags to other connections.
  list[4].mcp_access = McpAccess::off;
  list[5].is_production = true;
  list[8].is_production = true;
  list[8].assistant.allow_on_production = true;
  return list;
}

TEST(AddedConnections, ChecksRunInTheirOrder) {
  // An empty error marks a case that must succeed, and only then is the added list compared. The
  // defaults fit the commonest refusal: a query error found after the saved list was read.
  struct Case {
    Engine chat_engine;
    std::vector<std::string> ids;
    std::vector<std::string> added;  // when it passes
    std::string_view error;          // when it fails
    ErrorKind kind = ErrorKind::queryError;
    bool reads_list = true;
  };
  // Several cases break two rules at once to fix which one wins. Four ids in a Redis chat report
  // the engine, not the limit; four unknown ids report the limit, not a missing connection; and
  // "off" before "gone" reports access, since each id finishes its checks before the next begins.
  const Case cases[] = {
      {Engine::postgres, {}, {}, "", ErrorKind::queryError, false},
      {Engine::redis, {"chat", "chat"}, {}, "", ErrorKind::queryError, false},
      {Engine::postgres, {"a", "a", "b"}, {"a", "b"}, ""},
      {Engine::postgres, {"a", "b", "a"}, {"a", "b", "a"}, ""},
      {Engine::postgres, {"a", "chat", "a", "prod-ok"}, {"a", "prod-ok"}, ""},
      {Engine::redis, {"a"}, {}, "A Redis chat can't add connections for comparison.", ErrorKind::queryError, false},
      {Engine::redis,
       {"a", "b", "c", "d"},
       {},
       "A Redis chat can't add connections for comparison.",
       ErrorKind::queryError,
       false},
      {Engine::postgres,
       {"gone1", "gone2", "gone3", "gone4"},
       {},
       "At most 3 connections can be added to a chat.",
       ErrorKind::queryError,
       false},
      {Engine::postgres,
       {"a", "gone"},
       {},
       "A connection added to this chat no longer exists \u2014 remove it from the chat."},
      {Engine::postgres,
       {"off", "gone"},
       {},
       "AI access is off for \u201cClosed\u201d (Settings \u2192 AI agents). Turn it on to use the assistant here."},
      {Engine::postgres,
       {"prod"},
       {},
       "\u201cProd\u201d is a production connection. Allow the assistant on it first (edit the connection \u2192 "
       "Assistant)."},
      {Engine::postgres,
       {"kv"},
       {},
       "\u201cCache\u201d is a Redis connection: only SQL connections can be added for comparison."},
      {Engine::postgres,
       {"a", "idle"},
       {},
       "\u201cIdle\u201d isn't connected \u2014 connect it, or remove it from the chat.",
       ErrorKind::connectionFailed},
  };
  for (const auto& test : cases) {
    ConnectionConfig chat = saved("chat", "Chat", test.chat_engine);
    // Stays false when the request is settled from the ids and the chat alone, which reads_list =
    // false expects.
    bool list_read = false;
    std::vector<std::string> looked_up;
    const auto result = resolve_added_connections(
        test.ids, chat, "main",
        [&]() -> Result<std::vector<ConnectionConfig>> {
          list_read = true;
          return saved_list();
        },
        [&](const std::string& key) -> std::shared_ptr<LiveConnection> {
          looked_up.push_back(key);
          // "idle" is saved with access allowed, so the missing live connection is the only thing
          // that can refuse it.
          if (key == "main:idle") return nullptr;
          // A stub driver is enough, because resolving only tests the pointer and stores it.
          return std::make_shared<LiveConnection>(std::make_unique<StubSqlDriver>());
        });
    EXPECT_EQ(list_read, test.reads_list) << test.error;
    if (test.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      std::vector<std::string> ids;
      for (const auto& added : *result) ids.push_back(added.config.id);
      EXPECT_EQ(ids, test.added);
      // The count is compared with zero, not one, because a, b, a looks up "main:a" twice.
      for (const auto& added : *result) EXPECT_EQ(std::ranges::count(looked_up, "main:" + added.config.id) > 0, true);
    } else {
      // The assertion stops the test here, since reading the error of a successful result below
      // would not be valid.
      ASSERT_FALSE(result) << test.error;
      EXPECT_EQ(result.error().message, test.error);
      EXPECT_EQ(result.error().kind, test.kind);
    }
  }
}

// The list's own error must come back unchanged. The live lookup returns null, so going on to it
// would give a different message.
TEST(AddedConnections, TheSavedListsErrorEndsTheStart) {
  const auto result = resolve_added_connections(
      {"a"}, saved("chat", "Chat"), "main",
      []() -> Result<std::vector<ConnectionConfig>> { return fail(AppError::internal("connections.json: bad")); },
      [](const std::string&) { return std::shared_ptr<LiveConnection>(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "connections.json: bad");
}

TEST(AddedConnections, SummaryAndPromptBlock) {
  std::vector<ConnectionConfig> list = saved_list();
  list[1].read_only = true;
  list[8].engine = Engine::mssql;
  // The live connection and cache can be null because the summary reads only the config.
  const std::vector<AddedConnection> added = {{list[1], nullptr, nullptr}, {list[8], nullptr, nullptr}};
  // The two entries have opposite production and read-only flags, so a swap of the two fields
  // would fail here.
  EXPECT_EQ(summarize_added_connections(added),
            (std::vector<AddedConnectionSummary>{{"b", "Beta", false, true, Engine::mysql},
                                                 {"prod-ok", "Prod ok", true, false, Engine::mssql}}));
  const ConnectionConfig chat = saved("chat", "Chat");
  EXPECT_EQ(added_connections_text(chat, {}), std::nullopt);
  // The labels show both forms: the engine alone for Beta, and the engine followed by "production"
  // for Prod ok.
  EXPECT_EQ(added_connections_text(chat, {list[1], list[8]}),
            "[The user added \u201cBeta\u201d (MySQL), \u201cProd ok\u201d (SQL Server, production) to this chat for "
            "comparison: pass `connection` with that name to run_query, describe_table, list_tables or search_schema "
            "to read it (read-only, like this chat's connection \u201cChat\u201d). Write each query in that "
            "connection's own dialect. Any change is still only proposed (propose_sql with target_connection).]");
}

}  // namespace
}  // namespace pelmar
