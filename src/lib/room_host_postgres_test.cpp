// A room question answered by the owner's assistant on the PostgreSQL test
// server, the fake agent calling the assistant's tools through the real tool
// server: a room is held to the same hidden columns as the owner's own turns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ai/bridge/turn_test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "lib/room_host.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_ops.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

constexpr std::string_view kConversation = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr std::string_view kHiddenCode = "340000000000008";

class RoomTurnOnPostgres : public turn_testing::TurnOnServer {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    driver_ = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver_);
    // A sequence made by hand, linked to the column by its default only.
    for (const char* statement : {
             "CREATE SEQUENCE s START WITH 340000000000008",
             "CREATE TABLE clubs (id int PRIMARY KEY, secret_code bigint DEFAULT nextval('s'))",
             "INSERT INTO clubs (id) VALUES (1)",
             // A counter a trigger fills another hidden column from.
             "CREATE TABLE card_counter (id int PRIMARY KEY, last_issued bigint NOT NULL)",
             "INSERT INTO card_counter VALUES (1, 41000)",
             "CREATE TABLE members (id int PRIMARY KEY, card_secret bigint)",
             "CREATE FUNCTION issue_card() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE card_counter SET "
             "last_issued = last_issued + 1 RETURNING last_issued INTO NEW.card_secret; RETURN NEW; END$$",
             "CREATE TRIGGER members_card BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION issue_card()",
             "INSERT INTO members (id) VALUES (1)",
         }) {
      tools_testing::must_execute(*driver_, statement);
    }
    save_connection({});
    ASSERT_TRUE(save_room_settings(folder_, RoomSettings{true}));
    auto live = connect_postgres(test::service_connect_params(Engine::postgres, database_));
    ASSERT_TRUE(live) << live.error().message;
    manage_turn_states("main:pg1", std::move(*live));
    app_.shell().set_windows({"main"});
    hub_ = new_room_hub(
        folder_, keys_, new_app_room_host(app_.app(), [ai = ai_] { return start_tool_server(ai); }),
        [] { return generate_room_code(); }, nullptr);
    const AiOptions options{"sonnet", "medium", 100, false, program_.string(), std::nullopt, false};
    room_ = *hub_->create_room(std::string(kConversation), "pg1", "main", options);
    auto joined = handle_room_op(*hub_, RoomJoinRequest{room_.code, "Bot", std::nullopt, ""});
    ASSERT_TRUE(joined);
    member_ = (*joined)["member"];
  }
  void TearDown() override {
    if (hub_) hub_->stop_workers();
    end_turns(kConversation, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  void save_connection(const std::vector<std::string>& redact) {
    ConnectionConfig config;
    config.id = "pg1";
    config.name = "Clubs";
    config.engine = Engine::postgres;
    config.database = database_;
    config.assistant.redact = redact;
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
  }
  // A room question whose turn makes `call` and ends: the room's reply and
  // what the call was answered, past the turn's two opening answers.
  // One turn of the room's agent making `calls`: its reply and what each call was answered.
  std::pair<std::optional<RoomMessage>, json> room_turn_of(const json& calls, const std::string& record_name) {
    const std::filesystem::path record_path = folder_ / record_name;
    const json result = {{"type", "result"}, {"subtype", "success"}, {"result", "Here it is."}};
    scenario({{"toolCalls", calls}, {"lines", json::array({result})}, {"record", record_path.string()}});
    auto said = handle_room_op(*hub_, RoomSayRequest{room_.code, member_, "What was the last code given out?",
                                                     std::nullopt, std::nullopt, ""});
    EXPECT_TRUE(said) << said.error();
    if (!said) return {};
    const std::uint64_t seq = (*said)["seq"];
    std::optional<RoomMessage> reply;
    EXPECT_TRUE(test::eventually([&] {
      for (const RoomMessage& message : hub_->room_by_code(room_.code)->messages) {
        if (message.reply_to == seq) reply = message;
      }
      return reply.has_value();
    }));
    std::ifstream record(record_path);
    std::string line;
    EXPECT_TRUE(std::getline(record, line));
    const json answers = line.empty() ? json::array() : json::parse(line)["toolAnswers"];
    EXPECT_EQ(answers.size(), 2 + calls.size()) << answers;
    json results = json::array();
    for (std::size_t at = 2; at < answers.size(); ++at) results.push_back(answers[at]["body"]["result"]);
    return {reply, results};
  }
  std::pair<std::optional<RoomMessage>, json> room_turn(const json& call, const std::string& record_name) {
    auto [reply, results] = room_turn_of(json::array({call}), record_name);
    return {reply, results.size() == 1 ? results[0] : json()};
  }

  std::shared_ptr<ConversationKeyCache> keys_ = std::make_shared<ConversationKeyCache>(credentials_);
  std::shared_ptr<AgentRoomHub> hub_;
  Room room_;
  std::string member_;
  const std::string database_ = "pelmar_room_pg_" + std::to_string(::getpid());
};

// The sequence's last value is the last code the hidden column took, the
// counter's the last card number: a room's turn is refused each, and
// answered it once the columns are visible.
TEST_F(RoomTurnOnPostgres, ARoomsReadOfWhatFillsAHiddenColumnIsRefused) {
  // [read, the hidden value it gives away, what the refusal says]
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"SELECT last_value FROM s", std::string(kHiddenCode), "is the sequence of a hidden column"},
      {"SELECT last_issued FROM card_counter", "41001", "holds values a hidden column is filled from"},
  };
  for (const auto& [sql, hidden_value, refusal] : cases) {
    const json call = {{"name", "run_query"}, {"arguments", {{"sql", sql}}}, {"id", "tu-room-feed"}};
    for (const bool hiding : {true, false}) {
      SCOPED_TRACE(sql + (hiding ? ": secret columns hidden" : ": nothing hidden"));
      save_connection(hiding ? std::vector<std::string>{"*secret*"} : std::vector<std::string>{});
      const auto [reply, called] = room_turn(call, "record-" + hidden_value + (hiding ? "-h" : "-p") + ".jsonl");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->kind, MsgKind::answer);
      EXPECT_EQ(reply->text.find(hidden_value), std::string::npos) << reply->text;
      ASSERT_TRUE(called.is_object()) << called;
      const std::string text = called["content"][0]["text"];
      EXPECT_EQ(called["isError"], hiding) << text;
      EXPECT_EQ(text.find(hidden_value) == std::string::npos, hiding) << text;
      if (hiding) {
        EXPECT_NE(text.find(refusal), std::string::npos) << text;
      }
    }
  }
}

// A room's turn reads through the assistant's own tools, so the read gate
// that judges every routine a read reaches refuses each there too (a partial
// index's predicate, a policy, a domain's CHECK… that delete a row when
// planned or run), and the server's statistics hold no read of them.
TEST_F(RoomTurnOnPostgres, ARoomsReadOfARoutineItReachesIsRefusedBeforeItIsPlanned) {
  const test::ReachedRoutines reached = test::reached_routines_of(database_);
  for (const std::string& statement : reached.fixture) tools_testing::must_execute(*driver_, statement);
  // Each refused read, then the controls beside them, which are answered.
  const json calls = test::run_query_calls(reached);
  std::vector<std::string> refusals;
  for (const test::ReachedRoutine& placement : reached.placements) refusals.push_back(placement.refusal);
  const auto [reply, results] = room_turn_of(calls, "record-reached.jsonl");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, MsgKind::answer);
  ASSERT_EQ(results.size(), calls.size()) << results;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    SCOPED_TRACE(calls[at].dump());
    if (at >= refusals.size()) {
      EXPECT_NE(results[at]["isError"], true) << results[at];
      continue;
    }
    EXPECT_EQ(results[at]["isError"], true) << results[at];
    EXPECT_EQ(results[at]["content"][0]["text"], refusals[at]);
  }
  EXPECT_EQ(tools_testing::first_value(*driver_, "SELECT count(*) FROM victims"), std::to_string(reached.victims));
  for (const test::ReachedRoutine& placement : reached.placements) {
    EXPECT_EQ(tools_testing::first_value(*driver_, test::statements_naming_sql(placement.names)), "0")
        << placement.names;
  }
}

}  // namespace
}  // namespace pelmar
