// Turns on the PostgreSQL test server, in a database of their own, with the
// project's fake agent program calling the assistant's tools through the real
// tool server: a stopped turn's running read ends on the server, and a whole
// turn reaches the panel in order with the model's copy masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ai/bridge/turn_test_support.hpp"
#include "ai/spreadsheet/kept_books.hpp"
#include "ai/tools/tools_test_support.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "support/pg_transactions.hpp"
#include "support/reached_routines.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using tools_testing::Finished;
using turn_testing::eventually;

constexpr std::string_view kConversation = "5d2c7e1a-3b4f-4a6e-8c9d-0e1f2a3b4c5d";
constexpr turn_testing::Ask kAsk{kConversation, "pg1", "Who are our customers?"};
constexpr std::string_view kHidden = "123-45-6789";
constexpr std::string_view kFixture[] = {
    "CREATE TABLE customers (id int PRIMARY KEY, name text, ssn text)",
    "INSERT INTO customers VALUES (1, 'Ann', '123-45-6789'), (2, 'Bob', '987-65-4321')",
};

class TurnOnPostgres : public turn_testing::TurnOnServer {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    driver_ = tools_testing::fresh_pg_database(admin_, database_);
    ASSERT_TRUE(driver_);
    for (std::string_view statement : kFixture) tools_testing::must_execute(*driver_, statement);
    save_connection(std::nullopt);
    auto live = connect_postgres(test::service_connect_params(Engine::postgres, database_));
    ASSERT_TRUE(live) << live.error().message;
    manage_turn_states("main:pg1", std::move(*live));
  }
  void TearDown() override { end_turns(kConversation, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"); }

  // The record must never hold the hidden e-mail of the fixture's customers.
  json tool_answers_of_turn(const json& calls, const std::string& record_name) {
    return TurnOnServer::tool_answers_of_turn(kAsk, calls, record_name, "bob.hidden@example.test");
  }
  void expect_refused_only_where_hidden(const json& calls, const std::string& hidden_pattern,
                                        const std::string& record_prefix,
                                        const std::function<bool(const std::string&)>& shown) {
    TurnOnServer::expect_refused_only_where_hidden(
        kAsk, calls, record_prefix,
        [&](bool hiding) {
          save_connection(hiding ? std::vector<std::string>{hidden_pattern} : std::vector<std::string>{});
        },
        shown);
  }

  // `redact`: the connection's hidden-column patterns; none: the defaults, which hide *ssn*.
  void save_connection(const std::optional<std::vector<std::string>>& redact, std::uint64_t timeout_secs = 60,
                       DataMode mode = DataMode::full, bool read_only = false) {
    ConnectionConfig config;
    config.id = "pg1";
    config.name = "Shop";
    config.engine = Engine::postgres;
    config.database = database_;
    config.read_only = read_only;
    if (redact) config.assistant.redact = *redact;
    config.assistant.timeout_secs = timeout_secs;
    config.assistant.data_mode = mode;
    ASSERT_TRUE(save_connections_file(folder_ / "connections.json", {config}));
  }
  Reply send() {
    return app_.call("ai_send", send_arguments(kConversation, "pg1", "Who are our customers?", program_).dump());
  }
  std::vector<json> turn_events() { return assistant_events(app_.shell()); }
  std::string value(std::string_view sql) { return tools_testing::first_value(*driver_, sql); }
  // Backends of this database that run, or ran last, the agent's sleep.
  std::string sleeping() {
    return value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE '%pg_sleep(60)%' "
        "AND query NOT LIKE '%pg_stat_activity%'");
  }
  std::vector<Finished> finished() {
    const std::scoped_lock lock(audit_->mutex);
    return audit_->finished;
  }

  const std::string database_ = "pelmar_turn_pg_" + std::to_string(::getpid());
};

TEST_F(TurnOnPostgres, AStoppedTurnEndsItsRunningReadOnTheServer) {
  struct Case {
    const char* name;
    std::function<void()> stop;
    std::vector<std::string> events;  // what the panel hears of the turn
  };
  const Case cases[] = {
      {"Stop",
       [this] {
         app_.call("ai_cancel", json({{"conversationId", kConversation}}).dump());
       },
       {"cancelled"}},
      {"window closed", [this] { reset_window_sessions(*ai_, "main"); }, {}},
  };
  // With hidden columns the read check refuses pg_sleep. The read's own limit is the longest there is.
  save_connection(std::vector<std::string>{}, 600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events_before = turn_events().size();
    const std::size_t records_before = finished().size();
    scenario({{"toolCalls",
               {{{"name", "run_query"}, {"arguments", {{"sql", "SELECT pg_sleep(60)"}}}, {"id", "tu-sleep"}}}}});
    const Reply reply = send();
    ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    ASSERT_TRUE(eventually([this] { return sleeping() == "1"; }))
        << "the read never started: " << json(turn_events()).dump();
    c.stop();
    // Long before the read's own limit or the sleep would end it.
    EXPECT_TRUE(eventually([this] { return sleeping() == "0"; })) << "the read is still on the server";
    ASSERT_TRUE(eventually([&] { return finished().size() > records_before; }));
    const std::vector<Finished> records = finished();
    EXPECT_EQ(records.size(), records_before + 1);
    EXPECT_EQ(records.back().outcome, AuditOutcome::abandoned);
    EXPECT_EQ(records.back().error, std::nullopt);
    {
      const std::scoped_lock lock(audit_->mutex);
      EXPECT_EQ(audit_->events.back().action, "run_query");
      EXPECT_EQ(audit_->events.back().sql, "SELECT pg_sleep(60)");
    }
    std::vector<std::string> heard;
    const std::vector<json> events = turn_events();
    for (std::size_t i = events_before; i < events.size(); ++i) heard.push_back(events[i]["type"]);
    EXPECT_EQ(heard, c.events);
    EXPECT_TRUE(ai_->running.map.empty());
  }
  // The connection serves the next read.
  EXPECT_EQ(value("SELECT count(*) FROM customers"), "2");
}

json stream(const json& event) { return {{"type", "stream_event"}, {"event", event}}; }

TEST_F(TurnOnPostgres, ATurnFromMessageToAnswerWithTheModelsCopyMasked) {
  // Names and numbers only: the model reads the ids, not the customers' names.
  save_connection(std::nullopt, 60, DataMode::schema_and_numbers);
  const std::string sql = "SELECT id, name FROM customers ORDER BY id";
  const std::string answer = "Two customers, 1 and 2.";
  // What a real agent prints: its tool_use block before it calls the tool, its answer after.
  const json init = {{"type", "system"},
                     {"subtype", "init"},
                     {"mcp_servers", json::array({{{"name", "pelmar"}, {"status", "connected"}}})}};
  const json tool_use = {{"type", "tool_use"}, {"id", "tu1"}, {"name", "mcp__pelmar__run_query"}};
  const json input_delta = {{"type", "input_json_delta"}, {"partial_json", json({{"sql", sql}}).dump()}};
  const json tool_result = {
      {"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "2 rows"}, {"is_error", false}};
  const json user = {{"type", "user"}, {"message", {{"content", json::array({tool_result})}}}};
  const json text_block = {{"type", "text"}};
  const json text_delta = {{"type", "text_delta"}, {"text", answer}};
  const json before = json::array({
      init,
      stream({{"type", "message_start"}}),
      stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", tool_use}}),
      stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", input_delta}}),
      stream({{"type", "content_block_stop"}, {"index", 0}}),
      stream({{"type", "message_stop"}}),
  });
  const json after = json::array({
      user,
      stream({{"type", "message_start"}}),
      stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", text_block}}),
      stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", text_delta}}),
      stream({{"type", "content_block_stop"}, {"index", 0}}),
      stream({{"type", "message_stop"}}),
      json({{"type", "result"}, {"subtype", "success"}, {"result", answer}}),
  });
  const json call = {{"name", "run_query"}, {"arguments", {{"sql", sql}}}, {"id", "tu1"}};
  scenario({{"linesBefore", before},
            {"toolCalls", json::array({call})},
            {"lines", after},
            {"record", (folder_ / "record.jsonl").string()}});
  const Reply reply = send();
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
  const std::string turn_id = json::parse(reply.json);
  ASSERT_TRUE(eventually([this] { return !turn_events().empty() && turn_events().back()["type"] == "done"; }))
      << json(turn_events()).dump();
  const std::vector<json> events = turn_events();
  std::vector<std::string> types;
  for (const json& event : events) {
    types.push_back(event["type"]);
    EXPECT_EQ(event["turnId"], turn_id);
    EXPECT_EQ(event["conversationId"], kConversation);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"block_start", "tool_input", "block_stop", "tool_result", "tool_done",
                                             "block_start", "text_delta", "block_stop", "done"}))
      << json(events).dump();
  EXPECT_EQ(events[0]["name"], "run_query");
  EXPECT_EQ(events[1]["input"], json({{"sql", sql}}));
  const json& result = events[3];
  EXPECT_EQ(result["toolUseId"], "tu1");
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["ui"]["connection"]["id"], "pg1");
  EXPECT_EQ(events[6]["text"], answer);
  EXPECT_EQ(events[8]["stopReason"], "end_turn");

  // The model's copy of the result, as the agent received it, has the names masked.
  std::ifstream record(folder_ / "record.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(record, line));
  const json answers = json::parse(line)["toolAnswers"];
  ASSERT_EQ(answers.size(), 3U);
  const json& called = answers[2]["body"]["result"];
  EXPECT_EQ(called["isError"], false) << called;
  const json model = json::parse(called["content"][0]["text"].get<std::string>());
  EXPECT_EQ(model["rows"], json::parse(R"([[1,"‹redacted›"],[2,"‹redacted›"]])")) << model;
  // Nothing the agent received (message, prompt, tool answers) carries a name or the hidden column's value.
  EXPECT_EQ(line.find("\"Ann\""), std::string::npos);
  EXPECT_EQ(line.find(kHidden), std::string::npos);
  // The user's panel keeps the values; nothing else the panel heard carries them.
  EXPECT_EQ(result["ui"]["rows"], json::parse(R"([[1,"Ann"],[2,"Bob"]])")) << result["ui"];
  for (const json& event : events) {
    if (&event != &result) {
      EXPECT_EQ(event.dump().find("Ann"), std::string::npos) << event;
    }
  }
  {
    const std::scoped_lock lock(audit_->mutex);
    ASSERT_EQ(audit_->finished.size(), 1U);
    EXPECT_EQ(audit_->finished[0].outcome, AuditOutcome::ok);
    EXPECT_EQ(audit_->events[0].sql, sql);
  }
}

// An agent's read on a hiding connection costs its read: once the catalog
// is kept, each run_query of a turn is one read-only transaction, its gates
// judging by the plan asked with its begin; the turn's start checks the
// kept catalog once more.
TEST_F(TurnOnPostgres, AnAgentsReadOnceTheCatalogIsKeptIsOneTransaction) {
  tools_testing::must_execute(*driver_, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const json read = {{"name", "run_query"}, {"arguments", {{"sql", "SELECT id, name FROM customers WHERE id = 1"}}}};
  constexpr std::int64_t kCalls = 5;
  const json calls = json::array({read, read, read, read, read});
  const auto expect_answered = [](const json& answers) {
    for (std::size_t at = 2; at < answers.size(); ++at) {
      const json& called = answers[at]["body"]["result"];
      EXPECT_EQ(called["isError"], false) << called;
      EXPECT_NE(called["content"][0]["text"].get<std::string>().find("\"Ann\""), std::string::npos) << called;
    }
  };
  expect_answered(tool_answers_of_turn(calls, "warm.jsonl"));
  const test::OneValue ask = [this](const std::string& sql) { return tools_testing::first_text(*driver_, sql); };
  int turn = 0;
  const std::vector<std::int64_t> taken = test::transactions_taken(
      ask, [&] { expect_answered(tool_answers_of_turn(calls, "turn" + std::to_string(++turn) + ".jsonl")); },
      kCalls + 1, 3 * kCalls + 1);
  ASSERT_FALSE(taken.empty());
  EXPECT_LE(taken.back(), kCalls + 1) << testing::PrintToString(taken);
}

// The agent's own tool calls through the real tool server: a foreign table
// is refused before it is read, whether the connection hides nothing or
// hides the column the foreign table reads, and the other side keeps its rows.
TEST_F(TurnOnPostgres, AnAgentsReadsOfAForeignTableAreRefused) {
  for (const std::string& statement : tools_testing::foreign_tables_fixture(database_)) {
    tools_testing::must_execute(*driver_, statement);
  }
  const json calls = json::array({
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT done FROM far_deleting"}}}, {"id", "tu-read"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT id, label FROM customer_contacts"}}}, {"id", "tu-label"}},
      {{"name", "profile_column"}, {"arguments", {{"table", "far_deleting"}, {"column", "done"}}}, {"id", "tu-prof"}},
      {{"name", "profile_column"},
       {"arguments", {{"table", "customer_contacts"}, {"column", "label"}}},
       {"id", "tu-profile-label"}},
  });
  for (const std::vector<std::string>& redact : {std::vector<std::string>{}, std::vector<std::string>{"email"}}) {
    SCOPED_TRACE(redact.empty() ? "nothing hidden" : "email hidden");
    save_connection(redact);
    const json answers = tool_answers_of_turn(calls, "record-" + std::to_string(redact.size()) + ".jsonl");
    ASSERT_EQ(answers.size(), 2 + calls.size());
    for (std::size_t at = 2; at < answers.size(); ++at) {
      const json& called = answers[at]["body"]["result"];
      SCOPED_TRACE(calls[at - 2].dump());
      EXPECT_EQ(called["isError"], true) << called;
      const std::string text = called["content"][0]["text"];
      // Where the column is hidden the hidden-column gate may refuse first, in its own words.
      if (redact.empty()) {
        EXPECT_NE(text.find("a foreign table: its rows come from another server"), std::string::npos);
      }
    }
    EXPECT_EQ(value("SELECT count(*) FROM victims"), "3");
  }
}

// A sequence named only by a hidden column's default, and the owner's view
// over it: the agent's reads of them are refused where the column is
// hidden, and answered with the value where nothing is.
TEST_F(TurnOnPostgres, AnAgentsReadsOfAHiddenColumnsSequenceAreRefused) {
  for (const char* statement : {
           "CREATE SEQUENCE club_code_seq START WITH 340000000000008",
           "CREATE TABLE clubs (id int PRIMARY KEY, secret_code bigint DEFAULT nextval('club_code_seq'))",
           "INSERT INTO clubs (id) VALUES (1)",
           "CREATE VIEW club_codes AS SELECT last_value FROM club_code_seq",
       }) {
    tools_testing::must_execute(*driver_, statement);
  }
  const json calls = json::array({
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_value FROM club_code_seq"}}}, {"id", "tu-seq"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_value FROM club_codes"}}}, {"id", "tu-view"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT seqstart FROM pg_sequence"}}}, {"id", "tu-catalog"}},
      {{"name", "create_chart"},
       {"arguments", {{"title", "t"}, {"sql", "SELECT last_value FROM club_codes"}, {"spec", {{"mark", "bar"}}}}},
       {"id", "tu-chart"}},
  });
  expect_refused_only_where_hidden(calls, "*secret*", "record-seq-", [](const std::string& text) {
    return text.find("340000000000008") != std::string::npos;
  });
}

// A counter a trigger fills a hidden column from and a sequence a function
// the column's default calls takes: the agent's reads of them, and of the
// owner's view over the counter, are refused where the column is hidden and
// answered with the value where nothing is.
TEST_F(TurnOnPostgres, AnAgentsReadsOfWhatFillsAHiddenColumnAreRefused) {
  for (const char* statement : {
           "CREATE TABLE card_counter (id int PRIMARY KEY, last_issued bigint NOT NULL)",
           "INSERT INTO card_counter VALUES (1, 41000)",
           "CREATE TABLE members (id int PRIMARY KEY, card_secret bigint)",
           "CREATE FUNCTION issue_card() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE card_counter SET "
           "last_issued = last_issued + 1 RETURNING last_issued INTO NEW.card_secret; RETURN NEW; END$$",
           "CREATE TRIGGER members_card BEFORE INSERT ON members FOR EACH ROW EXECUTE FUNCTION issue_card()",
           "INSERT INTO members (id) VALUES (1)",
           "CREATE VIEW last_card AS SELECT last_issued FROM card_counter",
           "CREATE SEQUENCE club_seq START 90210",
           "CREATE FUNCTION next_code() RETURNS bigint LANGUAGE sql RETURN nextval('club_seq')",
           "CREATE TABLE clubs (id int PRIMARY KEY, code_secret bigint DEFAULT next_code())",
           "INSERT INTO clubs (id) VALUES (1)",
       }) {
    tools_testing::must_execute(*driver_, statement);
  }
  const json calls = json::array({
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_issued FROM card_counter"}}}, {"id", "tu-counter"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_issued FROM last_card"}}}, {"id", "tu-view"}},
      {{"name", "run_query"}, {"arguments", {{"sql", "SELECT last_value FROM club_seq"}}}, {"id", "tu-seq"}},
      {{"name", "create_chart"},
       {"arguments", {{"title", "t"}, {"sql", "SELECT last_issued FROM card_counter"}, {"spec", {{"mark", "bar"}}}}},
       {"id", "tu-chart"}},
  });
  expect_refused_only_where_hidden(calls, "*secret*", "record-feeds-", [](const std::string& text) {
    return text.find("41001") != std::string::npos || text.find("90210") != std::string::npos;
  });
}

// Every tool that reads for the agent, over each way a hidden column is
// filled: a pool of codes a trigger takes from, a sequence of a domain's
// default, one another table's trigger takes, one a procedure takes, the
// starts the catalog holds of them. Where the column is hidden each call is
// refused without a value it hands out; where nothing is, it is answered.
TEST_F(TurnOnPostgres, EveryToolOfTheAgentRefusesWhatFillsAHiddenColumn) {
  for (const char* statement : {
           "CREATE TABLE voucher_pool (code text PRIMARY KEY, taken boolean NOT NULL DEFAULT false)",
           "INSERT INTO voucher_pool VALUES ('VC-7731', false), ('VC-8842', false)",
           "CREATE TABLE gifts (id int PRIMARY KEY, voucher_secret text)",
           "CREATE FUNCTION take_voucher() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN SELECT code INTO "
           "NEW.voucher_secret FROM voucher_pool WHERE NOT taken ORDER BY code LIMIT 1; UPDATE voucher_pool SET taken "
           "= true WHERE code = NEW.voucher_secret; RETURN NEW; END$$",
           "CREATE TRIGGER gifts_voucher BEFORE INSERT ON gifts FOR EACH ROW EXECUTE FUNCTION take_voucher()",
           "INSERT INTO gifts (id) VALUES (1)",
           "CREATE SEQUENCE voucher_seq START 5550",
           "CREATE DOMAIN voucher_code AS bigint DEFAULT nextval('voucher_seq')",
           "CREATE TABLE coupons (id int PRIMARY KEY, secret_voucher voucher_code)",
           "INSERT INTO coupons (id) VALUES (1)",
           "CREATE SEQUENCE loyalty_seq START 7070",
           "CREATE TABLE loyalty (member_id int PRIMARY KEY, card_secret bigint)",
           "INSERT INTO loyalty VALUES (1, NULL)",
           "CREATE TABLE signups (id int PRIMARY KEY, member_id int)",
           "CREATE FUNCTION enrol() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN UPDATE loyalty SET card_secret = "
           "nextval('loyalty_seq') WHERE member_id = NEW.member_id; RETURN NEW; END$$",
           "CREATE TRIGGER signups_enrol AFTER INSERT ON signups FOR EACH ROW EXECUTE FUNCTION enrol()",
           "INSERT INTO signups VALUES (1, 1)",
           "CREATE SEQUENCE pin_seq START 3141",
           "CREATE TABLE pins (id int PRIMARY KEY, secret_pin bigint)",
           "CREATE PROCEDURE issue_pins() LANGUAGE plpgsql AS $$BEGIN UPDATE pins SET secret_pin = nextval('pin_seq') "
           "WHERE secret_pin IS NULL; END$$",
           "INSERT INTO pins VALUES (1, NULL)",
           "CALL issue_pins()",
       }) {
    tools_testing::must_execute(*driver_, statement);
  }
  const std::vector<std::string> planted = {"VC-7731", "5550", "7070", "3141"};
  // [a read of one way it is filled, a column of a table there to profile]
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> reads = {
      {"SELECT code FROM voucher_pool WHERE taken", std::pair{"voucher_pool", "code"}},
      {"SELECT last_value FROM voucher_seq", std::nullopt},
      {"SELECT last_value FROM loyalty_seq", std::nullopt},
      {"SELECT last_value FROM pin_seq", std::nullopt},
      {"SELECT seqstart FROM pg_sequence ORDER BY seqstart", std::nullopt},
  };
  app_.states().manage(std::make_shared<KeptBooks>());
  for (std::size_t family = 0; family < reads.size(); ++family) {
    const auto& [sql, profiled] = reads[family];
    SCOPED_TRACE(sql);
    json calls = json::array({
        {{"name", "run_query"}, {"arguments", {{"sql", sql}}}, {"id", "tu-read"}},
        {{"name", "create_chart"},
         {"arguments", {{"title", "t"}, {"sql", sql}, {"spec", {{"mark", "bar"}}}}},
         {"id", "tu-chart"}},
        {{"name", "create_spreadsheet"},
         {"arguments", {{"title", "t"}, {"sheets", json::array({{{"name", "s"}, {"sql", sql}}})}}},
         {"id", "tu-sheet"}},
    });
    if (profiled) {
      calls.push_back({{"name", "profile_column"},
                       {"arguments", {{"table", profiled->first}, {"column", profiled->second}}},
                       {"id", "tu-profile"}});
    }
    expect_refused_only_where_hidden(
        calls, "*secret*", "record-tools-" + std::to_string(family), [&](const std::string& text) {
          return std::ranges::any_of(planted,
                                     [&](const std::string& value) { return text.find(value) != std::string::npos; });
        });
  }
  EXPECT_EQ(value("SELECT last_value FROM loyalty_seq"), "7070");
}

// Routines a read reaches without naming them (an index's predicate, a
// partition's or a child's CHECK, a policy, an aggregate's final function, a
// domain's CHECK, a statistics expression; each deletes a row through a second
// connection when it runs): the agent's reads of them are refused on a
// read-only connection, on one hiding columns and on one hiding nothing, and
// the server's statistics hold no read or plan of them.
TEST_F(TurnOnPostgres, AnAgentsReadsOfRoutinesAReadReachesAreRefused) {
  const test::ReachedRoutines reached = test::reached_routines_of(database_);
  for (const std::string& statement : reached.fixture) tools_testing::must_execute(*driver_, statement);
  // Each refused read, then the controls beside them, which are answered.
  const json calls = test::run_query_calls(reached);
  std::vector<std::string> refusals;
  for (const test::ReachedRoutine& placement : reached.placements) refusals.push_back(placement.refusal);
  struct Connection {
    const char* name;
    std::optional<std::vector<std::string>> redact;  // none: the defaults, which hide ssn
    bool read_only;
  };
  const Connection connections[] = {
      {"read-only", std::vector<std::string>{}, true},
      {"hiding", std::nullopt, false},
      {"nothing hidden", std::vector<std::string>{}, false},
  };
  for (const Connection& connection : connections) {
    SCOPED_TRACE(connection.name);
    save_connection(connection.redact, 60, DataMode::full, connection.read_only);
    const json answers = tool_answers_of_turn(calls, std::string("record-reached-") + connection.name + ".jsonl");
    ASSERT_EQ(answers.size(), 2 + calls.size());
    for (std::size_t at = 2; at < answers.size(); ++at) {
      const json& called = answers[at]["body"]["result"];
      SCOPED_TRACE(calls[at - 2].dump());
      // A control calls a routine of the database's own, which a connection hiding columns doesn't follow.
      if (at - 2 >= refusals.size()) {
        if (connection.redact) {
          EXPECT_NE(called["isError"], true) << called;
        }
        continue;
      }
      EXPECT_EQ(called["isError"], true) << called;
      // Where columns are hidden the hidden-column gate may refuse first, in its own words.
      if (connection.redact) {
        EXPECT_EQ(called["content"][0]["text"], refusals[at - 2]);
      }
    }
    EXPECT_EQ(value("SELECT count(*) FROM victims"), std::to_string(reached.victims));
    for (const test::ReachedRoutine& placement : reached.placements) {
      EXPECT_EQ(value(test::statements_naming_sql(placement.names)), "0") << placement.names;
    }
  }
}

}  // namespace
}  // namespace pelmar
