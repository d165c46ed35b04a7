// A statement parsed and described at the end of a pipeline: the prepare of
// the same text that follows takes the description without a round trip,
// and only while nothing else was sent on the connection since. A text
// pipelines send again runs by a name of the connection's, and a name the
// server lost costs no answer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "drivers/postgres/pg_catalog_test_db.hpp"
#include "drivers/postgres/pg_client.hpp"

namespace pelmar::test {
namespace {

constexpr std::string_view kDescribed = "SELECT 1 AS answer";

PostgresConnection::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// Ends the connection's backend from another connection and waits until it
// is gone: anything that asks the server afterwards fails.
void end_backend(PostgresConnection& connection) {
  std::unique_ptr<PostgresConnection> admin = pgcat_connect(pgcat_database());
  const std::string pid = std::to_string(connection.backend_pid());
  run_sql(*admin, "SELECT pg_terminate_backend(" + pid + ")");
  for (int tries = 0; tries < 500; ++tries) {
    auto left = admin->query_text("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid);
    if (left && *left == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the backend did not end";
}

TEST(PgPipelineDescribing, ThePrepareAfterTakesTheDescriptionOnlyWhileNothingWasSentBetween) {
  struct Case {
    const char* name;
    void (*between)(PostgresConnection&);
    std::string prepared;
    bool answered_without_server;
  };
  const std::vector<Case> cases = {
      {"the same text next", [](PostgresConnection&) {}, std::string(kDescribed), true},
      {"another statement ran between", [](PostgresConnection& db) { run_sql(db, "SELECT 2 AS other"); },
       std::string(kDescribed), false},
      {"its description taken already", [](PostgresConnection& db) { ASSERT_TRUE(db.prepare(kDescribed, {})); },
       std::string(kDescribed), false},
      {"another text", [](PostgresConnection&) {}, "SELECT 1 AS other", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
    auto results = db->pipeline_describing({"SELECT 'one'", "SELECT 'two'"}, kDescribed, soon());
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 2u) << "the statements' results alone";
    EXPECT_EQ((*results)[1].value(0, 0), "two");
    each.between(*db);
    end_backend(*db);
    auto description = db->prepare(each.prepared, {});
    EXPECT_EQ(static_cast<bool>(description), each.answered_without_server);
    if (description) {
      ASSERT_EQ(description->column_count(), 1);
      EXPECT_EQ(description->column_name(0), "answer");
    }
  }
}

TEST(PgPipelineDescribing, ATextThatDoesNotParseFailsThePipelineAfterItsStatements) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  PipelineFailure failure;
  auto results = db->pipeline_describing({"SELECT 'one'"}, "SELECT answer FROM no_such_table", soon(), &failure);
  ASSERT_FALSE(results);
  EXPECT_NE(results.error().message.find("no_such_table"), std::string::npos) << results.error().message;
  EXPECT_EQ(failure.at, 1u);
  ASSERT_EQ(failure.before.size(), 1u);
  EXPECT_EQ(failure.before[0].value(0, 0), "one");
  // The link serves the next statement, which parses its text itself.
  auto next = db->prepare("SELECT 3 AS answer", {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->column_name(0), "answer");
}

// The statements a begin's pipeline sends, the last one's value naming the run.
std::vector<std::string> begin_statements(std::string_view run) {
  return {"BEGIN TRANSACTION READ ONLY", "SHOW transaction_read_only", "SELECT 'kept'::text",
          "SELECT '" + std::string(run) + "'::text"};
}

// Every statement of a pipeline of the program's own texts.
std::vector<std::size_t> all_own(std::size_t count) {
  std::vector<std::size_t> own(count);
  for (std::size_t index = 0; index < count; ++index) own[index] = index;
  return own;
}

std::string kept_names(PostgresConnection& db, std::string_view counted = "*") {
  auto count = db.query_text("SELECT count(" + std::string(counted) +
                             ") FROM pg_prepared_statements WHERE name LIKE 'pelmar_kept_%'");
  EXPECT_TRUE(count) << count.error().message;
  return count ? count->value_or("") : "";
}

// One begun pipeline: its answers checked, then rolled back.
void expect_begin_answers(PostgresConnection& db, std::string_view run) {
  PipelineFailure failure;
  auto results = db.pipeline(begin_statements(run), soon(), &failure, all_own(4));
  ASSERT_TRUE(results) << results.error().message << " at " << failure.at;
  ASSERT_EQ(results->size(), 4u);
  EXPECT_EQ((*results)[1].value(0, 0), "on");
  EXPECT_EQ((*results)[2].value(0, 0), "kept");
  EXPECT_EQ((*results)[3].value(0, 0), run);
  EXPECT_TRUE(db.in_transaction_block());
  run_sql(db, "ROLLBACK");
}

TEST(PgPipelineKept, ATextSentAgainRunsByNameAndAnswersTheSame) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  expect_begin_answers(*db, "first");
  EXPECT_EQ(kept_names(*db), "0") << "a text seen once is sent as it is";
  expect_begin_answers(*db, "second");
  // The begin, the SHOW and the constant SELECT; each run's own text never.
  EXPECT_EQ(kept_names(*db), "3");
  expect_begin_answers(*db, "third");
  EXPECT_EQ(kept_names(*db), "3");
  // The description after kept statements is still the pipeline's last answer.
  for (int round = 0; round < 2; ++round) {
    auto results = db->pipeline_describing(begin_statements("described"), kDescribed, soon(), nullptr, all_own(4));
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 4u);
    EXPECT_EQ((*results)[2].value(0, 0), "kept");
    auto description = db->prepare(kDescribed, {});
    ASSERT_TRUE(description) << description.error().message;
    EXPECT_EQ(description->column_name(0), "answer");
    run_sql(*db, "ROLLBACK");
  }

  // Inside a transaction nothing is kept: a failure there could not be mended by a rollback.
  run_sql(*db, "BEGIN");
  for (int round = 0; round < 2; ++round) {
    auto results = db->pipeline({"SELECT 'inside'::text"}, soon(), nullptr, {0});
    ASSERT_TRUE(results) << results.error().message;
    EXPECT_EQ((*results)[0].value(0, 0), "inside");
  }
  EXPECT_EQ(kept_names(*db), "4") << "the three and the described run's text";
  run_sql(*db, "ROLLBACK");
}

// A kept statement goes on resolving a name as it did when parsed: a table
// made later under that name in a schema searched first is not seen. Only
// the texts the caller calls its own are kept.
// Its tables are made in a database of its own: the shared fixture is only read.
TEST(PgPipelineKept, OnlyTheCallersOwnTextsAreKeptSinceAKeptOneMissesANewTable) {
  const std::string database = "pelmar_kept_" + std::to_string(::getpid());
  std::unique_ptr<PostgresConnection> server = pgcat_connect(pgcat_database());
  run_sql(*server, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  run_sql(*server, "CREATE DATABASE " + database);
  std::unique_ptr<PostgresConnection> admin = pgcat_connect(database);
  run_sql(*admin,
          "CREATE SCHEMA kept_first; CREATE SCHEMA kept_second; "
          "CREATE TABLE kept_second.shadowed AS SELECT 'second'::text AS which");
  struct Case {
    const char* name;
    std::vector<std::size_t> own;
    const char* after_the_new_table;
  };
  const std::vector<Case> cases = {
      {"the read not the caller's own", {0}, "first"},
      {"the read kept on purpose, the fault this guards against", {0, 1}, "second"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    run_sql(*admin, "DROP TABLE IF EXISTS kept_first.shadowed");
    std::unique_ptr<PostgresConnection> db = pgcat_connect(database);
    run_sql(*db, "SET search_path = kept_first, kept_second");
    const std::vector<std::string> statements = {"BEGIN TRANSACTION READ ONLY", "SELECT which FROM shadowed"};
    const auto read = [&]() -> std::string {
      auto results = db->pipeline(statements, soon(), nullptr, each.own);
      EXPECT_TRUE(results) << results.error().message;
      run_sql(*db, "ROLLBACK");
      return results ? std::string((*results)[1].value(0, 0)) : "";
    };
    EXPECT_EQ(read(), "second");
    EXPECT_EQ(read(), "second");
    run_sql(*admin, "CREATE TABLE kept_first.shadowed AS SELECT 'first'::text AS which");
    EXPECT_EQ(read(), each.after_the_new_table);
  }
  admin.reset();
  run_sql(*server, "DROP DATABASE " + database + " WITH (FORCE)");
}

TEST(PgPipelineKept, ANameTheServerLostCostsNoAnswer) {
  struct Case {
    const char* name;
    void (*between)(PostgresConnection&);
  };
  const std::vector<Case> cases = {
      {"every statement deallocated", [](PostgresConnection& db) { run_sql(db, "DEALLOCATE ALL"); }},
      {"the session discarded", [](PostgresConnection& db) { run_sql(db, "DISCARD ALL"); }},
      // The begin runs, then the name fails inside its transaction.
      {"one kept statement deallocated",
       [](PostgresConnection& db) {
         auto name =
             db.query_text("SELECT name FROM pg_prepared_statements WHERE statement = 'SHOW transaction_read_only'");
         ASSERT_TRUE(name && *name);
         run_sql(db, "DEALLOCATE " + **name);
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
    expect_begin_answers(*db, "first");
    expect_begin_answers(*db, "second");
    ASSERT_EQ(kept_names(*db), "3");
    each.between(*db);
    expect_begin_answers(*db, "after");
    // Sent without names, then kept again from the next time on.
    expect_begin_answers(*db, "later");
    expect_begin_answers(*db, "last");
    // Those the server still held stay under names not used again.
    EXPECT_EQ(kept_names(*db, "DISTINCT statement"), "3");
  }
}

// A described text asked to be kept goes under a name the second time it is
// sent, as a statement does, and is described by that name from then on:
// the prepare after is told the name, which the text runs by. Asked not to,
// it stays the unnamed statement.
TEST(PgPipelineKept, ADescribedTextAskedToBeKeptIsDescribedByItsNameFromTheSecondTimeOn) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
      auto results =
          db->pipeline_describing(begin_statements("described"), kDescribed, soon(), nullptr, all_own(4), {}, keep);
      ASSERT_TRUE(results) << results.error().message;
      ASSERT_EQ(results->size(), 4u);
      bool from_pipeline = false;
      std::string name = "unset";
      auto description = db->prepare(kDescribed, {}, &from_pipeline, &name);
      ASSERT_TRUE(description) << description.error().message;
      EXPECT_TRUE(from_pipeline);
      EXPECT_EQ(description->column_name(0), "answer");
      names.push_back(name);
      run_sql(*db, "ROLLBACK");
    }
    const std::optional<std::string> kept = db->kept_name_of(kDescribed);
    if (keep) {
      ASSERT_TRUE(kept);
      EXPECT_EQ(names, (std::vector<std::string>{"", *kept, *kept}));
      auto held = db->query_text("SELECT statement FROM pg_prepared_statements WHERE name = '" + *kept + "'");
      ASSERT_TRUE(held && *held);
      EXPECT_EQ(**held, kDescribed);
    } else {
      EXPECT_FALSE(kept);
      EXPECT_EQ(names, (std::vector<std::string>{"", "", ""}));
    }
  }
}

// A statement sent with values keeps one name whatever they are, so one
// whose values move each time (a guard's kept snapshot) is parsed once.
TEST(PgPipelineKept, AStatementWithValuesKeepsOneNameWhateverItsValues) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  const std::vector<std::string> statements = {"BEGIN TRANSACTION READ ONLY", "SELECT $1::text || $2::text"};
  for (const std::string value : {"first", "second", "third", "fourth"}) {
    auto results = db->pipeline(statements, soon(), nullptr, all_own(statements.size()), {{}, {value, "!"}});
    ASSERT_TRUE(results) << results.error().message;
    EXPECT_EQ((*results)[1].value(0, 0), value + "!");
    run_sql(*db, "ROLLBACK");
  }
  EXPECT_EQ(kept_names(*db), "2");
}

TEST(PgPipelineKept, AFailureIsCountedByStatementAndKeepsWhatWasParsedBeforeIt) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  const std::vector<std::string> statements = {"BEGIN TRANSACTION READ ONLY", "SELECT 'kept'::text",
                                               "SELECT 1 / (SELECT count(*)::int - 1 FROM pg_database "
                                               "WHERE datname = current_database())"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PipelineFailure failure;
    auto results = db->pipeline(statements, soon(), &failure, all_own(statements.size()));
    ASSERT_FALSE(results);
    EXPECT_NE(results.error().message.find("division by zero"), std::string::npos) << results.error().message;
    EXPECT_EQ(failure.at, 2u);
    ASSERT_EQ(failure.before.size(), 2u);
    EXPECT_EQ(failure.before[1].value(0, 0), "kept");
    run_sql(*db, "ROLLBACK");
  }
  // Parsed on the second round although the statement after it failed, and run by that name on the third.
  EXPECT_EQ(kept_names(*db), "3");
}

TEST(PgPipelineKept, AtMostEightAreKeptTheLeastRecentlyUsedGoingFirst) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  const auto texts = [](int first, int count) {
    std::vector<std::string> statements = {"BEGIN TRANSACTION READ ONLY"};
    for (int value = first; value < first + count; ++value) statements.push_back("SELECT " + std::to_string(value));
    return statements;
  };
  const auto expect_answers = [&](const std::vector<std::string>& statements) {
    auto results = db->pipeline(statements, soon(), nullptr, all_own(statements.size()));
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), statements.size());
    for (std::size_t index = 1; index < statements.size(); ++index) {
      EXPECT_EQ("SELECT " + std::string((*results)[index].value(0, 0)), statements[index]);
    }
    run_sql(*db, "ROLLBACK");
  };
  for (int round = 0; round < 2; ++round) expect_answers(texts(1, 5));
  EXPECT_EQ(kept_names(*db), "6");
  for (int round = 0; round < 3; ++round) expect_answers(texts(100, 7));
  EXPECT_EQ(kept_names(*db), "8");
  // The begin, used by every pipeline, stays; the five older SELECTs went first.
  auto begin_kept =
      db->query_text("SELECT count(*) FROM pg_prepared_statements WHERE statement = 'BEGIN TRANSACTION READ ONLY'");
  ASSERT_TRUE(begin_kept);
  EXPECT_EQ(begin_kept->value_or(""), "1");
  auto older = db->query_text("SELECT count(*) FROM pg_prepared_statements WHERE statement ~ '^SELECT [1-5]$'");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->value_or(""), "0");
}

// One of the program's own texts, parsed as prepare_own keeps it and run by
// the name it answers, which `name` is told: the text value of its row.
Result<std::string> run_own(PostgresConnection& db, const std::string& sql, const std::string& value,
                            std::string& name) {
  const std::vector<PgParam> params = {pg_text_param(value)};
  if (Result<PgResult> described = db.prepare_own(sql, params, name); !described) {
    return fail(std::move(described).error());
  }
  if (Result<void> sent = db.send_prepared(params, false, PgFormat::text, name); !sent) {
    return fail(std::move(sent).error());
  }
  std::string answer = "no row";
  std::optional<AppError> error;
  for (PgResult result = db.next_result(); result; result = db.next_result()) {
    if (result.status() == PGRES_SINGLE_TUPLE) answer = std::string(result.value(0, 0));
    if (result.status() == PGRES_FATAL_ERROR && !error) error = db.error_of(result.get());
  }
  if (error) return fail(std::move(*error));
  return answer;
}

int own_names(PostgresConnection& db) {
  auto count = db.query_text("SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'pelmar_own_%'");
  EXPECT_TRUE(count) << count.error().message;
  return count && *count ? std::stoi(**count) : -1;
}

std::string own_text(int number) { return "SELECT $1::text || ' " + std::to_string(number) + "'"; }

// More of the program's own texts than a link keeps, used in turns, the
// second time round inside a read-only transaction: each runs by a name and
// answers its own value, the server never holds more than the link keeps,
// and the text used between every other keeps its place and its name.
TEST(PgPipelineOwn, TheLeastRecentlyUsedOwnTextMakesRoomForANewOne) {
  std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
  const std::string often = "SELECT $1::text || ' often'";
  std::string often_name;
  Result<std::string> first = run_own(*db, often, "first", often_name);
  ASSERT_TRUE(first) << first.error().message;
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a read-only transaction" : "outside a transaction");
    if (in_transaction) run_sql(*db, "BEGIN TRANSACTION READ ONLY");
    for (int number = 0; number < 12; ++number) {
      std::string name;
      Result<std::string> answer = run_own(*db, own_text(number), "turn", name);
      ASSERT_TRUE(answer) << number << ": " << answer.error().message;
      EXPECT_EQ(*answer, "turn " + std::to_string(number));
      EXPECT_FALSE(name.empty()) << number;
      Result<std::string> again = run_own(*db, often, "again", name);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(*again, "again often");
      EXPECT_EQ(name, often_name) << "after " << number;
      EXPECT_LE(own_names(*db), 8) << number;
    }
    EXPECT_EQ(own_names(*db), 8);
    if (in_transaction) run_sql(*db, "ROLLBACK");
  }
}

// The server lost every name (DEALLOCATE ALL) while the link kept as many
// as it keeps: the next new text's deallocation fails. Outside a transaction
// the text is parsed again at once; inside one, as a run by a lost name
// does, it fails that once, so the read begins again, and then runs.
TEST(PgPipelineOwn, ALostNameMadeRoomForIsParsedAgain) {
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a read-only transaction" : "outside a transaction");
    std::unique_ptr<PostgresConnection> db = pgcat_connect(pgcat_database());
    std::string name;
    for (int number = 0; number < 8; ++number) ASSERT_TRUE(run_own(*db, own_text(number), "kept", name));
    run_sql(*db, "DEALLOCATE ALL");
    const std::uint64_t forgotten = db->names_forgotten();
    if (in_transaction) {
      run_sql(*db, "BEGIN TRANSACTION READ ONLY");
      Result<std::string> failed = run_own(*db, own_text(8), "new", name);
      ASSERT_FALSE(failed);
      EXPECT_NE(db->names_forgotten(), forgotten);
      run_sql(*db, "ROLLBACK");
    }
    Result<std::string> answer = run_own(*db, own_text(8), "new", name);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "new 8");
    EXPECT_NE(db->names_forgotten(), forgotten);
    EXPECT_EQ(own_names(*db), 1);
    Result<std::string> older = run_own(*db, own_text(0), "older", name);
    ASSERT_TRUE(older) << older.error().message;
    EXPECT_EQ(*older, "older 0");
    EXPECT_EQ(own_names(*db), 2);
  }
}

}  // namespace
}  // namespace pelmar::test
