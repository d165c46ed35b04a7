/*
 * Drives run_query, cancel_query, close_session, list_sessions and kill_server_session through the
 * command call, with a scripted engine in place of a database server. A test sets the engine's
 * answers by statement text, calls a command, and compares four records: the reply, the events
 * sent to the windows, the audit entries, and what the engine saw (statements, opened sessions,
 * stopped backends). run_query replies while its statement may still be running, so tests wait for
 * the end event, or for the statement to reach the engine, before they look at those records. The
 * cancel and session tests build on the RunQuery fixture for its connections and helpers.
 */
#include "commands/query_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"

namespace pelmar::commands_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Tells a run that was given up from one the server stopped itself, whose error carries the
// server's own message. It shows up both in a query:error event and, when no session was open yet,
// as the error reply of run_query.
constexpr std::string_view kAbandoned =
    "Cancelled. The server didn't stop the query, so Pelmar closed that connection; the next run opens a new one.";

// Every column gets the type int4, which is where the dataType in the expected payloads comes
// from.
ResultEvent columns_event(std::vector<std::string> names) {
  ResultEvent::Columns columns;
  for (auto& name : names) columns.columns.push_back(ColumnBrief{std::move(name), "int4"});
  return ResultEvent{std::move(columns)};
}
// Rows of one cell, counting up from `first`: rows_event(2) gives [[0],[1]], and rows_event(200,
// 400) holds 400 to 599.
ResultEvent rows_event(std::size_t count, int first = 0) {
  ResultEvent::Rows rows;
  for (std::size_t index = 0; index < count; ++index) rows.rows.push_back({Json(first + static_cast<int>(index))});
  return ResultEvent{std::move(rows)};
}
// Both figures are what the server claims at the end. Nothing ties them to the rows sent before,
// which lets the cap test report 25000 rows while 10000 reach the window.
ResultEvent done_event(std::uint64_t rows, std::uint64_t affected) {
  return ResultEvent{ResultEvent::Done{rows, affected}};
}

// A result set of `count` rows in batches of 200.
void append_result_set(std::vector<ResultEvent>& events, std::size_t count) {
  // The columns event opens a new result set, so calling this twice on one vector scripts two
  // sets. A count of 0 leaves just the columns.
  events.push_back(columns_event({"n"}));
  // The last batch takes the remainder: 450 rows would go out as 200, 200 and 50, with the cell
  // values running on from batch to batch.
  for (std::size_t sent = 0; sent < count; sent += kRowBatchSize) {
    events.push_back(rows_event(std::min(kRowBatchSize, count - sent), static_cast<int>(sent)));
  }
}

class RunQuery : public CommandsFixture {
 protected:
  // Three connections cover the cases: c1 is the default, ro is refused writes, and lite is
  // SQLite, for the parameter test.
  RunQuery() {
    save_profiles({profile("c1", "Local"), profile("ro", "Reports"), profile("lite", "File", Engine::sqlite)});
    // The read-only flag is set by loading the saved profiles and writing them back. Index 1 is
    // "ro" because of the order in the save above, so a profile put in front of it would get the
    // flag instead.
    auto profiles = load_connections(store->connections_file());
    (*profiles)[1].read_only = true;
    save_profiles(*profiles);
    connect("c1");
    connect("ro");
    connect("lite", SqlEngine::sqlite);
  }

  Reply run(std::string_view query_id, std::string_view sql, Json extra = Json::object(),
            std::string_view connection = "c1", std::string_view tab = "t1") {
    Json arguments = {{"id", connection}, {"sql", sql}, {"queryId", query_id}, {"tabId", tab}, {"params", nullptr}};
    // A key in `extra` replaces the default of the same name, which is how a test swaps the null
    // params for real ones.
    arguments.update(extra);
    return call("run_query", arguments);
  }
  // Runs to the end and answers the final event.
  RecordingShell::Event run_to_end(std::string_view query_id, std::string_view sql, Json extra = Json::object(),
                                   std::string_view connection = "c1", std::string_view tab = "t1") {
    Reply reply = run(query_id, sql, std::move(extra), connection, tab);
    // The reply is the id as a JSON string, so a quote in the id comes back escaped. EXPECT is
    // used because an ASSERT can't stand in a function that returns a value.
    EXPECT_EQ(reply.json, Json(query_id).dump());
    return wait_for_end(query_id);
  }
  bool tab_has_session(std::string_view connection = "c1", std::string_view tab = "t1") {
    // Looking means taking the session out, so it has to be put back under the same key; otherwise
    // the check itself would cost the tab its session. Putting it back also makes it a recently
    // used one.
    auto session = sessions->take_tab_session(session_key(CallingWindow{"main"}, connection, tab));
    if (!session) return false;
    sessions->return_tab_session(session_key(CallingWindow{"main"}, connection, tab), std::move(session));
    return true;
  }
};

TEST_F(RunQuery, StreamsColumnsRowsAndMessagesThenDoneToEveryWindow) {
  engine->answer("select n", FakeAnswer{{columns_event({"n"}), rows_event(2),
                                         ResultEvent{ResultEvent::Message{"notice"}}, done_event(2, 0)}});
  const auto end = run_to_end("q1", "select n");
  EXPECT_EQ(end.name, "query:done");

  const auto events = query_events("q1");
  ASSERT_EQ(events.size(), 4u);
  // An event without a label isn't addressed to one window, which is how it reaches all of them.
  for (const auto& event : events) EXPECT_FALSE(event.label.has_value()) << event.name;
  EXPECT_EQ(events[0].name, "query:columns");
  EXPECT_EQ(events[0].payload, Json::parse(R"({"queryId":"q1","columns":[{"name":"n","dataType":"int4"}]})"));
  EXPECT_EQ(events[1].name, "query:rows");
  EXPECT_EQ(events[1].payload, Json::parse(R"({"queryId":"q1","rows":[[0],[1]]})"));
  EXPECT_EQ(events[2].name, "query:message");
  EXPECT_EQ(events[2].payload, Json::parse(R"({"queryId":"q1","message":"notice"})"));
  EXPECT_EQ(events[3].payload["rowCount"], 2);
  EXPECT_EQ(events[3].payload["affectedRows"], 0);
  EXPECT_EQ(events[3].payload["truncated"], false);
  // The elapsed time differs from run to run, so only its type can be checked.
  EXPECT_TRUE(events[3].payload["elapsedMs"].is_number_unsigned());
  EXPECT_TRUE(session_lost_events().empty());
}

// Row batches are written as text straight from their cells: the window must get the bytes the event's record
// dumps, whatever the cells hold.
TEST_F(RunQuery, RowBatchesAreTheBytesTheirRecordDumps) {
  ResultEvent::Rows batch;
  // Cells where a hand-written writer could part from the JSON library: the largest unsigned
  // 64-bit number, a whole double that must stay 1.0, a control character, a byte that isn't valid
  // UTF-8, and an object whose keys come in as b, a but are dumped sorted as a, b.
  batch.rows.push_back({Json(7), Json(-7), Json(18446744073709551615ULL), Json(1.0), Json(0.1), Json(nullptr),
                        Json(true), Json("tab\there \"\xC3\xA9\" \\ \x01"), Json(std::string("bad \xFF")),
                        Json::parse(R"({"b":[1,2.5,{"c":null}],"a":"x"})"), Json::array()});
  // A row without cells has to keep its place and its separators in the text too.
  batch.rows.push_back({});
  engine->answer("select cells", FakeAnswer{{columns_event({"n"}), ResultEvent{batch}, done_event(2, 0)}});
  // The quote in the id checks that the id is escaped as well, not just the cells.
  EXPECT_EQ(run_to_end("q\"1", "select cells").name, "query:done");
  const auto events = query_events("q\"1");
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events[1].name, "query:rows");
  const Json record = {{"queryId", "q\"1"}, {"rows", batch.rows}};
  const auto texts = app_shell().payload_texts();
  // Three events were sent but one text is kept: the row batch is the one that goes out as text.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST_F(RunQuery, RepliesTheQueryIdBeforeTheStatementEnds) {
  // The three parts of an answer are its events, its error, and whether the statement then hangs
  // until something ends it.
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  EXPECT_EQ(run("q1", "select pg_sleep(60)").json, R"("q1")");
  // The reply can arrive before the statement does, so without this wait the empty event list
  // below would prove nothing.
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  EXPECT_TRUE(query_events("q1").empty());
  // Ends the hanging statement, so the test doesn't finish with a run still open.
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  EXPECT_EQ(wait_for_end("q1").name, "query:error");
}

TEST_F(RunQuery, TheTabKeepsItsSessionAcrossStatementsAndFailures) {
  // An error of the query kind leaves the session usable; a connection_failed error makes the run
  // drop it, as ALostSessionIsDroppedAndReportedBeforeTheError shows.
  engine->answer("bad", FakeAnswer{{}, AppError::query("syntax error at or near \"bad\"")});
  // A statement with no scripted answer ends in query:done, so plain selects need no setup.
  EXPECT_EQ(run_to_end("q1", "select 1").name, "query:done");
  const auto failed = run_to_end("q2", "bad");
  EXPECT_EQ(failed.name, "query:error");
  EXPECT_EQ(failed.payload["error"], Json::parse(R"({"kind":"queryError","message":"syntax error at or near \"bad\"",)"
                                                 R"("detail":null})"));
  EXPECT_EQ(run_to_end("q3", "select 2").name, "query:done");
  // Three statements, one of them failed, shared a single session.
  EXPECT_EQ(engine->sessions_opened(), 1);
  EXPECT_TRUE(tab_has_session());
  // Another tab of the same connection gets a session of its own.
  EXPECT_EQ(run_to_end("q4", "select 3", Json::object(), "c1", "t2").name, "query:done");
  EXPECT_EQ(engine->sessions_opened(), 2);
}

TEST_F(RunQuery, CapsEachResultSetAtTenThousandRows) {
  // `reported_rows` is the server's own figure in its end report; the expected values are what the
  // window gets and is told.
  struct Case {
    std::vector<std::size_t> sets;
    std::uint64_t reported_rows;
    std::uint64_t expected_rows_sent;
    std::uint64_t expected_row_count;
    bool truncated;
  };
  // The cap counts per result set and not per run. 25000 rows are cut to 10000 and flagged; two
  // sets of 8000 pass whole, 16000 rows in all, with the row count staying at the reported 8000;
  // exactly 10000 rows fill the cap without counting as truncated.
  const Case cases[] = {
      {{25000}, 25000, 10000, 10000, true},
      {{8000, 8000}, 8000, 16000, 8000, false},
      {{10000}, 10000, 10000, 10000, false},
  };
  int number = 0;
  for (const Case& test : cases) {
    // Answers are found by statement text and events by query id, so each case needs its own of
    // both. The number goes up after the id is built, giving "select many 0" with "cap0".
    const std::string sql = "select many " + std::to_string(number);
    const std::string query_id = "cap" + std::to_string(number++);
    std::vector<ResultEvent> events;
    for (std::size_t set : test.sets) append_result_set(events, set);
    events.push_back(done_event(test.reported_rows, 0));
    engine->answer(sql, FakeAnswer{events});
    const auto end = run_to_end(query_id, sql);
    std::uint64_t sent = 0;
    for (const auto& event : query_events(query_id)) {
      if (event.name == "query:rows") sent += event.payload["rows"].size();
    }
    EXPECT_EQ(sent, test.expected_rows_sent) << sql;
    EXPECT_EQ(end.payload["rowCount"], test.expected_row_count) << sql;
    EXPECT_EQ(end.payload["truncated"], test.truncated) << sql;
  }
}

TEST_F(RunQuery, AnEndReportAloneAndEmptyBatchesSendNoResultEvents) {
  // No columns come before this end report, so the window must get query:done and nothing else.
  engine->answer("update t set a = 1", FakeAnswer{{done_event(0, 3)}});
  // The columns still go out, so the window can show an empty grid's header; the batch without
  // rows is swallowed.
  engine->answer("select none", FakeAnswer{{columns_event({"n"}), ResultEvent{ResultEvent::Rows{}}, done_event(0, 0)}});
  const auto update = run_to_end("q1", "update t set a = 1");
  EXPECT_EQ(query_event_names("q1"), std::vector<std::string>{"query:done"});
  EXPECT_EQ(update.payload["affectedRows"], 3);
  run_to_end("q2", "select none");
  EXPECT_EQ(query_event_names("q2"), (std::vector<std::string>{"query:columns", "query:done"}));
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event.audit_class, AuditClass::write);
  // The update returned 0 rows and affected 3, and the audit keeps the 3.
  EXPECT_EQ(records[0].rows, 3u);
  EXPECT_EQ(records[0].outcome, AuditOutcome::ok);
  EXPECT_EQ(records[1].event.audit_class, AuditClass::read);
}

TEST_F(RunQuery, ALostSessionIsDroppedAndReportedBeforeTheError) {
  // The same text is answered differently on each run: the first loses the connection, the second
  // succeeds, which shows that the tab recovers with no step in between.
  engine->answer_in_turn("select 1", {FakeAnswer{{}, AppError::connection_failed("server closed the connection")},
                                      FakeAnswer{{done_event(1, 0)}}});
  const auto end = run_to_end("q1", "select 1");
  EXPECT_EQ(end.name, "query:error");
  const auto lost = session_lost_events();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, Json::parse(R"({"connectionId":"c1","tabId":"t1"})"));
  // Session and query events sit in one list here in the order they were sent, which the separate
  // lists can't show.
  const auto all = app_shell().events();
  EXPECT_EQ(all.front().name, "query:session_lost") << "the loss is told before the error";
  EXPECT_FALSE(tab_has_session());
  EXPECT_EQ(run_to_end("q2", "select 1").name, "query:done");
  EXPECT_EQ(engine->sessions_opened(), 2);
}

TEST_F(RunQuery, GuardsRefuseBeforeAnythingRunsOrAnUnfinishedRecordIsLeft) {
  connect_redis("kv");
  // "ghost" is connected but has no saved profile, while "other" below is neither connected nor
  // saved. Their two messages show that the live connection is looked up before the profile.
  connect("ghost");
  auto profiles = *load_connections(store->connections_file());
  profiles.push_back(profile("kv", "Cache", Engine::redis));
  save_profiles(profiles);
  const struct {
    std::string_view connection;
    std::string_view sql;
    std::string_view kind;
    std::string_view message;
  } cases[] = {
      {"ro", "delete from t", "queryError", kReadOnlyRefusal},
      {"other", "select 1", "connectionFailed", "not connected"},
      {"ghost", "select 1", "connectionFailed", "unknown connection"},
      {"kv", "select 1", "queryError", "not a SQL connection"},
  };
  // All four refusals share the id "q", so anything a refused run left behind would show in the
  // checks after the loop.
  for (const auto& test : cases) {
    expect_error(run("q", test.sql, Json::object(), test.connection), test.kind, test.message);
  }
  EXPECT_TRUE(engine->statements().empty());
  EXPECT_EQ(engine->sessions_opened(), 0);
  EXPECT_TRUE(query_events("q").empty());
  // Only the Redis call got as far as its audit record, which ends abandoned.
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.connection_id, "kv");
  EXPECT_EQ(records[0].outcome, AuditOutcome::abandoned);
  // The running-query table is left clean: a cancel finds nothing.
  EXPECT_FALSE(running->take_running_query("q"));
}

TEST_F(RunQuery, AReadOnlyConnectionRunsReads) {
  // The server's plan shows no call, so the check of what it calls passes.
  engine->set_verbose_plan(R"([{"Plan": {"Node Type": "Result", "Output": ["1"]}}])");
  EXPECT_EQ(run_to_end("q1", "select 1", Json::object(), "ro").name, "query:done");
}

TEST_F(RunQuery, AnAuditRefusalStopsTheRun) {
  // The audit entry has to be accepted before a session is opened, so a refusal leaves the engine
  // with no session and no statement.
  audit->refuse_with(AppError::query("Pelmar couldn't write its audit log (disk full), so this wasn't run."));
  expect_error(run("q1", "select 1"), "queryError",
               "Pelmar couldn't write its audit log (disk full), so this wasn't run.");
  EXPECT_EQ(engine->sessions_opened(), 0);
  EXPECT_TRUE(engine->statements().empty());
}

TEST_F(RunQuery, TheAuditRecordKeepsTheWrittenTextAndParametersWhileTheBoundOneRuns) {
  // The second parameter has no value; the audit record spells it NULL so that it can't be taken
  // for an empty text.
  const Json params =
      Json::parse(R"([{"name":":a","type":"int","value":"7"},{"name":":b","type":"null","value":null}])");
  run_to_end("q1", "select :a, :b", {{"params", params}}, "lite");
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), 1u);
  const AuditEvent& event = records[0].event;
  EXPECT_EQ(event.action, "run_query");
  EXPECT_EQ(event.sql, "select :a, :b");
  EXPECT_EQ(event.params, (std::vector<std::pair<std::string, std::string>>{{":a", "7"}, {":b", "NULL"}}));
  EXPECT_EQ(event.connection_name, "File");
  EXPECT_EQ(records[0].outcome, AuditOutcome::ok);
  // On SQLite the named placeholders are bound as ?, so the text the engine runs differs from the
  // one the user wrote and the audit keeps.
  EXPECT_EQ(engine->statements(), std::vector<std::string>{"select ?, ?"});
}

TEST_F(RunQuery, OnlyTheExactOriginGuardedChangesTheActor) {
  const std::pair<Json, std::string_view> cases[] = {
      {{{"origin", "guarded"}}, "gui:guarded"},
      {{{"origin", "Guarded"}}, "gui"},
      {{{"origin", ""}}, "gui"},
      {Json::object(), "gui"},
  };
  int number = 0;
  // Each run ends before the next starts, so the audit records line up with the cases by index.
  for (const auto& [extra, actor] : cases) run_to_end("o" + std::to_string(number++), "select 1", extra);
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t index = 0; index < records.size(); ++index) {
    EXPECT_EQ(records[index].event.actor.label(), cases[index].second) << index;
  }
}

// A session that fails every ping and every statement.
class DeadSession : public StubSqlSession {
  // Overriding the ping is enough: statements already fail in the stub, with an error about the
  // stub and not about a lost connection. The test without a ping relies on that difference.
  Result<void> do_ping() override { return fail(AppError::connection_failed("no connection to the server")); }
};

TEST_F(RunQuery, ASessionIdleForThirtySecondsIsPingedAndReplacedWhenDead) {
  const std::string key = session_key(CallingWindow{"main"}, "c1", "t1");
  // The session goes straight into the tab's slot without the engine opening it, so
  // sessions_opened counts just the replacement. The clock then moves 31 s, past the 30 s of
  // kSessionPingAfterIdle.
  sessions->return_tab_session(key, std::make_unique<DeadSession>());
  *clock_offset = 31s;
  EXPECT_EQ(run_to_end("q1", "select 1").name, "query:done");
  const auto lost = session_lost_events();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].payload, Json::parse(R"({"connectionId":"c1","tabId":"t1"})"));
  EXPECT_EQ(engine->sessions_opened(), 1);
}

TEST_F(RunQuery, ASessionPutBackRecentlyIsUsedWithoutAPing) {
  const std::string key = session_key(CallingWindow{"main"}, "c1", "t1");
  sessions->return_tab_session(key, std::make_unique<DeadSession>());
  *clock_offset = 10s;
  const auto end = run_to_end("q1", "select 1");
  EXPECT_EQ(end.name, "query:error");
  // This text can come only from the dead session, so the run did use it without a ping after 10
  // s. It isn't a connection failure, so no loss is reported.
  EXPECT_EQ(end.payload["error"]["message"], "pelmar: run_with_params is not available in this stub");
  EXPECT_TRUE(session_lost_events().empty());
  EXPECT_EQ(engine->sessions_opened(), 0);
}

TEST_F(RunQuery, ASecondRunUnderTheSameQueryIdTakesTheCancelOverFromTheFirst) {
  auto driver = std::make_unique<ControlledDriver>(engine, SqlEngine::postgres);
  // Taken before the driver is moved into the connection, because the test has to reach the server
  // again at the end.
  ControlledDriver& server = *driver;
  connect_driver("c1", std::move(driver));
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  run("dup", "select pg_sleep(60)", Json::object(), "c1", "t1");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  run("dup", "select pg_sleep(60)", Json::object(), "c1", "t2");
  // wait_for_statement would be satisfied by the first run, which sent the same text, so the test
  // counts statements instead, for up to 2000 × 5 ms = 10 s.
  for (int attempt = 0; attempt < 2000 && engine->statements().size() < 2; ++attempt) std::this_thread::sleep_for(5ms);
  call("cancel_query", {{"queryId", "dup"}});
  const auto end = wait_for_end("dup");
  EXPECT_EQ(end.payload["error"]["message"], kAbandoned);
  const auto lost = session_lost_events();
  ASSERT_EQ(lost.size(), 1u);
  // The loss names t2: the cancel reached the run that registered last under the id.
  EXPECT_EQ(lost[0].payload["tabId"], "t2");
  // The first run is out of reach of cancel_query; its server stops it.
  (void)server.cancel_backend("first");
  // An end event for "dup" is already there, so waiting for one would return at once; the loop
  // waits for the second.
  for (int attempt = 0; attempt < 2000 && query_events("dup").size() < 2; ++attempt) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(query_event_names("dup"), (std::vector<std::string>{"query:error", "query:error"}));
}

// ---------------------------------------------------------------- cancel --

class CancelQuery : public RunQuery {};

TEST_F(CancelQuery, AnUnknownIdOrASecondCancelRepliesNullAndDoesNothing) {
  EXPECT_EQ(call("cancel_query", {{"queryId", "nope"}}).json, "null");
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  run("q1", "select pg_sleep(60)");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  // The first cancel took the run out of the table, so this one finds nothing and replies as it
  // would to an unknown id.
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  wait_for_end("q1");
  EXPECT_EQ(session_lost_events().size(), 1u);
  // Without a backend id there is nothing to name to the server, so the run is given up on this
  // side alone.
  EXPECT_TRUE(engine->stopped_backends().empty()) << "no backend id: nothing is sent to the server";
  EXPECT_EQ(call("cancel_query", {{"id", "c1"}}).json,
            Json("invalid args `queryId` for command `cancel_query`: command cancel_query missing required key "
                 "queryId")
                .dump());
}

TEST_F(CancelQuery, WithoutBackendIdTheRunIsGivenUpAtOnceAndTheNextRunOpensANewSession) {
  // A row goes out before the statement hangs, so the run is given up in the middle of its
  // results.
  engine->answer("select pg_sleep(60)", FakeAnswer{{rows_event(1)}, {}, true});
  run("q1", "select pg_sleep(60)");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  call("cancel_query", {{"queryId", "q1"}});
  const auto end = wait_for_end("q1");
  EXPECT_EQ(end.name, "query:error");
  EXPECT_EQ(end.payload["error"]["message"], kAbandoned);
  EXPECT_EQ(end.payload["error"]["kind"], "queryError");
  const auto all = app_shell().events();
  ASSERT_GE(all.size(), 2u);
  // The loss comes just before the error, so a window that reacts to the error already knows its
  // session is gone.
  EXPECT_EQ(all[all.size() - 2].name, "query:session_lost");
  EXPECT_EQ(all.back().name, "query:error");
  EXPECT_EQ(query_event_names("q1").back(), "query:error") << "nothing of the query follows its end";

  const auto records = audit->settled_entries();
  // A run given up counts as cancelled; one the server stopped is recorded as an error, as the
  // server's message ended it.
  EXPECT_EQ(records.back().outcome, AuditOutcome::cancelled);
  EXPECT_EQ(run_to_end("q2", "select 1").name, "query:done");
  EXPECT_EQ(engine->sessions_opened(), 2);
}

TEST_F(CancelQuery, AServerThatIgnoresTheCancelLosesTheSessionAfterTheGracePeriod) {
  // With a backend id the cancel does go to the server. This engine notes the request but lets the
  // statement hang on, so the grace period has to run out.
  engine->set_backend_id("4242");
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  run("q1", "select pg_sleep(60)");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  const auto asked = std::chrono::steady_clock::now();
  call("cancel_query", {{"queryId", "q1"}});
  const auto end = wait_for_end("q1");
  // The grace period is 3 s (kServerCancelGrace); 2900 ms leaves a little room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms) << "the server had its grace period";
  EXPECT_EQ(engine->stopped_backends(), std::vector<std::string>{"4242"});
  EXPECT_EQ(end.payload["error"]["message"], kAbandoned);
  EXPECT_EQ(session_lost_events().size(), 1u);
  EXPECT_FALSE(tab_has_session());
}

TEST_F(CancelQuery, AServerThatHonoursTheCancelEndsTheStatementAndTheTabKeepsItsSession) {
  engine->set_backend_id("77");
  // Unlike the plain fake, this driver ends the hanging statement when its backend is cancelled.
  auto driver = std::make_unique<ControlledDriver>(engine, SqlEngine::postgres);
  connect_driver("c1", std::move(driver));
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  run("q1", "select pg_sleep(60)");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  call("cancel_query", {{"queryId", "q1"}});
  const auto end = wait_for_end("q1");
  EXPECT_EQ(end.name, "query:error");
  EXPECT_EQ(end.payload["error"]["message"], "canceling statement due to user request");
  // 57014 is PostgreSQL's code for a cancelled query. The error passes through with its database
  // details, and since the session itself is healthy, the tab keeps it.
  EXPECT_EQ(end.payload["error"]["db"]["code"], "57014");
  EXPECT_TRUE(session_lost_events().empty());
  EXPECT_TRUE(tab_has_session());
  EXPECT_EQ(audit->settled_entries().back().outcome, AuditOutcome::error);
}

TEST_F(CancelQuery, ACancelWhileTheSessionOpensFailsTheRunQueryCall) {
  auto driver = std::make_unique<ControlledDriver>(engine, SqlEngine::postgres);
  ControlledDriver& controlled = *driver;
  // Has to come before the driver is connected, so that the very first opening is held.
  controlled.hold_openings();
  connect_driver("c1", std::move(driver));
  std::promise<Reply> reply;
  // run_query doesn't reply until its session is open, so the call needs a thread of its own while
  // this one cancels it. The promise carries the reply back.
  std::thread caller([&] { reply.set_value(run("q1", "select 1")); });
  while (controlled.openings_waiting() == 0) std::this_thread::sleep_for(1ms);
  // The loop above makes sure that the run has reached the opening; a cancel sent earlier could
  // find no run and do nothing.
  EXPECT_EQ(call("cancel_query", {{"queryId", "q1"}}).json, "null");
  expect_error(reply.get_future().get(), "queryError", kAbandoned);
  // The call ends while the opening is still held, which shows that the cancel doesn't wait for
  // the server. The opening is released afterwards so that it can finish.
  caller.join();
  controlled.release_openings();
  // No statement had started, so the record ends abandoned and not cancelled, and the failure is
  // told in the reply without any query event.
  EXPECT_EQ(audit->settled_entries().back().outcome, AuditOutcome::abandoned);
  EXPECT_TRUE(query_events("q1").empty());
}

// -------------------------------------------------------------- sessions --

class ServerSessions : public RunQuery {};

TEST_F(ServerSessions, CloseSessionRollsAnIdleSessionBackAndIgnoresTabsWithout) {
  EXPECT_EQ(call("close_session", {{"id", "c1"}, {"tabId", "never"}}).json, "null");
  // Leaves the session idle with a transaction begun, the case in which closing without a rollback
  // would matter.
  run_to_end("q1", "begin");
  EXPECT_EQ(call("close_session", {{"id", "c1"}, {"tabId", "t1"}}).json, "null");
  // The rollback is waited for because the reply to close_session may come before it.
  ASSERT_TRUE(wait_for_statement("ROLLBACK"));
  EXPECT_FALSE(tab_has_session());
  EXPECT_EQ(call("close_session", {{"id", "c1"}, {"tabId", "t1"}}).json, "null");
  run_to_end("q2", "select 1");
  EXPECT_EQ(engine->sessions_opened(), 2);
}

TEST_F(ServerSessions, CloseSessionDuringAStatementCancelsItAndClosesTheSessionAfterwards) {
  // The backend id lets close_session have the statement stopped on the server instead of waiting
  // for it to end.
  engine->set_backend_id("55");
  connect_driver("c1", std::make_unique<ControlledDriver>(engine, SqlEngine::postgres));
  engine->answer("select pg_sleep(60)", FakeAnswer{{}, {}, true});
  run("q1", "select pg_sleep(60)");
  ASSERT_TRUE(wait_for_statement("select pg_sleep(60)"));
  EXPECT_EQ(call("close_session", {{"id", "c1"}, {"tabId", "t1"}}).json, "null");
  EXPECT_EQ(wait_for_end("q1").name, "query:error");  // the server cancel, sent in the background
  EXPECT_EQ(engine->stopped_backends(), std::vector<std::string>{"55"});
  // The running statement held the session, so the rollback and the closing come after its end,
  // and the session doesn't go back to the tab.
  ASSERT_TRUE(wait_for_statement("ROLLBACK"));
  EXPECT_FALSE(tab_has_session());
  EXPECT_FALSE(running->take_running_query("q1"));
}

class ListingDriver : public FakeSqlDriver {
 public:
  using FakeSqlDriver::FakeSqlDriver;
  Result<std::vector<ServerSession>> list_sessions() override {
    // The missing host must reach the window as null, not as an empty text or a dropped key.
    return std::vector<ServerSession>{{"12", "app", std::nullopt, "shop", "active", 4, "select 1"}};
  }
};

TEST_F(ServerSessions, ListSessionsAnswersTheDriversRows) {
  connect_redis("kv");
  // The plain fake driver lists no sessions, and that is an empty array, not an error.
  EXPECT_EQ(call("list_sessions", {{"id", "c1"}}).json, "[]");
  connect_driver("c1", std::make_unique<ListingDriver>(engine, SqlEngine::postgres));
  EXPECT_EQ(call("list_sessions", {{"id", "c1"}}).json,
            R"([{"id":"12","user":"app","host":null,"database":"shop","state":"active","durationSecs":4,)"
            R"("query":"select 1"}])");
  expect_error(call("list_sessions", {{"id", "kv"}}), "queryError", "not a SQL connection");
  // Connections belong to a window: c1 is open in "main", so "other" doesn't have it. A label such
  // as tab__main__x counts as its owner "main", so that one resolves while tab__other__x fails.
  expect_error(call("list_sessions", {{"id", "c1"}}, "other"), "connectionFailed", "not connected");
  expect_error(call("list_sessions", {{"id", "c1"}}, "tab__other__x"), "connectionFailed", "not connected");
  EXPECT_EQ(call("list_sessions", {{"id", "c1"}}, "tab__main__x").outcome, Reply::Outcome::resolved);
}

TEST_F(ServerSessions, KillServerSessionChecksInOrderBeforeTheServerIsAsked) {
  connect_redis("kv");
  auto profiles = *load_connections(store->connections_file());
  auto production = profile("prod", "Live");
  production.is_production = true;
  profiles.push_back(production);
  profiles.push_back(profile("kv", "Cache", Engine::redis));
  save_profiles(profiles);
  connect("prod");
  const std::string read_only_text =
      "This connection is read-only, so it can't cancel queries or end sessions on the server. Turn off "
      "“Read-only” in the connection settings to manage sessions.";
  // A case can break several rules at once, and the message shows which check comes first: "ro"
  // with the id "x" gets the read-only refusal, not the one about the id. Session ids must be
  // ASCII digits, so the Arabic-Indic digit is refused, as is a 13-digit id.
  const struct {
    Json arguments;
    std::string_view kind;
    std::string kind_message;
  } cases[] = {
      {{{"id", "ro"}, {"sessionId", "x"}}, "queryError", read_only_text},
      {{{"id", "c1"}, {"sessionId", ""}}, "queryError", "That isn't a session id."},
      {{{"id", "c1"}, {"sessionId", "12a"}}, "queryError", "That isn't a session id."},
      {{{"id", "c1"}, {"sessionId", "-12"}}, "queryError", "That isn't a session id."},
      {{{"id", "c1"}, {"sessionId", "1 2"}}, "queryError", "That isn't a session id."},
      {{{"id", "c1"}, {"sessionId", "١"}}, "queryError", "That isn't a session id."},
      {{{"id", "c1"}, {"sessionId", "1234567890123"}}, "queryError", "That isn't a session id."},
      {{{"id", "gone"}, {"sessionId", "12"}}, "connectionFailed", "unknown connection"},
      {{{"id", "prod"}, {"sessionId", "12"}},
       "queryError",
       "This is a production connection: confirm cancelling or ending the session first."},
      {{{"id", "prod"}, {"sessionId", "12"}, {"confirmProduction", false}},
       "queryError",
       "This is a production connection: confirm cancelling or ending the session first."},
      {{{"id", "c1"}, {"sessionId", "12"}, {"mode", "Cancel"}}, "internal", "unknown kill mode Cancel"},
      {{{"id", "c1"}, {"sessionId", "12"}}, "connectionFailed", "not connected"},
      {{{"id", "kv"}, {"sessionId", "12"}}, "queryError", "not a SQL connection"},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const auto& test = cases[index];
    // Case 11 is valid except for its window, which has no c1. It is picked by position, so a case
    // inserted above it must move this number.
    const std::string_view label = index == 11 ? "other" : "main";
    expect_error(call("kill_server_session", test.arguments, label), test.kind, test.kind_message);
  }
  EXPECT_TRUE(engine->stopped_backends().empty());
  // Even the Redis case leaves no audit entry here, while run_query records an abandoned one for
  // it: these checks all come before the record is begun.
  EXPECT_TRUE(audit->entries().empty());
}

TEST_F(ServerSessions, KillServerSessionIsAuditedAsAdminAndReachesTheServer) {
  auto profiles = *load_connections(store->connections_file());
  auto production = profile("prod", "Live");
  production.is_production = true;
  profiles.push_back(production);
  save_profiles(profiles);
  connect("prod");
  // Twelve digits is the longest id accepted, one fewer than the refused case above. Without a
  // mode the call cancels, as the action cancel_session shows.
  EXPECT_EQ(call("kill_server_session", {{"id", "c1"}, {"sessionId", "123456789012"}}).json, "null");
  EXPECT_EQ(call("kill_server_session",
                 {{"id", "prod"}, {"sessionId", "9"}, {"mode", "terminate"}, {"confirmProduction", true}})
                .json,
            "null");
  // Cancel and terminate both end up in this list, so only the audit action tells them apart here.
  EXPECT_EQ(engine->stopped_backends(), (std::vector<std::string>{"123456789012", "9"}));
  const auto records = audit->settled_entries();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event.action, "cancel_session");
  EXPECT_EQ(records[0].event.detail, "cancel server session 123456789012");
  EXPECT_EQ(records[1].event.action, "terminate_session");
  EXPECT_EQ(records[1].event.detail, "terminate server session 9");
  for (const auto& record : records) {
    EXPECT_EQ(record.event.audit_class, AuditClass::admin);
    EXPECT_EQ(record.event.actor.label(), "gui");
    EXPECT_EQ(record.outcome, AuditOutcome::ok);
  }
}

}  // namespace
}  // namespace pelmar::commands_test
