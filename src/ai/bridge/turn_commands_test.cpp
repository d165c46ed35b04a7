// The turn commands with a SQLite chat and the project's fake agent program.
#include "ai/bridge/turn_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ai/bridge/tool_server.hpp"
#include "ai/bridge/turn_start.hpp"
#include "ai/cli/cli_locate.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "ai/tools/tool_call.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/test_app.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"
#include "registry/connection_registry.hpp"
#include "storymap/story_store.hpp"
#include "support/eventually.hpp"
#include "support/fake_agent.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using test::eventually;
namespace fs = std::filesystem;

// A well-formed id, shared by the tests so that the maps in AiState can be looked up with it;
// StartRefusals shows that one such as "ABC" is refused.
constexpr std::string_view kConversation = "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f";
// The agent's closing record. Its `result` text is what a turn's outcome reports as the answer.
const json kAnswer = {{"type", "result"}, {"subtype", "success"}, {"result", "Done."}};

// Gives each test a SQLite connection "c1", stores in the test's folder and the fake agent as the
// command-line program. `app_` hands out a fixed tool-server address and starts no server, so
// tests whose agent calls tools build a second TestApp over the same shared states.
class TurnCommands : public FakeAgentTest {
 protected:
  // The base goes first, as `folder_` comes from it. The connections file is written before the
  // store is built over that folder.
  void SetUp() override {
    FakeAgentTest::SetUp();
    ConnectionConfig config;
    config.id = "c1";
    config.name = "Shop";
    config.engine = Engine::sqlite;
    config.database = (folder_ / "shop.db").string();
    std::ofstream(*config.database).flush();  // an empty file is an empty database
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
    connections_ = std::make_shared<ConnectionStore>(folder_);
    conversations_ = std::make_shared<ConversationStore>(folder_ / "assistant" / "conversations",
                                                         std::make_shared<ConversationKeyCache>(credentials_));
    // The key joins the window label and the connection id: "main" and "c1". Under another label
    // the sends from the main window would not match it.
    registry_->insert_live_connection("main:c1", LiveConnection(sqlite_testing::connect_driver(*config.database)));
    app_.states().manage(connections_);
    app_.states().manage(registry_);
    app_.states().manage(ai_);
    app_.states().manage(conversations_);
  }
  // A turn that a test left running is stopped first, while the folder, the stores and the app are
  // still there.
  void TearDown() override {
    reset_conversation(*ai_, {std::string(kConversation)});
    FakeAgentTest::TearDown();
  }
  // Sends `attachments` as an explicit null, which has to count as absent; send_hi covers the
  // other form by leaving the key out.
  Reply send(const std::string& text = "How many orders?") {
    json arguments = send_arguments(kConversation, "c1", text, program_);
    arguments["attachments"] = nullptr;
    return app_.call("ai_send", arguments.dump());
  }
  // Reads the shell of `app_` alone. Tests with their own app have to read that app's shell.
  std::vector<json> turn_events() { return assistant_events(app_.shell()); }
  // The states a turn of `app` needs, `app` running its own tool server.
  void manage_turn_states(TestApp& app) {
    // Managed through shared pointers, so this app and the test body see the same sessions,
    // running turns and acknowledgements.
    app.states().manage(connections_);
    app.states().manage(registry_);
    app.states().manage(ai_);
    app.states().manage(conversations_);
  }
  // Passes the required arguments and none of the optional ones.
  Reply send_hi(TestApp& app) {
    const json options = {{"model", "sonnet"}, {"effort", "medium"}, {"maxRows", 100}, {"cliPath", program_.string()}};
    return app.call(
        "ai_send",
        json({{"conversationId", kConversation}, {"connectionId", "c1"}, {"text", "hi"}, {"options", options}}).dump());
  }
  // The agent's first record line, once it is whole.
  std::string recorded_line() {
    std::string line;
    // Polls for up to 1000 × 10 ms, about 10 seconds. A record is one JSON object on a line, so a
    // line that doesn't yet end in "}" is still being written and is read again from a freshly
    // opened file. After the time limit the caller gets what is there, and parsing an empty line
    // throws.
    for (int i = 0; i < 1000 && (line.empty() || line.back() != '}'); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(folder_ / "record.jsonl");
      std::getline(in, line);
    }
    return line;
  }
  // The answers the agent recorded for a turn sent with send_hi.
  json tool_answers(TestApp& app) {
    const Reply reply = send_hi(app);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return json::parse(recorded_line())["toolAnswers"];
  }
  static std::vector<std::string> offered_tools(const json& answers) {
    std::vector<std::string> names;
    // The agent's first answer is to the handshake and the second, index 1, is the tool list. The
    // answers to the scenario's own calls follow from index 2, which is why the tests add 2 to a
    // call's position.
    for (const json& tool : answers[1]["body"]["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }
  // Waits until `turns` turns have sent their final event.
  std::vector<json> until_final(std::size_t turns = 1) {
    // Waits up to 500 × 10 ms, about 5 seconds, then returns what has come so that the caller's
    // checks fail with the events at hand.
    for (int i = 0; i < 500; ++i) {
      auto events = turn_events();
      // Counts over the shell's whole list, which keeps the events of earlier turns: after a
      // second send the caller has to ask for 2, as 1 is already met by the first turn.
      const auto finals = std::ranges::count_if(events, [](const json& event) {
        return event["type"] == "done" || event["type"] == "error" || event["type"] == "cancelled";
      });
      if (static_cast<std::size_t>(finals) >= turns) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return turn_events();
  }

  // Declared before the stores whose keys it holds, so it is destroyed after them.
  MemoryCredentialStore credentials_;
  std::shared_ptr<ConnectionStore> connections_;
  std::shared_ptr<ConversationStore> conversations_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<AiState> ai_ = std::make_shared<AiState>();
  // Declared last and so destroyed first, before the fixture lets go of the states that it
  // manages.
  TestApp app_{ai_turn_commands([] { return Result<std::string>("http://127.0.0.1:9/mcp"); })};
};

// Runs two turns in one conversation. The second has to continue the agent's session, which shows
// in the arguments that the agent recorded.
TEST_F(TurnCommands, TurnEndsWithDoneThenTheNextMessageResumes) {
  scenario({{"lines", {json({{"type", "system"}, {"subtype", "init"}}), kAnswer}},
            {"record", (folder_ / "record.jsonl").string()}});
  Reply reply = send();
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const std::string turn_id = json::parse(reply.json);
  auto events = until_final();
  ASSERT_FALSE(events.empty());
  // Compares the whole object, so an extra or missing field fails too, and ties the event to the
  // id that the send returned.
  EXPECT_EQ(
      events.back(),
      json({{"type", "done"}, {"stopReason", "end_turn"}, {"conversationId", kConversation}, {"turnId", turn_id}}));
  // Checked without waiting: the running entry must be gone by the time the panel can see "done",
  // or a message sent at once would be refused.
  EXPECT_EQ(ai_->running.map.size(), 0U);
  reply = send("And yesterday?");
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  until_final(2);
  // The agent adds one line per run, so line one belongs to the first turn and line two to the
  // resumed one.
  std::ifstream in(folder_ / "record.jsonl");
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  const std::vector<std::string> args = json::parse(second)["args"];
  // The flag is second to last because its value, the session to resume, is the last argument.
  EXPECT_EQ(args.end()[-2], "--resume");
  // The user's text is looked for in the agent's standard input, not among its arguments.
  EXPECT_NE(json::parse(first)["stdin"].get<std::string>().find("How many orders?"), std::string::npos);
}

// The agent hangs, so the first turn stays open until something stops it. That leaves time for a
// refused second send, a cancel, a repeated cancel and finally a reset.
TEST_F(TurnCommands, OneTurnPerConversationAndCancelStopsIt) {
  scenario({{"hangIn", {"run"}}, {"record", (folder_ / "record.jsonl").string()}});
  Reply first = send();
  ASSERT_EQ(first.outcome, Reply::Outcome::resolved) << first.json;
  Reply busy = send();
  // Refused as a reply and not as an event, so the events counted below belong to the first turn
  // alone.
  ASSERT_EQ(busy.outcome, Reply::Outcome::rejected);
  EXPECT_NE(busy.json.find("The assistant is still working on the previous message."), std::string::npos);
  while (!fs::exists(folder_ / "record.jsonl")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Reply cancelled = app_.call("ai_cancel", json({{"conversationId", kConversation}}).dump());
  ASSERT_EQ(cancelled.outcome, Reply::Outcome::resolved) << cancelled.json;
  auto events = until_final();
  // Exactly one event: neither the refused send nor the hanging agent has added any.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["type"], "cancelled");
  EXPECT_EQ(events[0]["turnId"], json::parse(first.json));
  // A second cancel finds nothing and sends nothing.
  app_.call("ai_cancel", json({{"conversationId", kConversation}}).dump());
  // An unwanted event could come late, so the test gives it 300 ms before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(turn_events().size(), 1U);
  // After the cancel the next message starts; a reset stops it without any event.
  ASSERT_EQ(send().outcome, Reply::Outcome::resolved);
  app_.call("ai_reset", json({{"conversationId", kConversation}}).dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still the one event from the cancel: the second turn was started and reset without adding to
  // the list.
  EXPECT_EQ(turn_events().size(), 1U);
  // A reset drops the conversation's session as well as its turn.
  EXPECT_TRUE(ai_->sessions.map.empty());
}

// Takes a turn through a real tool server: a query, a tool that doesn't exist, and a chart that
// waits for the panel. The test checks both sides, the events sent to the panel and the answers
// that the agent got.
TEST_F(TurnCommands, AgentCallsToolsThroughTheToolServer) {
  // The closure holds its own shared pointer to the AiState, the same object that the app manages,
  // so that the server finds the turn's session.
  TestApp app{ai_turn_commands([ai = ai_] { return start_tool_server(ai); })};
  manage_turn_states(app);
  scenario({{"toolCalls",
             {{{"name", "run_query"}, {"arguments", {{"sql", "SELECT 41 + 1 AS answer"}}}, {"id", "tu1"}},
              {{"name", "no_such_tool"}, {"id", "tu2"}},
              {{"name", "create_chart"},
               {"arguments", {{"title", "T"}, {"sql", "SELECT 1 AS a, 2 AS b"}, {"spec", {{"mark", "bar"}}}}},
               {"id", "tu3"}}}},
            {"lines", {kAnswer}},
            {"record", (folder_ / "record.jsonl").string()}});
  const Reply reply = send_hi(app);
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  std::vector<json> events;
  bool acked = false;
  // The loop has to play the panel while it waits: the chart call holds the turn open until its
  // acknowledgement, so waiting for "done" first would leave the chart without an answer.
  for (int i = 0; i < 1000 && (events.empty() || events.back()["type"] != "done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events.clear();
    for (const auto& event : app.shell().events()) events.push_back(event.payload);
    // The panel draws the chart and says so.
    if (!acked && !events.empty() && events.back().value("pending", false)) {
      // The pending event can still be the last one in the next round; the flag keeps the chart
      // from being acknowledged twice.
      acked = true;
      app.call("ai_chart_ack", json({{"chartId", events.back()["ui"]["chartId"]}, {"error", nullptr}}).dump());
    }
  }
  // One event for the query, one for the unknown tool, two for the chart (pending, then final) and
  // "done".
  ASSERT_EQ(events.size(), 5U);
  EXPECT_EQ(events[2]["pending"], true);
  EXPECT_FALSE(events[3].contains("pending"));
  EXPECT_EQ(events[3]["ui"]["kind"], "chart");
  EXPECT_EQ(events[0]["type"], "tool_result");
  EXPECT_EQ(events[0]["toolUseId"], "tu1");
  EXPECT_EQ(events[0]["isError"], false);
  EXPECT_EQ(events[0]["ui"]["connection"]["id"], "c1");
  // An unknown tool is reported as a failed result, and the turn goes on to the chart.
  EXPECT_EQ(events[1]["isError"], true);
  EXPECT_EQ(events[4]["type"], "done");

  std::ifstream in(folder_ / "record.jsonl");
  std::string line;
  std::getline(in, line);
  const json answers = json::parse(line)["toolAnswers"];
  EXPECT_EQ(answers[0]["body"]["result"]["serverInfo"]["name"], "pelmar");
  EXPECT_FALSE(answers[1]["body"]["result"]["tools"].empty());
  EXPECT_EQ(answers[2]["body"]["result"]["isError"], false);
  // The query computes 41 + 1, so finding "42" shows that it really ran on the database instead of
  // being echoed.
  EXPECT_NE(answers[2]["body"]["result"]["content"][0]["text"].get<std::string>().find("42"), std::string::npos);
  // Index 4 is the third call, the chart. Its text says "rendered" because the acknowledgement
  // carried a null error.
  EXPECT_TRUE(answers[4]["body"]["result"]["content"][0]["text"].get<std::string>().starts_with(
      "The chart rendered and is shown to the user. Query result: "));
  // The token is in no event.
  const std::string token = ai_->sessions.map.at(std::string(kConversation))->token;
  // The session is still in the map after the turn has ended, so the token can be read here and
  // searched for in each event's full text.
  for (const json& event : events) EXPECT_EQ(event.dump().find(token), std::string::npos);
  // Between turns the session's token still reaches the server, but no tool runs.
  const ToolServerReply late = tool_server_request(*ai_, token, {{"id", 9}, {"method", "tools/call"}});
  EXPECT_EQ(late.body["result"]["content"][0]["text"], "No assistant turn is running.");
}

// The chat's table-map store reaches create_table_map; without a data map of
// the chat a well-formed drawing stops before anything is stored.
TEST_F(TurnCommands, TableMapCallsReachTheChatsStore) {
  // This app manages a story store but no map cache or map store, so the turn gets null chat map
  // services; the last expected message depends on that.
  TestApp app{ai_turn_commands([ai = ai_] { return start_tool_server(ai); })};
  manage_turn_states(app);
  app.states().manage(std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps")));
  const json step = {{"title", "S"}, {"text", "t"}};
  const json lanes = json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}});
  const json drawing = {{"title", "Orders"},
                        {"lanes", lanes},
                        {"tables", json::array({{{"name", "orders"}, {"lane", "a"}}})},
                        {"steps", json::array({step, step, step})}};
  // One lane is just below the minimum of 2, so this copy fails the check of the drawing's content
  // although its form is right.
  json one_lane = drawing;
  one_lane["lanes"] = json::array({lanes[0]});
  // Three ways to fail, one at each stage: too few lanes, the drawing sent as a string instead of
  // an object, and a correct drawing in a chat without a data map.
  scenario({{"toolCalls",
             {{{"name", "create_table_map"}, {"arguments", one_lane}, {"id", "tu1"}},
              {{"name", "create_table_map"}, {"arguments", drawing.dump()}, {"id", "tu2"}},
              {{"name", "create_table_map"}, {"arguments", drawing}, {"id", "tu3"}}}},
            {"lines", {kAnswer}},
            {"record", (folder_ / "record.jsonl").string()}});
  const Reply reply = send_hi(app);
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const json answers = json::parse(recorded_line())["toolAnswers"];
  // In the order of the calls. The second message quotes the string that was sent, hence the
  // double dump: the inner one gives the text and the outer one adds quotes and escapes, as
  // {"a":1} becomes "{\"a\":1}".
  const std::vector<std::string> expected = {
      "Give 2–6 lanes (columns, left to right); got 1.",
      "invalid arguments: invalid type: string " + json(drawing.dump()).dump() + ", expected struct MapIn",
      "Data maps aren't available in this chat.",
  };
  for (std::size_t call = 0; call < expected.size(); ++call) {
    const json& result = answers[call + 2]["body"]["result"];
    EXPECT_EQ(result["isError"], true) << call;
    EXPECT_EQ(result["content"][0]["text"], expected[call]) << call;
  }
  // Even the folder is missing, so none of the three calls got as far as writing.
  EXPECT_FALSE(fs::exists(folder_ / "storymaps"));
}

// With the window's data map, the map tools and create_table_map read the
// chat connection's map; a near-miss of a map tool's name is no map tool.
TEST_F(TurnCommands, MapToolsReadTheChatConnectionsMap) {
  {
    // The block ends the writing connection before the turn starts, so that the tools read a
    // finished database.
    auto writer = sqlite_testing::connect_driver((folder_ / "shop.db").string());
    ASSERT_TRUE(writer->execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL)"));
    ASSERT_TRUE(writer->execute("INSERT INTO orders VALUES (4812, 9.5)"));
  }
  TestApp app{ai_turn_commands([ai = ai_] { return start_tool_server(ai); })};
  manage_turn_states(app);
  // With both the cache and the map store managed, chat_map_services returns services instead of
  // null, and the map tools have a map to read.
  app.states().manage(std::make_shared<MapCache>());
  app.states().manage(std::make_shared<MapStore>(new_map_store(folder_ / "maps")));
  app.states().manage(std::make_shared<StoryStore>(new_story_store(folder_ / "storymaps")));
  const json step = {{"title", "S"}, {"text", "t"}};
  const json drawing = {{"title", "Orders"},
                        {"lanes", json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}})},
                        {"tables", json::array({{{"name", "orders"}, {"lane", "a"}}})},
                        {"steps", json::array({step, step, step})}};
  // The third call differs from the first in letter case alone and has to fail, which shows that
  // tool names are matched exactly.
  scenario({{"toolCalls",
             {{{"name", "map_search"}, {"arguments", {{"query", "orders"}}}, {"id", "tu1"}},
              {{"name", "map_domains"}, {"arguments", json::object()}, {"id", "tu2"}},
              {{"name", "MAP_SEARCH"}, {"arguments", {{"query", "orders"}}}, {"id", "tu3"}},
              {{"name", "create_table_map"}, {"arguments", drawing}, {"id", "tu4"}},
              {{"name", "map_follow"}, {"arguments", {{"table", "orders"}, {"key", {{"id", 4812}}}}}, {"id", "tu5"}}}},
            {"lines", {kAnswer}},
            {"record", (folder_ / "record.jsonl").string()}});
  const json answers = tool_answers(app);
  const std::vector<std::string> names = offered_tools(answers);
  // Checks that these names are present and says nothing of others, so a newly added tool doesn't
  // break the test.
  for (const char* offered :
       {"map_search", "map_neighbors", "map_follow", "map_domains", "map_contracts", "create_table_map"}) {
    EXPECT_NE(std::ranges::find(names, offered), names.end()) << offered;
  }
  const auto text = [&](std::size_t call) { return answers[call + 2]["body"]["result"]["content"][0]["text"]; };
  // The answer is compared whole. SQLite's table has no schema here, so `schema` is null and the
  // id has nothing between the colon and the dot: "t:.orders".
  EXPECT_EQ(text(0),
            R"({"matches":1,"nodes":[{"column":null,"id":"t:.orders","kind":"table","name":"orders","rows":null,)"
            R"("schema":null}],"shown":1})");
  EXPECT_TRUE(text(1).get<std::string>().starts_with(R"({"about":"Domains people accepted)")) << text(1);
  // Index 4 is the third call, the name in capitals; index 5 is the drawing, which now succeeds
  // because the chat has a map.
  EXPECT_EQ(answers[4]["body"]["result"]["isError"], true);
  EXPECT_EQ(answers[5]["body"]["result"]["isError"], false) << text(3);
  // The table has no links, so 0 are followed and the answer holds just the starting row with key
  // 4812.
  EXPECT_EQ(text(4),
            "Followed 0 from one row of orders.\n\n## orders — 1 row(s), start\n\ncolumns: id, total\n- 4812 | 9.5");
}

// Covers the map tools that read rows: they may report counts, shapes and categories, but a value
// stored in a row must not reach the agent.
TEST_F(TurnCommands, MapToolsThatReadRowsAnswerThroughTheAgent) {
  {
    // `orders.customer_id` is a declared reference, while `refunds.order_id` is a plain column
    // whose link has to be checked against the data. The email holds the word "planted" as a
    // marker to search for in the answers.
    auto writer = sqlite_testing::connect_driver((folder_ / "shop.db").string());
    for (const char* statement :
         {"CREATE TABLE customers (id INTEGER PRIMARY KEY, email TEXT)",
          "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id))",
          "CREATE TABLE refunds (id INTEGER PRIMARY KEY, order_id INTEGER)",
          "INSERT INTO customers VALUES (1, 'ann.planted@example.com')", "INSERT INTO orders VALUES (7, 1), (8, 1)",
          "INSERT INTO refunds VALUES (1, 7)"}) {
      ASSERT_TRUE(writer->execute(statement)) << statement;
    }
  }
  TestApp app{ai_turn_commands([ai = ai_] { return start_tool_server(ai); })};
  manage_turn_states(app);
  app.states().manage(std::make_shared<MapCache>());
  app.states().manage(std::make_shared<MapStore>(new_map_store(folder_ / "maps")));
  const auto call = [](const char* name, json arguments, const char* id) {
    return json{{"name", name}, {"arguments", std::move(arguments)}, {"id", id}};
  };
  // The order matters: map_check stores what it finds about refunds and orders, and the map_path
  // call after it relies on that.
  scenario({{"toolCalls",
             {call("map_check", {{"from", "refunds"}, {"to", "orders"}}, "tu1"),
              call("map_path", {{"from", "customers"}, {"to", "refunds"}}, "tu2"),
              call("map_measure", {{"link", "e:t:.orders>t:.customers|customer_id>id"}}, "tu3"),
              call("map_subject", {{"table", "customers"}, {"key", {{"id", 1}}}}, "tu4"),
              call("map_pii", json::object(), "tu5"), call("map_touches", {{"name", "orders"}}, "tu6"),
              call("map_subject", {{"table", "customers"}, {"key", "1"}}, "tu7")}},
            {"lines", {kAnswer}},
            {"record", (folder_ / "record.jsonl").string()}});
  const json answers = tool_answers(app);
  const std::vector<std::string> names = offered_tools(answers);
  for (const char* offered : {"map_check", "map_path", "map_touches", "map_measure", "map_subject", "map_pii"}) {
    EXPECT_NE(std::ranges::find(names, offered), names.end()) << offered;
  }
  // The return type is spelled out to give a std::string; the lambda would otherwise return a json
  // value, which has no `starts_with`.
  const auto text = [&](std::size_t call) -> std::string {
    return answers[call + 2]["body"]["result"]["content"][0]["text"];
  };
  EXPECT_TRUE(text(0).starts_with(R"({"checked":1,"evidence":{)")) << text(0);
  // The check was stored: the path over the checked link needs no guess.
  EXPECT_NE(text(1).find(R"("weakest":"observed")"), std::string::npos) << text(1);
  // Orders 7 and 8 both point to customer 1, so one customer has many orders.
  EXPECT_NE(text(2).find(R"("shape":"1:N")"), std::string::npos) << text(2);
  // Customer 1 leads to orders 7 and 8 in one hop and from there to the single refund of order 7
  // in the second: hops 2, rows 1.
  EXPECT_NE(text(3).find(R"({"hops":2,"rows":"1","table":"refunds"})"), std::string::npos) << text(3);
  // The one email in the table was sampled and matched; the answer names its category and column
  // without the address itself.
  EXPECT_NE(text(4).find(R"("category":"email","column":"email","confidence":"high","matched":1,"sampled":1)"),
            std::string::npos)
      << text(4);
  EXPECT_NE(text(5).find(R"("target":"orders")"), std::string::npos) << text(5);
  // The seventh call gives the key as the string "1" where an object such as {"id": 1} is needed.
  // Its answer is at index 6 + 2 = 8.
  EXPECT_EQ(text(6), "invalid arguments: invalid type: string \"1\", expected a map");
  EXPECT_EQ(answers[8]["body"]["result"]["isError"], true);
  // Goes over the seven answers, the failed one included, since an error text could quote a value
  // too.
  for (std::size_t n = 0; n < 7; ++n) EXPECT_EQ(text(n).find("planted"), std::string::npos) << text(n);
}

// The agent starts a child process and hangs. Closing the window has to end both, quietly, and
// leave no files behind.
TEST_F(TurnCommands, ClosingTheWindowStopsItsTurns) {
  scenario({{"hangIn", {"run"}}, {"spawnSleeper", true}, {"record", (folder_ / "record.jsonl").string()}});
  ASSERT_EQ(send().outcome, Reply::Outcome::resolved);
  // The agent creates its record before it writes the line: wait for a whole line.
  const int pid = json::parse(recorded_line())["pid"];
  // At least two processes must be alive before the stop; otherwise the check for none afterwards
  // could pass without a child ever having run.
  ASSERT_TRUE(eventually([&] { return living_in_group(pid) >= 2; }, std::chrono::seconds(10)))
      << "the agent and its sleeper";
  // Called directly with the label "main", the window that `app_` sends from.
  reset_window_sessions(*ai_, "main");
  // Counts the whole process group: had the agent alone been ended, the sleeper would keep the
  // count at 1.
  EXPECT_TRUE(eventually([&] { return living_in_group(pid) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(ai_->running.map.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Like a reset, this sends no "cancelled"; the pause before it leaves time for a late event.
  EXPECT_TRUE(turn_events().empty());
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder_ / "assistant")) {
    // Counts the entries in the assistant folder whose names start with ".pelmar-"; the stopped
    // turn must leave none.
    if (entry.path().filename().string().starts_with(".pelmar-")) ++left;
  }
  EXPECT_EQ(left, 0U);
}

// Cancels six turns at different moments around their own end. The winner may vary from run to
// run, so the test accepts each valid outcome and checks that every turn got one.
TEST_F(TurnCommands, CancelRacingTheTurnsOwnEnd) {
  scenario({{"lines", {kAnswer}}});
  std::set<std::string> turns;
  for (int round = 0; round < 6; ++round) {
    const Reply reply = send();
    ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    turns.insert(json::parse(reply.json).get<std::string>());
    // Early, late or after the end: whoever takes the running entry first decides.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    // Comes after a delay of 0, 15, 30, 45, 60 or 75 ms, depending on the round.
    app_.call("ai_cancel", json({{"conversationId", kConversation}}).dump());
    // The next send would be refused as busy while the entry is there, so each round waits up to
    // 300 × 10 ms for it to go.
    for (int i = 0; i < 300 && !ai_->running.map.empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::vector<std::string>> finals;
  const bool each_ended = eventually(
      [&] {
        // Each attempt reads the shell's whole list again, so the map is emptied first; otherwise
        // the same events would be added twice and look like repeated endings.
        finals.clear();
        for (const json& event : turn_events()) finals[event["turnId"]].push_back(event["type"]);
        // Every turn id needs at least one event. The contents that the last attempt left in
        // `finals` are what the loop below checks.
        return finals.size() == turns.size();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(each_ended);
  EXPECT_EQ(finals.size(), turns.size());
  for (const auto& [turn, kinds] : finals) {
    // "done" alone, "cancelled" alone, or "done" then "cancelled" when the cancel came between the two end steps.
    const bool valid = kinds == std::vector<std::string>{"done"} || kinds == std::vector<std::string>{"cancelled"} ||
                       kinds == std::vector<std::string>{"done", "cancelled"};
    EXPECT_TRUE(valid) << turn << ": " << json(kinds);
  }
}

// Calls start_turn directly, since the command's reply carries the turn id but not the outcome
// object that is tested here.
TEST_F(TurnCommands, TurnOutcomesAndWaitingForTheConversationToBeIdle) {
  const std::string conversation(kConversation);
  // Without a turn the answer is true even with no time to wait.
  EXPECT_TRUE(wait_until_turn_idle(*ai_, conversation, std::chrono::milliseconds(0)));
  TurnServices services{.store = *connections_,
                        .registry = *registry_,
                        .ai = *ai_,
                        .conversations = *conversations_,
                        .runtime = app_.app().runtime(),
                        .audit_log = nullptr,
                        .kept_books = nullptr,
                        .stories = nullptr,
                        .policies = nullptr,
                        .chat_maps = nullptr,
                        .start_tool_server = [] { return Result<std::string>("http://127.0.0.1:9/mcp"); },
                        .room_drafts = {}};
  // Builds a new request for each start because start_turn takes it by move; the services are
  // shared by the starts.
  const auto start = [&] {
    AiOptions options;
    options.model = "sonnet";
    options.effort = "medium";
    options.max_rows = 100;
    options.cli_path = program_.string();
    TurnRequest request{.owner = "main",
                        .assistant_dir = folder_ / "assistant",
                        .emit = [](const json&) {},
                        .conversation_id = conversation,
                        .connection_id = "c1",
                        .database = std::nullopt,
                        .text = "hi",
                        .options = options,
                        .attachments = {},
                        .extra_connections = {},
                        .files = {}};
    return start_turn(services, std::move(request));
  };
  struct Case {
    const char* name;
    json scenario;
    TurnOutcome::State state;
    std::string text;
  };
  // The second case has the subtype "success" together with `is_error`: the flag decides, and the
  // turn counts as failed with the result as its text.
  const Case cases[] = {
      {"answer", {{"lines", {kAnswer}}}, TurnOutcome::State::answered, "Done."},
      {"failure",
       {{"lines", {json({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "Overloaded"}})}}},
       TurnOutcome::State::failed,
       "Overloaded"},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    auto started = start();
    ASSERT_TRUE(started) << c.name << ": " << started.error().message;
    EXPECT_EQ(started->outcome->turn_id(), started->turn_id);
    EXPECT_EQ(started->outcome->conversation_id(), conversation);
    // The 60 seconds are an upper limit for a slow machine; the wait returns as soon as the turn
    // ends.
    const TurnOutcome::Ending ending = started->outcome->wait_for(std::chrono::seconds(60));
    EXPECT_EQ(ending.state, c.state) << c.name;
    EXPECT_EQ(ending.text, c.text) << c.name;
    // Having the outcome is not taken to mean that the conversation is free. The next case starts
    // a turn in the same one and would be refused while it is busy.
    EXPECT_TRUE(wait_until_turn_idle(*ai_, conversation, std::chrono::seconds(60))) << c.name;
  }

  // A turn that never ends keeps the conversation busy until it is stopped.
  scenario({{"hangIn", {"run"}}});
  auto hanging = start();
  ASSERT_TRUE(hanging) << hanging.error().message;
  // Here the wait does run out: 50 ms pass with the turn still open, and the result is false.
  EXPECT_FALSE(wait_until_turn_idle(*ai_, conversation, std::chrono::milliseconds(50)));
  // Asking with no waiting time is how to look at an outcome without blocking; an open turn gives
  // `not_yet`.
  EXPECT_EQ(hanging->outcome->wait_for(std::chrono::milliseconds(0)).state, TurnOutcome::State::not_yet);
  // Waits on another thread so that the cancel below happens meanwhile and has to release it well
  // before its 60 seconds are over.
  std::future<bool> waiter = std::async(
      std::launch::async, [&] { return wait_until_turn_idle(*ai_, conversation, std::chrono::seconds(60)); });
  // True because there was a turn to stop. The outcome then reads `stopped`, apart from both
  // `answered` and `failed`.
  EXPECT_TRUE(cancel_turn(*ai_, conversation, [](const json&) {}));
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(hanging->outcome->wait_for(std::chrono::seconds(60)).state, TurnOutcome::State::stopped);
}

// Sends calls straight to the tool server's request function, without an agent, to check what the
// model is told when the panel draws, reports an error or stays silent.
TEST_F(TurnCommands, RenderAnswersErrorsAndSilenceReachTheModel) {
  const std::shared_ptr<LiveConnection> live = registry_->get_live_connection("main:c1");
  ASSERT_TRUE(live);
  auto context = std::make_shared<ToolContext>();
  context->connection.id = "c1";
  context->connection.name = "Shop";
  context->connection.engine = Engine::sqlite;
  // Points at the driver but shares ownership of the live connection, so the connection can't go
  // away while a tool still uses its driver.
  context->sql = std::shared_ptr<SqlDriver>(live, live->sql());
  context->runtime = &app_.app().runtime();
  context->policy_cache = std::make_shared<PolicyCache>();
  // The six calls run on their own threads and emit into the same list, which the test thread
  // reads at the same time.
  std::mutex events_mutex;
  std::vector<json> events;  // guarded by events_mutex
  auto link = std::make_shared<ToolLink>();
  link->engine = Engine::sqlite;
  link->context = context;
  // Records events in the test instead of sending them to a shell, so the loop below has to play
  // the panel from this list.
  link->emitter = new_turn_emitter(std::string(kConversation), "turn", [&](const json& event) {
    const std::lock_guard lock(events_mutex);
    events.push_back(event);
  });
  {
    const std::lock_guard lock(ai_->tool_links.mutex);
    // A request finds its link by token, so registering one here takes the place of starting a
    // turn.
    ai_->tool_links.map.emplace("render-token", link);
  }
  const json chart = {{"title", "T"}, {"sql", "SELECT 1 AS a, 2 AS b"}, {"spec", {{"mark", "bar"}}}};
  const json document = {{"title", "Doc"}, {"markdown", "```mermaid\nA\n```"}};
  // The fenced text has 16 characters: 10 in the opening line, a newline, "A", a newline and 3
  // backticks. It holds one diagram.
  const std::string document_text = R"({"characters":16,"diagrams":1,"title":"Doc"})";
  struct Case {
    std::string name;  // also the call's tool-use id
    std::string tool;
    json arguments;
    std::optional<json> answer;  // what the panel says: null rendered, a text the error; none: never answers
    std::string text;            // the model's text, or its start for a chart (the query result follows)
    bool is_error;
  };
  // Two tools with three panel reactions each. Silence is not an error: the model is told that the
  // state is unknown, whereas a reported error sets `is_error` and gives the reason.
  const std::vector<Case> cases = {
      {"chart drawn", "create_chart", chart, json(nullptr),
       "The chart rendered and is shown to the user. Query result: {", false},
      {"chart failed", "create_chart", chart, json("bad mark"), "The chart failed to render: bad mark\nQuery result: {",
       true},
      {"chart unanswered", "create_chart", chart, std::nullopt,
       "The chart was sent to the panel (render status unknown). Query result: {", false},
      {"document drawn", "create_document", document, json(nullptr),
       "The document is shown to the user and every diagram rendered. Document: " + document_text, false},
      {"document failed", "create_document", document, json("Parse error on line 1"),
       "A diagram in the document failed to render: Parse error on line 1\nFix it and call create_document again "
       "with the whole document. Document: " +
           document_text,
       true},
      {"document unanswered", "create_document", document, std::nullopt,
       "The document was sent to the panel (diagram check unknown). Document: " + document_text, false},
  };
  // Side by side: the two unanswered calls wait out the same 15 seconds.
  std::vector<std::future<ToolServerReply>> calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case name travels as the tool-use id, so each event can be traced back to its case
    // although the calls overlap.
    const json message = {{"jsonrpc", "2.0"},
                          {"id", i},
                          {"method", "tools/call"},
                          {"params",
                           {{"name", cases[i].tool},
                            {"arguments", cases[i].arguments},
                            {"_meta", {{"claudecode/toolUseId", cases[i].name}}}}}};
    calls.push_back(
        std::async(std::launch::async, [this, message] { return tool_server_request(*ai_, "render-token", message); }));
  }
  // The panel: answers each drawing it is shown, once.
  std::set<std::string> answered;
  // Asks each future with no waiting time, so the loop can go on answering drawings while other
  // calls are still open.
  const auto all_done = [&] {
    return std::ranges::all_of(
        calls, [](const auto& call) { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  };
  while (!all_done()) {
    std::vector<json> seen;
    {
      const std::lock_guard lock(events_mutex);
      // Copies the list and releases the lock, so the calls can go on emitting while the panel
      // part searches and answers.
      seen = events;
    }
    for (const json& event : seen) {
      // Each round sees the list from its start, so final events and drawings already dealt with
      // have to be passed over.
      if (!event.value("pending", false) || answered.contains(event["toolUseId"])) continue;
      const auto found = std::ranges::find(cases, event["toolUseId"].get<std::string>(), &Case::name);
      ASSERT_NE(found, cases.end());
      // Marked before the test for an answer, so a drawing that is to stay unanswered is also
      // looked at once and then left alone.
      answered.insert(found->name);
      if (!found->answer) continue;
      const json& ui = event["ui"];
      // A document names its id `docId`, yet it is acknowledged through the same command under the
      // key "chartId".
      const json id = ui.contains("chartId") ? ui["chartId"] : ui["docId"];
      app_.call("ai_chart_ack", json({{"chartId", id}, {"error", *found->answer}}).dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A future gives its value once, and in the order of the cases, whichever call ended first.
    const json result = calls[i].get().body["result"];
    const std::string text = result["content"][0]["text"];
    // A chart's text goes on with the query result, so its start is compared; a document's text is
    // fixed and compared whole.
    if (c.tool == "create_chart") {
      EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_EQ(result["isError"], c.is_error) << c.name;
    // The pending event, then the final one with the outcome.
    std::vector<json> own;
    {
      const std::lock_guard lock(events_mutex);
      for (const json& event : events) {
        if (event["toolUseId"] == c.name) own.push_back(event);
      }
    }
    // ASSERT because the checks below index both events; with fewer than two they would read past
    // the end.
    ASSERT_EQ(own.size(), 2U) << c.name;
    EXPECT_EQ(own[0]["pending"], true) << c.name;
    EXPECT_FALSE(own[1].contains("pending")) << c.name;
    EXPECT_EQ(own[1]["isError"], c.is_error) << c.name;
    // Only a text from the panel appears as `renderError`. For a null answer or none the field is
    // left out, so the panel can't mistake silence for a failure.
    if (c.answer && c.answer->is_string()) {
      EXPECT_EQ(own[1]["ui"]["renderError"], *c.answer) << c.name;
    } else {
      EXPECT_FALSE(own[1]["ui"].contains("renderError")) << c.name;
    }
  }
  // The unanswered calls must also remove their entries when they give up waiting, or each silent
  // drawing would leave one behind.
  EXPECT_TRUE(ai_->chart_acks.map.empty());
}

// Sends that must fail before an agent starts, each with its own message to the user.
TEST_F(TurnCommands, StartRefusals) {
  scenario({{"lines", {kAnswer}}});
  // The wrong model name is in each case's options, so the first two also show the order of the
  // checks: the id and the message are judged before the model.
  const json options = {{"model", "Sonnet"}, {"effort", "medium"}, {"maxRows", 100}, {"cliPath", program_.string()}};
  struct Case {
    const char* name;
    json arguments;
    std::string message;
  };
  const Case cases[] = {
      {"bad id",
       {{"conversationId", "ABC"}, {"connectionId", "c1"}, {"text", "hi"}, {"options", options}},
       "Invalid conversation id."},
      {"blank message",
       {{"conversationId", kConversation}, {"connectionId", "c1"}, {"text", "  \n"}, {"options", options}},
       "The message is empty."},
      {"model in other letter case",
       {{"conversationId", kConversation}, {"connectionId", "c1"}, {"text", "hi"}, {"options", options}},
       "Unknown model Sonnet"},
  };
  for (const Case& c : cases) {
    const Reply reply = app_.call("ai_send", c.arguments.dump());
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << c.name;
    EXPECT_EQ(json::parse(reply.json)["message"], c.message) << c.name;
  }
  // Corrects the model so that the start gets past that check and reaches the search for the
  // program, whose path names a file that doesn't exist.
  json missing = options;
  missing["model"] = "sonnet";
  missing["cliPath"] = (folder_ / "nothing").string();
  Reply reply = app_.call(
      "ai_send",
      json({{"conversationId", kConversation}, {"connectionId", "c1"}, {"text", "hi"}, {"options", missing}}).dump());
  EXPECT_EQ(json::parse(reply.json)["message"], std::string(kCliNotFound));
}

}  // namespace
}  // namespace pelmar
