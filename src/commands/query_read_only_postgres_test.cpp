// The window's read-only connection on the PostgreSQL test server: what a
// read leaves behind that a commit would keep (a notification from a view's
// routine, a search path a view's routine sets for the session, a cursor
// held past its transaction) is gone after the statement, through run_query
// as the editor runs it and on the connection's session itself; the user's
// own transaction ends with a rollback, and a SET the user typed stays.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <variant>

#include "commands/test_support.hpp"
#include "drivers/mod/result_stream.hpp"
#include "drivers/postgres/pg_client.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/postgres/pg_pool.hpp"
#include "support/eventually.hpp"
#include "support/service_env.hpp"
#include "support/service_params.hpp"

namespace pelmar::commands_test::read_only_postgres {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kChannel = "pelmar_ro_tab";

class ReadOnlyPostgresTab : public CommandsFixture {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_PG_PORT");
    admin_ = connect("postgres");
    ASSERT_TRUE(admin_);
    (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    ASSERT_TRUE(admin_->execute("CREATE DATABASE " + database_));
    owner_ = connect(database_);
    ASSERT_TRUE(owner_);
    for (const std::string& statement : {
             std::string("CREATE SCHEMA other"),
             std::string("CREATE TABLE public.t (name text)"),
             std::string("INSERT INTO public.t VALUES ('public row')"),
             std::string("CREATE TABLE other.t (name text)"),
             std::string("INSERT INTO other.t VALUES ('other row')"),
             "CREATE FUNCTION tell() RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_notify('" +
                 std::string(kChannel) + "', 'from the view'); RETURN 1; END $$",
             std::string("CREATE VIEW telling AS SELECT tell() AS v"),
             std::string("CREATE FUNCTION move_path() RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM "
                         "set_config('search_path', 'other, public', false); RETURN 1; END $$"),
             std::string("CREATE VIEW moving AS SELECT move_path() AS v"),
         }) {
      ASSERT_TRUE(owner_->execute(statement)) << statement;
    }
    listener_ = listen();
    ASSERT_TRUE(listener_);
    auto saved = profile("ro", "Shop", Engine::postgres);
    saved.database = database_;
    saved.read_only = true;
    save_profiles({saved});
    auto read_only = connect(database_, true);
    ASSERT_TRUE(read_only);
    ro_driver_ = read_only.get();
    connect_driver("ro", std::move(read_only));
  }
  void TearDown() override {
    registry->remove_live_connection(scoped_key_for_owner("main", "ro"));
    listener_.reset();
    owner_.reset();
    if (admin_) (void)admin_->execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  std::unique_ptr<SqlDriver> connect(const std::string& database, bool read_only = false) {
    ConnectParams params = test::service_connect_params(Engine::postgres, database);
    params.read_only = read_only;
    auto driver = connect_postgres(params);
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().message);
    return driver ? std::move(*driver) : nullptr;
  }
  std::unique_ptr<PostgresConnection> listen() {
    ConnectParams params = test::service_connect_params(Engine::postgres, database_);
    auto connection = PostgresConnection::connect(pg_connect_options(params),
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(8));
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return nullptr;
    EXPECT_TRUE((*connection)->exec("LISTEN " + std::string(kChannel)));
    return std::move(*connection);
  }

  // The payloads the listener has, once a marker sent after the reads has
  // come: a notification the reads had committed would come before it.
  std::vector<std::string> payloads_before_marker() {
    EXPECT_TRUE(owner_->execute("SELECT pg_notify('" + std::string(kChannel) + "', 'marker')"));
    std::vector<std::string> payloads;
    const bool marked = test::eventually(
        [&] {
          PQconsumeInput(listener_->raw());
          using Notification = std::unique_ptr<PGnotify, decltype([](PGnotify* notify) { PQfreemem(notify); })>;
          while (Notification notification{PQnotifies(listener_->raw())}) payloads.emplace_back(notification->extra);
          return !payloads.empty() && payloads.back() == "marker";
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(marked) << "the marker never came";
    if (marked) payloads.pop_back();
    return payloads;
  }

  struct Answer {
    std::string first_cell;  // or the refusal, or the error event
    std::vector<std::string> messages;
  };
  Answer on_tab(const std::string& sql) {
    const std::string query_id = "q" + std::to_string(++queries_);
    const Reply reply =
        call("run_query", {{"id", "ro"}, {"sql", sql}, {"queryId", query_id}, {"tabId", "t1"}, {"params", nullptr}});
    if (reply.outcome != Reply::Outcome::resolved) {
      return {"refused: " + Json::parse(reply.json).value("message", ""), {}};
    }
    const auto end = wait_for_end(query_id);
    std::vector<std::string> messages;
    for (const auto& event : query_events(query_id)) {
      if (event.name == "query:message") messages.push_back(event.payload["message"].get<std::string>());
    }
    if (end.name != "query:done") return {end.name + ": " + end.payload.dump(), messages};
    const Json rows = rows_of(query_id);
    if (rows.empty() || rows[0].empty()) return {"no rows", messages};
    return {rows[0][0].is_string() ? rows[0][0].get<std::string>() : rows[0][0].dump(), messages};
  }

  SqlDriver& registry_driver() { return *ro_driver_; }

  const std::string database_ = "pelmar_ro_pg_tab_" + std::to_string(::getpid());
  std::unique_ptr<SqlDriver> admin_;
  std::unique_ptr<SqlDriver> owner_;
  std::unique_ptr<PostgresConnection> listener_;
  SqlDriver* ro_driver_ = nullptr;  // owned by the registry
  int queries_ = 0;
};

// As the window runs them: the gate refuses the views whose routines act
// beyond the read, a cursor held past its transaction is gone with the
// statement, and the server shows nothing of any of them afterwards.
TEST_F(ReadOnlyPostgresTab, WhatAReadOfTheTabLeavesIsGoneAfterIt) {
  struct Step {
    std::string sql;
    std::string answer_part;
  };
  const std::vector<Step> steps = {
      {"SELECT v FROM telling", "public.tell(), which can change data outside this read-only transaction"},
      {"SELECT v FROM moving", "public.move_path(), which can change data outside"},
      {"SELECT name FROM t", "public row"},
      {"DECLARE held CURSOR WITH HOLD FOR SELECT g FROM generate_series(1, 100000) g", "no rows"},
      {"SELECT count(*) FROM pg_cursors WHERE name = 'held'", "0"},
      {"SHOW search_path", "\"$user\", public"},
      // What takes no expression calls nothing: answered, a SET staying the tab's.
      {"SET search_path = other, public", "no rows"},
      {"SELECT name FROM t", "other row"},
      {"SET search_path = public", "no rows"},
      {"BEGIN", "no rows"},
      {"DECLARE c CURSOR FOR SELECT name FROM t", "no rows"},
      {"FETCH 1 FROM c", "public row"},
      {"MOVE BACKWARD 1 IN c", "no rows"},
      {"CLOSE c", "no rows"},
      {"COMMIT", "no rows"},
  };
  for (const Step& step : steps) {
    const std::string answer = on_tab(step.sql).first_cell;
    EXPECT_NE(answer.find(step.answer_part), std::string::npos) << step.sql << ": " << answer;
  }
  EXPECT_EQ(payloads_before_marker(), std::vector<std::string>{});
}

// The read-only connection's session itself, under any gate: a statement
// outside the user's transaction runs in one of the session's that is
// rolled back, the user's own transaction ends with a rollback that says
// so, and a SET the user typed is the session state they asked for.
TEST_F(ReadOnlyPostgresTab, TheSessionRollsBackWhatItsStatementsLeave) {
  auto session = registry_driver().open_session();
  ASSERT_TRUE(session) << session.error().message;
  const auto first_cell = [&](std::string_view sql) -> std::string {
    auto page = collect_results(**session, sql);
    if (!page) return "error: " + page.error().message;
    if (page->rows.empty() || page->rows[0].empty()) return "no rows";
    const Json& cell = page->rows[0][0];
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  };
  struct Step {
    std::string sql;
    std::string answer;
  };
  const std::vector<Step> outside = {
      {"SELECT v FROM telling", "1"},
      {"SELECT v FROM moving", "1"},
      {"SELECT name FROM t", "public row"},
      {"DECLARE held CURSOR WITH HOLD FOR SELECT g FROM generate_series(1, 3) g", "no rows"},
      {"SELECT count(*) FROM pg_cursors WHERE name = 'held'", "0"},
      {"SET search_path = other, public", "no rows"},
      {"SELECT name FROM t", "other row"},
      {"SET search_path = public", "no rows"},
      {"BEGIN", "no rows"},
      {"SELECT v FROM telling", "1"},
      {"DECLARE inside CURSOR WITH HOLD FOR SELECT g FROM generate_series(1, 3) g", "no rows"},
      {"FETCH 1 FROM inside", "1"},
      {"SELECT v FROM moving", "1"},
      {"SELECT name FROM t", "other row"},
  };
  for (const Step& step : outside) EXPECT_EQ(first_cell(step.sql), step.answer) << step.sql;

  std::vector<std::string> messages;
  ResultSender sender = make_result_sink([&](ResultEvent&& event) {
    if (auto* message = std::get_if<ResultEvent::Message>(&event.value)) messages.push_back(message->text);
    return true;
  });
  ASSERT_TRUE((*session)->run("COMMIT", std::move(sender)));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("This connection is read-only, so its transaction ended with ROLLBACK"))
      << messages[0];
  EXPECT_EQ(first_cell("SELECT name FROM t"), "public row");
  EXPECT_EQ(first_cell("SELECT count(*) FROM pg_cursors WHERE name = 'inside'"), "0");
  // A transaction ended in one text with other statements could commit: refused before anything runs.
  EXPECT_EQ(first_cell("BEGIN"), "no rows");
  EXPECT_TRUE(first_cell("SELECT v FROM telling; COMMIT").starts_with("error: This connection is read-only: send"));
  EXPECT_EQ(first_cell("ROLLBACK"), "no rows");
  EXPECT_EQ(payloads_before_marker(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar::commands_test::read_only_postgres
