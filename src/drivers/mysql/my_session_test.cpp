// Sessions against the test MariaDB: streaming every result set, warnings,
// errors inside a text, cancelling, the read-only layers and the values of
// every type family in both protocol forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "drivers/mod/statement_runner.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/mysql/my_driver.hpp"
#include "drivers/mysql/my_session.hpp"
#include "drivers/mysql/my_test_support.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "helpers/base64.hpp"
#include "records/query_records.hpp"
#include "sql_text/cell_text.hpp"
#include "support/eventually.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using my_test::MariaDbTest;
using my_test::run_logged;
using my_test::server_params;

using Events = std::vector<ResultEvent>;
using Json = nlohmann::json;

ResultEvent columns(std::vector<ColumnBrief> list) { return ResultEvent{ResultEvent::Columns{std::move(list)}}; }
ResultEvent rows(std::vector<ResultRow> list) { return ResultEvent{ResultEvent::Rows{std::move(list)}}; }
// The first number is the rows read over all result sets of a text, the second the rows its writes
// affected.
ResultEvent done(std::uint64_t row_count, std::uint64_t affected) {
  return ResultEvent{ResultEvent::Done{row_count, affected}};
}

// Holds one driver and one session on the database the base fixture made. The inherited exec and
// value are also called while session_ is blocked in a statement, so a test can look at the
// server, or act on it, from beside the session.
class MysqlSessionTest : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here, or the connect would run without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    connect(false);
  }
  // Returns void because the ASSERT macros need it. On a second call the old session is still held
  // when its driver is replaced, and goes when the new session is moved in.
  void connect(bool read_only) {
    ConnectParams params = server_params(database_);
    params.read_only = read_only;
    // The driver gets the same atomic the fixture keeps, so a test can flip the switch on a live
    // connection.
    auto driver = connect_mysql(params, warnings_);
    ASSERT_TRUE(driver) << driver.error().message;
    driver_ = std::move(*driver);
    auto session = driver_->open_session();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  // Whether the server soon runs a SLEEP on the backend, so that what stops it stops a running statement.
  bool sleeping_soon(const std::string& backend) {
    // A kill sent before the SLEEP has begun could find no statement to stop, so the tests wait
    // here until the server's process list shows the state. The polling goes through value, since
    // the session itself is busy.
    return test::eventually(
        [&] {
          return value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + backend +
                       " AND STATE = 'User sleep'") == "1";
        },
        std::chrono::seconds(10));
  }

  std::shared_ptr<std::atomic<bool>> warnings_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<SqlDriver> driver_;
  // Declared after driver_, so it is destroyed before the driver that opened it.
  std::unique_ptr<SqlSession> session_;
};

TEST_F(MysqlSessionTest, EveryResultSetOfATextStreamsWithItsCounts) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))");
  const auto log = run_logged(*session_,
                              "INSERT INTO t VALUES (1, 'a'), (2, 'b'); SELECT id FROM t ORDER BY id; "
                              "UPDATE t SET v = 'b' WHERE id > 0; SELECT v FROM t WHERE id = 2");
  ASSERT_FALSE(log.error) << log.error->message;
  // The writes give no events of their own, and one Done closes the whole text. Its counts are
  // sums: 2 + 1 rows from the two SELECTs, and 2 inserted + 2 matched by the UPDATE, though only
  // the row with 'a' really changes.
  const Events expected = {
      columns({{"id", "INT"}}),
      rows({{1}, {2}}),
      columns({{"v", "VARCHAR"}}),
      rows({{"b"}}),
      done(3, 4),  // found rows: the unchanged row counts as matched
  };
  EXPECT_EQ(log.events, expected);

  // The semicolons inside BEGIN ... END belong to the one statement. A split at them would send
  // the server a broken CREATE PROCEDURE.
  const auto procedure = run_logged(*session_, "CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END");
  ASSERT_FALSE(procedure.error) << procedure.error->message;
  const auto called = run_logged(*session_, "CALL two()");
  ASSERT_FALSE(called.error) << called.error->message;
  // Each result set of the CALL comes with columns of its own. The closing status the server sends
  // for the CALL itself adds no event and no affected rows.
  const Events both = {columns({{"a", "INT"}}), rows({{1}}), columns({{"b", "INT"}}), rows({{2}}), done(2, 0)};
  EXPECT_EQ(called.events, both);
}

TEST_F(MysqlSessionTest, LargeResultsArriveInBatchesAndEmptyOnesKeepTheirColumns) {
  exec("CREATE TABLE n (i INT)");
  // MariaDB's sequence engine supplies seq_1_to_450 as a virtual table of the numbers 1 to 450.
  exec("INSERT INTO n SELECT seq FROM seq_1_to_450");
  const auto log = run_logged(*session_, "SELECT i FROM n");
  ASSERT_FALSE(log.error) << log.error->message;
  std::vector<std::size_t> sizes;
  for (const ResultEvent& event : log.events) {
    if (const auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) sizes.push_back(batch->rows.size());
  }
  // A batch goes out at 200 rows and the rest follows at the end: 450 = 200 + 200 + 50. The count
  // in Done covers all three batches.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(log.done()->rows, 450u);

  const auto empty = run_logged(*session_, "SELECT i, i * 2 AS twice FROM n WHERE 1 = 0");
  ASSERT_FALSE(empty.error) << empty.error->message;
  // Columns and Done make two, so a result without rows sends no empty batch between them, and a
  // reader still learns the columns.
  ASSERT_EQ(empty.events.size(), 2u);
  EXPECT_EQ(empty.events[0], columns({{"i", "INT"}, {"twice", "BIGINT"}}));
  EXPECT_EQ(empty.events[1], done(0, 0));
}

TEST_F(MysqlSessionTest, WarningsFollowWritesWhileTheSwitchIsOn) {
  exec("CREATE TABLE w (a CHAR(1))");
  // IGNORE turns the error for a value too long into a warning, and the row is stored cut to one
  // character. So the write succeeds, counts one affected row, and has something to report before
  // its Done.
  const auto warned = run_logged(*session_, "INSERT IGNORE INTO w VALUES ('abc')");
  ASSERT_FALSE(warned.error) << warned.error->message;
  EXPECT_EQ(warned.messages(), std::vector<std::string>{"Warning 1265: Data truncated for column 'a' at row 1"});
  EXPECT_EQ(warned.events.back(), done(0, 1));

  // This cast raises a warning on the server as well, so the empty list shows that the session did
  // not fetch it, not that there was none.
  EXPECT_TRUE(run_logged(*session_, "SELECT CAST('x' AS INT)").messages().empty()) << "reads are not asked";
  // The running session has to see this change without a reconnect: the next insert cuts its value
  // just as the first did, but gives no message.
  warnings_->store(false);
  const auto quiet = run_logged(*session_, "INSERT IGNORE INTO w VALUES ('xyz')");
  EXPECT_TRUE(quiet.messages().empty());
}

// A server may ask for any local file in answer to any statement: the
// client serves only the bytes of a load of its own, whatever name it asks
// for, and refuses every other request.
TEST_F(MysqlSessionTest, LoadDataLocalServesOnlyTheLoadsOwnBytes) {
  exec("CREATE TABLE t (v text)");
  // Typed as an ordinary statement, the load has no reader behind it, so the client library
  // refuses the server's request for the file and the table stays empty.
  const auto typed = run_logged(*session_, "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t");
  ASSERT_TRUE(typed.error);
  EXPECT_EQ(typed.error->message, "Load data local infile forbidden");
  EXPECT_EQ(value("SELECT COUNT(*) FROM " + database_ + ".t"), "0");

  auto raw = my_test::raw_connection(database_);
  bool given = false;
  // The client calls the reader until it returns 0, which means the end of the data. The first
  // call hands over the 5 bytes of one line and sets given, the second ends the load. A buffer
  // under 5 bytes also ends it, so the copy can't run past the buffer.
  const MysqlConnection::InfileReader ours = [&given](char* buffer, std::size_t size) -> std::size_t {
    if (given || size < 5) return 0;
    given = true;
    std::memcpy(buffer, "ours\n", 5);
    return 5;
  };
  auto loaded = raw->load_local_infile("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t", ours);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, 0U);
  // The same statement on the same connection that has just loaded: the permission must have ended
  // with the load, not stayed on the connection.
  EXPECT_FALSE(raw->exec("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t")) << "allowed during the load only";
  // GROUP_CONCAT joins the values of all rows, so this exact text means that the table holds the
  // reader's one line and nothing from the file the statements name.
  EXPECT_EQ(value("SELECT GROUP_CONCAT(v) FROM " + database_ + ".t"), "ours");
}

TEST_F(MysqlSessionTest, AnErrorInsideATextKeepsWhatWasSentAndSendsNoEnd) {
  const auto log = run_logged(*session_, "SELECT 1 AS a; SELECT * FROM no_such_table; SELECT 2");
  ASSERT_TRUE(log.error);
  EXPECT_EQ(log.error->kind, ErrorKind::queryError);
  ASSERT_TRUE(log.error->db);
  EXPECT_EQ(log.error->db->number, 1146);
  // The second statement fails before it has any columns and ends the text there, so SELECT 2
  // leaves no trace either.
  const Events sent = {columns({{"a", "INT"}}), rows({{1}})};
  EXPECT_EQ(log.events, sent);
  // The session is still usable.
  EXPECT_EQ(run_logged(*session_, "SELECT 3").done()->rows, 1u);
}

// Rows go through a channel undecoded and become cells on the reading end's
// thread: an error the server sends after them comes after every batch that
// went out, with the server's number and text, and the session goes on.
TEST_F(MysqlSessionTest, AnErrorAmongTheRowsComesAfterTheBatchesDecodedOnTheReadingEnd) {
  auto channel = make_result_channel(2);
  // The run needs a thread of its own, since this one reads the other end. The sender is moved on
  // from the capture into a local because the closure is kept in the future's shared state and may
  // outlive the call. Held there, it could keep the stream open and the loop below waiting.
  auto outcome = std::async(std::launch::async, [&, from = std::move(channel.sender)]() mutable {
    ResultSender to = std::move(from);  // gone with the run, which ends the stream
    // Rows 1 to 449 take the first branch of the IF and never need the subquery. Row 450 evaluates
    // it, gets both 1 and 2, and fails. Its condition refers to the outer row, so the server can't
    // work it out once and fail before any row is sent.
    return session_->run(
        "SELECT n.seq AS n, CONCAT('row ', n.seq) AS label, IF(n.seq < 450, n.seq, (SELECT s.seq FROM seq_1_to_2 s "
        "WHERE s.seq <= n.seq)) AS probe FROM seq_1_to_1000 n",
        to);
  });
  std::vector<ResultRow> seen;
  std::vector<std::size_t> batches;
  while (std::optional<ResultEvent> event = channel.receiver.receive()) {
    if (const auto* batch = std::get_if<ResultEvent::Rows>(&event->value)) {
      batches.push_back(batch->rows.size());
      seen.insert(seen.end(), batch->rows.begin(), batch->rows.end());
    }
    // An ending by error shows only in what run returns. A Done in the stream would tell the
    // reader that the result is complete.
    EXPECT_FALSE(std::holds_alternative<ResultEvent::Done>(event->value));
  }
  // The stream has ended by now, so this waits for nothing but the return of run itself.
  const Result<void> ended = outcome.get();
  ASSERT_FALSE(ended);
  ASSERT_TRUE(ended.error().db);
  EXPECT_EQ(ended.error().db->number, 1242);
  EXPECT_EQ(ended.error().message, "Subquery returns more than 1 row");
  // 449 rows come before the failing one. Two full batches make 400 of them, and the 49 of the
  // batch still being filled are not delivered.
  EXPECT_EQ(batches, (std::vector<std::size_t>{200, 200}));
  // The sequence starts at 1, so index 0 must hold 1, "row 1", 1. All delivered rows lie below
  // 450, where probe equals n.
  for (std::size_t index = 0; index < seen.size(); ++index) {
    const auto value = static_cast<std::int64_t>(index + 1);
    EXPECT_EQ(seen[index], (ResultRow{value, "row " + std::to_string(value), value}));
  }
  EXPECT_EQ(run_logged(*session_, "SELECT 5").done()->rows, 1u);
}

TEST_F(MysqlSessionTest, CancellingStopsALongStatementAndTheSessionGoesOn) {
  // Read before the statement starts, because from then on the session belongs to the other
  // thread.
  const std::string backend = *session_->backend_id();
  const auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { return run_logged(*session_, "SELECT SLEEP(60)"); });
  ASSERT_TRUE(sleeping_soon(backend));
  // The cancel goes through the driver, since the session's own connection is occupied by the
  // statement it should stop.
  ASSERT_TRUE(driver_->cancel_backend(backend));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // What a cancelled SLEEP returns is not checked, only that the call comes back in time and that
  // the session can run the next statement.
  running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run_logged(*session_, "SELECT 2").done()->rows, 1u);

  // A reader that goes away stops the statement the same way.
  auto channel = make_result_channel(4);
  // Here the sender is moved into run itself, and the statement is sleeping with no row to send.
  // So the session must notice the cancelled receiver while it waits for the server, not at its
  // next send.
  auto abandoned = std::async(std::launch::async, [&, sender = std::move(channel.sender)]() mutable {
    return session_->run("SELECT SLEEP(60)", std::move(sender));
  });
  ASSERT_TRUE(sleeping_soon(backend));
  channel.receiver.cancel();
  ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A reader that leaves is no failure: run reports success although the statement did not finish.
  EXPECT_TRUE(abandoned.get());
  EXPECT_EQ(run_logged(*session_, "SELECT 4").done()->rows, 1u);

  // A backend id is plain digits. A sign, as in -1, or a letter after the digits, as in 42a, gets
  // the driver's own refusal.
  for (std::string_view bad : {"-1", "42a", ""}) {
    auto refused = driver_->cancel_backend(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "bad session id");
  }
}

TEST_F(MysqlSessionTest, AConnectionEndedMidStatementLosesTheSession) {
  const std::string backend = *session_->backend_id();
  // The first SELECT returns at once, so the text is already partly done when the SLEEP begins and
  // the connection is ended.
  auto running =
      std::async(std::launch::async, [&] { return run_logged(*session_, "SELECT 1 AS a; SELECT SLEEP(30)"); });
  ASSERT_TRUE(sleeping_soon(backend));
  // KILL CONNECTION ends the backend itself, where a cancel ends only its statement. It has to
  // come from another connection than the one it ends.
  exec("KILL CONNECTION " + backend);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto log = running.get();
  ASSERT_TRUE(log.error);
  EXPECT_FALSE(log.done().has_value());
  // The ping must report the loss and not quietly reconnect: a new backend would lack the
  // transaction and the settings of the old one.
  EXPECT_FALSE(session_->ping());
  // The driver goes on with its other connections.
  auto fresh = driver_->open_session();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(run_logged(**fresh, "SELECT 1").done()->rows, 1u);
}

// Each attempt goes through the command layer's check, then the session, as
// run_query sends it; none may change the server.
TEST_F(MysqlSessionTest, AReadOnlyConnectionChangesNothing) {
  exec("CREATE TABLE t (v INT)");
  exec("CREATE PROCEDURE put() INSERT INTO t VALUES (7)");
  // Kept to compare at the end, since SET GLOBAL would change the server beyond this test's own
  // database.
  const std::string max_connections = value("SELECT @@GLOBAL.max_connections").value_or("");
  // A transaction opened while the connection was still writable.
  ASSERT_FALSE(run_logged(*session_, "START TRANSACTION").error);
  ASSERT_FALSE(run_logged(*session_, "INSERT INTO t VALUES (5)").error);
  // Switches a live connection while its session has an uncommitted insert of 5. That insert must
  // not survive, though it was made when writing was allowed.
  driver_->set_read_only(true);

  struct Attempt {
    std::string_view sql;
    std::optional<std::string_view> refusal;  // none: any refusal of the guard or the server
  };
  // The order matters. SET SESSION TRANSACTION READ WRITE is let through, and the INSERT after it
  // must still be refused. A bare BEGIN gets the same refusal as START TRANSACTION READ WRITE, as
  // it doesn't say READ ONLY, and a BEGIN with more statements in its text has a refusal of its
  // own.
  const std::vector<Attempt> attempts = {
      {"INSERT INTO t VALUES (6)", {}},
      {"SET SESSION TRANSACTION READ WRITE", {}},
      {"INSERT INTO t VALUES (1)", {}},
      {"START TRANSACTION READ WRITE", kTransactionNotReadOnly},
      {"BEGIN", kTransactionNotReadOnly},
      {"BEGIN; INSERT INTO t VALUES (2)", kTransactionInBatch},
      {"CALL put()", {}},
      {"SET GLOBAL max_connections = 99", {}},
      {"UPDATE t SET v = 3", {}},
  };
  for (const Attempt& attempt : attempts) {
    const StatementAnalysis analysis = analyse_statement(attempt.sql, Engine::mysql);
    // An attempt without an expected text is settled once this check refuses it and is not sent.
    // One with an expected text is sent even then, so that the message compared below is the one
    // the session itself gives.
    if (auto refused = check_read_only(analysis); refused && !attempt.refusal) continue;
    const auto log = run_logged(*session_, attempt.sql);
    if (attempt.sql == "SET SESSION TRANSACTION READ WRITE") continue;  // allowed; the next statement resets it
    ASSERT_TRUE(log.error) << attempt.sql;
    if (attempt.refusal) {
      EXPECT_EQ(log.error->message, *attempt.refusal) << attempt.sql;
    }
  }
  // Reads and a read-only transaction still run.
  EXPECT_FALSE(run_logged(*session_, "START TRANSACTION READ ONLY").error);
  EXPECT_EQ(run_logged(*session_, "SELECT COUNT(*) FROM t").done()->rows, 1u);
  EXPECT_FALSE(run_logged(*session_, "COMMIT").error);

  // The session has sent a COMMIT by now, which would have committed the insert of 5 had it still
  // been pending. So zero means it was undone, not just invisible to this other connection.
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "0") << "the writable-period transaction was rolled back";
  EXPECT_EQ(value("SELECT @@GLOBAL.max_connections"), max_connections);
  // The program's own writes ask here first, and are refused with a text of the program before any
  // statement is sent.
  auto write = session_->prepare_write();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, kWritesBlocked);

  // The switch works both ways on the same session. The insert needs no COMMIT: the other
  // connection sees its row at once, and it is the only row in the table.
  driver_->set_read_only(false);
  const auto written = run_logged(*session_, "INSERT INTO t VALUES (8)");
  ASSERT_FALSE(written.error) << written.error->message;
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(MysqlSessionTest, AReadOnlyProfileRefusesWritesFromItsFirstStatement) {
  exec("CREATE TABLE t (v INT)");
  connect(true);
  // Goes straight to the session without the command layer's check, so the refusal carries the
  // server's number. The driver's execute below is stopped by the program instead and gives
  // kWritesBlocked.
  const auto refused = run_logged(*session_, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->db->number, 1792) << refused.error->message;  // read-only transaction
  auto executed = driver_->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().message, kWritesBlocked);
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "0");
}

// The guard before each statement on a read-only connection sets the
// session read-only again: behind the session's back its connection is set
// writable for the next transactions, so a read of the session's setting
// shows whether a guard went before it. Only the program's own reads inside
// the read-only transaction the session began, while the server holds it
// open and read-only, go without one.
TEST_F(MysqlSessionTest, OwnReadsInsideTheReadOnlyTransactionItBeganGoWithoutTheGuard) {
  exec("CREATE TABLE t (v INT)");
  connect(true);
  // Statements sent on this raw connection bypass the session, which can learn of them only from
  // what the server reports. The reference cast throws if the session is of another class, which
  // fails the test.
  auto& connection = dynamic_cast<MysqlSession&>(*session_).connection();
  // Sends a statement as the program's own read, where run_logged sends it as a user's. The
  // exemption from the guard depends on this difference.
  const auto own_read = [&](std::string_view sql) { return collect_own_results_with_params(*session_, sql, {}); };
  // Reads 0 after writable_next if nothing went before it, and 1 if a guard has just set the
  // session read-only again.
  const std::string probe = "SELECT @@SESSION.tx_read_only";
  struct Case {
    std::string name;
    std::vector<std::function<void()>> before;  // after the session's setting is made writable
    bool guarded;
  };
  const auto begin = [&] { ASSERT_FALSE(run_logged(*session_, "START TRANSACTION READ ONLY").error); };
  // SET SESSION TRANSACTION applies to later transactions only, so a read-only transaction already
  // open stays read-only while the probe's value changes.
  const auto writable_next = [&] { ASSERT_TRUE(connection.exec("SET SESSION TRANSACTION READ WRITE")); };
  // Each case prepares a state, then the probe tells whether a guard ran. A user's statement
  // brings a guard of its own that sets the value back to 1, so that case makes it writable a
  // second time, or the probe would read 1 either way. The last case is a read-only transaction
  // too, but one begun with another text than the plain START TRANSACTION READ ONLY, and it gets
  // no exemption.
  const std::vector<Case> cases = {
      {"an own read in the transaction begun", {begin, writable_next}, false},
      {"a second own read", {begin, writable_next, [&] { ASSERT_TRUE(own_read("SELECT 1")); }}, false},
      {"after a statement not the program's own",
       {begin, writable_next, [&] { ASSERT_FALSE(run_logged(*session_, "SELECT 1").error); }, writable_next},
       true},
      {"after an own read that failed",
       {begin, writable_next, [&] { ASSERT_FALSE(own_read("SELECT v FROM missing_table")); }},
       true},
      {"after the rollback", {begin, [&] { ASSERT_TRUE(session_->roll_back()); }, writable_next}, true},
      {"after a commit the session didn't send",
       {begin, writable_next, [&] { ASSERT_TRUE(connection.exec("COMMIT")); }},
       true},
      {"outside a transaction", {writable_next}, true},
      {"in a transaction begun otherwise",
       {[&] { ASSERT_FALSE(run_logged(*session_, "START TRANSACTION READ ONLY, WITH CONSISTENT SNAPSHOT").error); },
        writable_next},
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    for (const auto& step : each.before) {
      step();
      // An ASSERT inside a lambda returns from the lambda only, so the test has to stop itself
      // here.
      if (HasFatalFailure()) return;
    }
    Result<RowsPage> read = own_read(probe);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->rows.size(), 1u);
    EXPECT_EQ(read->rows[0][0].dump(), each.guarded ? "1" : "0");
    // Ends whatever transaction the case left, so the next case starts outside one. It must also
    // succeed when none is open.
    ASSERT_TRUE(session_->roll_back());
  }
  // What the cases left writable for the next transaction is set back by the next guard.
  writable_next();
  // The command layer's check is not involved here and the session's setting is writable, so the
  // refusal depends on the guard that goes before the statement.
  EXPECT_TRUE(run_logged(*session_, "INSERT INTO t VALUES (1)").error);
  EXPECT_EQ(value("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(MysqlSessionTest, ValuesOfEveryTypeFamilyInBothProtocols) {
  struct Case {
    std::string_view type;
    std::string_view literal;
    // The cell expected from the prepared protocol.
    Json prepared;
    Json text;  // null: the same as prepared
    std::string_view data_type;
  };
  // An integer beyond what a double holds exactly becomes a string: -9007199254740992, minus 2^53,
  // stays a number, while 9007199254740993 does not. The JSON document with a 20-digit id stays
  // text for the same reason. A DECIMAL is a string, so 1.50 keeps its last zero. A FLOAT of 0.1
  // widens to 0.10000000149011612 when prepared, while the text protocol prints 0.1. Bytes that
  // aren't valid UTF-8 become base64, as FF00 gives /wA=, but VARBINARY '123' reads as the JSON
  // number 123. Dates of zeros and geometries show a marker with their type.
  const std::vector<Case> cases = {
      {"BIGINT", "9007199254740993", "9007199254740993", nullptr, "BIGINT"},
      {"BIGINT", "-9007199254740992", -9007199254740992LL, nullptr, "BIGINT"},
      {"BIGINT", "-9223372036854775808", "-9223372036854775808", nullptr, "BIGINT"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615", nullptr, "BIGINT UNSIGNED"},
      {"TINYINT(1)", "1", 1, nullptr, "BOOLEAN"},
      {"SMALLINT", "-32768", -32768, nullptr, "SMALLINT"},
      {"DECIMAL(10,2)", "1.50", "1.50", nullptr, "DECIMAL"},
      {"DECIMAL(65,30)", "12345678901234567890123456789012345.123456789012345678901234567890",
       "12345678901234567890123456789012345.123456789012345678901234567890", nullptr, "DECIMAL"},
      {"FLOAT", "0.1", 0.10000000149011612, 0.1, "FLOAT"},
      {"DOUBLE", "-2.5", -2.5, nullptr, "DOUBLE"},
      {"BIT(10)", "b'1000000001'", 513, nullptr, "BIT(10)"},
      {"BIT(1)", "b'1'", 1, nullptr, "BIT"},
      {"YEAR", "2024", 2024, nullptr, "YEAR"},
      {"DATE", "'2024-02-29'", "2024-02-29", nullptr, "DATE"},
      {"DATE", "'0000-00-00'", "⟨DATE⟩", nullptr, "DATE"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.120000'", "2024-01-02 03:04:05.120", nullptr, "DATETIME"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.123456'", "2024-01-02 03:04:05.123456", nullptr, "DATETIME"},
      {"DATETIME", "'0000-00-00 00:00:00'", "⟨DATETIME⟩", nullptr, "DATETIME"},
      {"TIMESTAMP", "'2024-01-02 03:04:05'", "2024-01-02T03:04:05+00:00", nullptr, "TIMESTAMP"},
      {"TIME", "'-838:59:59'", "-838:59:59", nullptr, "TIME"},
      {"TIME", "'100:00:01'", "100:00:01", nullptr, "TIME"},
      {"TIME(6)", "'12:00:00.500000'", "12:00:00.5", nullptr, "TIME"},
      {"JSON", "'{\"b\": 1, \"a\": [true, null]}'", Json::parse(R"({"a":[true,null],"b":1})"), nullptr, "LONGBLOB"},
      {"JSON", "'{\"id\": 12345678901234567890}'", R"({"id": 12345678901234567890})", nullptr, "LONGBLOB"},
      {"VARBINARY(10)", "'123'", 123, nullptr, "VARBINARY"},
      {"BLOB", "x'FF00'", "/wA=", nullptr, "BLOB"},
      {"VARCHAR(10) CHARACTER SET latin1", "x'E97465'", "\xc3\xa9te", nullptr, "VARCHAR"},
      {"TEXT CHARACTER SET binary", "x'E974'", "6XQ=", nullptr, "BLOB"},
      {"ENUM('a','b')", "'b'", "b", nullptr, "ENUM"},
      {"SET('a','b')", "'a,b'", "a,b", nullptr, "CHAR"},
      {"POINT", "POINT(1, 2)", "⟨GEOMETRY⟩", nullptr, "GEOMETRY"},
      {"INT", "NULL", nullptr, nullptr, "INT"},
  };
  // Set on the connection exec uses, so the inserts run under it. The reads below keep session_'s
  // own settings.
  exec("SET SESSION sql_mode = ''");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const std::string table = "v" + std::to_string(index);
    exec("CREATE TABLE " + table + " (c " + std::string(c.type) + ")");
    exec("INSERT INTO " + table + " VALUES (" + std::string(c.literal) + ")");
    const auto prepared = run_logged(*session_, "SELECT c FROM " + table);
    // The added DO 0 makes this a text of two statements, which takes the text protocol. It
    // returns no result set, so the first two events are still the columns and the rows of the
    // SELECT.
    const auto text = run_logged(*session_, "SELECT c FROM " + table + "; DO 0");
    for (const auto* log : {&prepared, &text}) {
      ASSERT_FALSE(log->error) << c.type << ": " << log->error->message;
      ASSERT_GE(log->events.size(), 2u) << c.type;
      const auto* columns = std::get_if<ResultEvent::Columns>(&log->events[0].value);
      const auto* values = std::get_if<ResultEvent::Rows>(&log->events[1].value);
      ASSERT_TRUE(columns && values) << c.type;
      // The separate text value counts only for the text run and only where one is given, as for
      // the FLOAT.
      const Json& expected = log == &text && !c.text.is_null() ? c.text : c.prepared;
      EXPECT_EQ(values->rows.at(0).at(0), expected) << c.type << (log == &text ? " (text)" : " (prepared)");
      // For the JSON rows the type name is not compared, and LONGBLOB in the table serves only to
      // pick them out.
      if (c.data_type != "LONGBLOB") {
        EXPECT_EQ(columns->columns.at(0).data_type, c.data_type) << c.type;
      }
    }
  }
}

// Gathers each row's literals.
class RowTexts final : public LiteralRowSink {
 public:
  // Without a limit the sink takes every row, as no result reaches SIZE_MAX.
  explicit RowTexts(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  // The session writes the row into the string returned here. The reference holds only until the
  // next call, which may move the strings when the vector grows.
  std::string& row_text() override { return rows.emplace_back(); }
  // False ends the statement. With a limit of 3 the third row is still kept, and its row_done is
  // the first to refuse more.
  bool row_done() override { return rows.size() < stop_after_; }
  std::vector<std::string> rows;

 private:
  std::size_t stop_after_;
};

// The literal the export wrote from a prepared cell before it read text.
std::string cell_literal(const Json& cell, LiteralColumn column) {
  // A binary cell is base64 when its bytes were no readable text, so "/wA=" is decoded and written
  // as X'ff00'. A string that doesn't decode falls through and is quoted as it stands.
  if (column.binary && cell.is_string()) {
    if (auto bytes = decode_base64(cell.get<std::string>())) return "X'" + hex_lower(*bytes) + "'";
  }
  return sql_value_literal(cell, column.numeric, SqlEngine::mysql);
}

// Literal rows come from the text protocol: each is the literal the value's
// prepared cell gives, except where the text keeps the value's own form.
TEST_F(MysqlSessionTest, LiteralRowsWriteWhatThePreparedCellsWrote) {
  // The flags are numeric and binary, in this order. Numeric values are written bare, binary ones
  // as hex, and the rest quoted.
  constexpr LiteralColumn kNumber{true, false};
  constexpr LiteralColumn kOther{false, false};
  constexpr LiteralColumn kBytes{false, true};
  struct Case {
    std::string_view type;
    std::string_view literal;
    LiteralColumn column;
    std::string_view differs;  // the literal where it is not the cell's; empty: the cell's
  };
  // Where the last field is filled, the text protocol's form is meant to differ from the cell's.
  // BIT(10) holds 513, whose two bytes are 2 and 1 (2 * 256 + 1), so its literal is X'0201' and
  // not the digits.
  const std::vector<Case> cases = {
      {"BIGINT", "9007199254740993", kNumber, ""},
      {"BIGINT", "-9223372036854775808", kNumber, ""},
      {"BIGINT UNSIGNED", "18446744073709551615", kNumber, ""},
      {"TINYINT(1)", "1", kNumber, ""},
      {"DECIMAL(65,30)", "-12345678901234567890123456789012345.123456789012345678901234567890", kNumber, ""},
      {"DECIMAL(10,2)", "1.50", kNumber, ""},
      // The float's shortest text, which reads back as the same FLOAT.
      {"FLOAT", "0.1", kNumber, "0.1"},
      {"FLOAT", "-1.5", kNumber, ""},
      {"DOUBLE", "0.1 + 0.2", kNumber, ""},
      {"DOUBLE", "1e300", kNumber, "1e300"},
      {"DOUBLE", "-2.5e-10", kNumber, "-0.00000000025"},
      // The server's bits as bytes: a BIT(64) past 2^63 loads back, where its digits quoted would not.
      {"BIT(10)", "b'1000000001'", kOther, "X'0201'"},
      {"YEAR", "2024", kOther, ""},
      {"DATE", "'2024-02-29'", kOther, ""},
      {"DATETIME(6)", "'2024-01-02 03:04:05.120000'", kOther, ""},
      // The cell's ISO text with its zone, which MariaDB refuses as a literal.
      {"TIMESTAMP", "'2024-01-02 03:04:05'", kOther, "'2024-01-02 03:04:05'"},
      // The server's bytes, where the cell holds only a type marker.
      {"POINT", "ST_GeomFromText('POINT(1 2)')", kOther, "X'000000000101000000000000000000f03f0000000000000040'"},
      {"TIME(6)", "'-838:59:59.000000'", kOther, ""},
      {"JSON", "'{\"b\": 1, \"a\": [true, null]}'", kOther, ""},
      {"VARCHAR(20)", "'it''s a \\\\ and \\n'", kOther, ""},
      {"TEXT", "CONCAT('a', CHAR(0), 'b')", kOther, ""},
      {"VARCHAR(10) CHARACTER SET latin1", "x'E97465'", kOther, ""},
      {"ENUM('a','b c')", "'b c'", kOther, ""},
      {"SET('a','b')", "'a,b'", kOther, ""},
      {"BLOB", "x'FF00'", kBytes, ""},
      {"VARBINARY(10)", "''", kBytes, ""},
      // Bytes that read as JSON became its value, and '"x"' lost its quotes.
      {"VARBINARY(10)", "'123'", kBytes, "X'313233'"},
      {"VARBINARY(10)", "'\"x\"'", kBytes, "X'227822'"},
      {"INT", "NULL", kNumber, ""},
  };
  exec("SET SESSION sql_mode = ''");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    const std::string table = "l" + std::to_string(index);
    exec("CREATE TABLE " + table + " (c " + std::string(c.type) + ")");
    exec("INSERT INTO " + table + " VALUES (" + std::string(c.literal) + ")");
    const auto prepared = run_logged(*session_, "SELECT c FROM " + table);
    ASSERT_FALSE(prepared.error) << c.type << ": " << prepared.error->message;
    // The checked at() fails the test with an exception if the SELECT sent no rows event.
    const auto* cells = std::get_if<ResultEvent::Rows>(&prepared.events.at(1).value);
    ASSERT_TRUE(cells) << c.type;
    RowTexts texts;
    // The list has one entry for each selected column, here just one, and the flags decide how its
    // text is written.
    auto read = session_->literal_rows("SELECT c FROM " + table, {c.column}, texts);
    ASSERT_TRUE(read) << c.type << ": " << read.error().message;
    EXPECT_EQ(*read, 1u);
    const std::string expected =
        c.differs.empty() ? cell_literal(cells->rows.at(0).at(0), c.column) : std::string(c.differs);
    EXPECT_EQ(texts.rows, std::vector<std::string>{expected}) << c.type << " " << c.literal;
  }
}

// A sink that stops ends the statement: the session answers at once and
// runs the next statement.
TEST_F(MysqlSessionTest, LiteralRowsStopWhenTheSinkSaysSo) {
  RowTexts texts(3);
  // Five million rows, so a session that read on to the end after the sink's refusal would be slow
  // to answer. The second column's empty braces leave both flags false, which has it quoted.
  auto read = session_->literal_rows("SELECT seq, 'a''b' FROM seq_1_to_5000000", {{true, false}, {}}, texts);
  ASSERT_TRUE(read) << read.error().message;
  // The row at which the sink said stop is counted as well.
  EXPECT_EQ(*read, 3u);
  EXPECT_EQ(texts.rows, (std::vector<std::string>{"1, 'a''b'", "2, 'a''b'", "3, 'a''b'"}));
  // The sink still holds its three rows and is past its limit, so it refuses again after this one.
  // The row itself is kept all the same.
  auto next = session_->literal_rows("SELECT 7", {{true, false}}, texts);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(texts.rows.back(), "7");
}

// One wide row of every type family, and one of NULLs, as the window gets
// them from the prepared protocol: the JSON byte for byte, and the text
// protocol's the same but for the FLOAT.
TEST_F(MysqlSessionTest, AWideRowOfEveryTypeReadsTheSameJson) {
  exec("SET SESSION sql_mode = ''");
  // The checks below go by position: there are 31 columns, and f4 is at index 12. A column added
  // here needs a value in the INSERT, a place in the expected JSON and new numbers there.
  exec(
      "CREATE TABLE wide (i1 TINYINT, u1 TINYINT UNSIGNED, i2 SMALLINT, u2 SMALLINT UNSIGNED, i3 MEDIUMINT, "
      "u3 MEDIUMINT UNSIGNED, i4 INT, u4 INT UNSIGNED, i8 BIGINT, u8 BIGINT UNSIGNED, flag BOOLEAN, "
      "num DECIMAL(30,10), f4 FLOAT, f8 DOUBLE, b BIT(10), y YEAR, d DATE, dz DATE, dt DATETIME(6), "
      "ts TIMESTAMP(3) NULL, tm TIME(6), tn TIME, j JSON, vc VARCHAR(300), t LONGTEXT, l1 VARCHAR(10) CHARACTER SET "
      "latin1, vb VARBINARY(300), bl BLOB, e ENUM('a','b c'), st SET('x','y'), g POINT)");
  // A text of 300 characters is past the 250 that the protocol's one-byte length can carry, so it
  // is read through the longer form. The zero byte and the backslash in t must come through
  // unharmed.
  exec(
      "INSERT INTO wide VALUES (-128, 255, -32768, 65535, -8388608, 16777215, -2147483648, 4294967295, "
      "-9223372036854775808, 18446744073709551615, TRUE, -12345678901234567890.0123456789, 0.1, 0.1 + 0.2, "
      "b'1000000001', 2024, '2024-02-29', '0000-00-00', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.5', "
      "'-838:59:59.000001', '100:00:01', '{\"b\": 1, \"a\": [true, null, \"\\\\u00e9\"]}', REPEAT('v', 300), "
      "CONCAT('cafe ', CHAR(0), ' \\\\ \\n'), x'E97465', REPEAT(x'00FF', 3), x'FF00', 'b c', 'x,y', "
      "POINT(1, 2))");
  // Gives every column its default, which is NULL throughout. The ts column is declared NULL for
  // this, as a bare TIMESTAMP can be NOT NULL with a default.
  exec("INSERT INTO wide () VALUES ()");
  // IS NULL gives 0 for the filled row and 1 for the other, so the filled row comes first in both
  // runs.
  const auto prepared = run_logged(*session_, "SELECT * FROM wide ORDER BY i1 IS NULL");
  const auto text = run_logged(*session_, "SELECT * FROM wide ORDER BY i1 IS NULL; DO 0");
  ASSERT_FALSE(prepared.error) << prepared.error->message;
  ASSERT_FALSE(text.error) << text.error->message;
  const auto* prepared_rows = std::get_if<ResultEvent::Rows>(&prepared.events.at(1).value);
  const auto* text_rows = std::get_if<ResultEvent::Rows>(&text.events.at(1).value);
  ASSERT_TRUE(prepared_rows && text_rows);
  ASSERT_EQ(prepared_rows->rows.size(), 2u);
  // The DOUBLE reads 0.3 because the server adds 0.1 and 0.2 as exact decimals before it stores
  // the sum. In binary floating point the sum would print as 0.30000000000000004.
  const std::string expected =
      R"([-128,255,-32768,65535,-8388608,16777215,-2147483648,4294967295,"-9223372036854775808",)"
      R"("18446744073709551615",1,"-12345678901234567890.0123456789",0.10000000149011612,0.3,513,2024,"2024-02-29",)"
      R"("⟨DATE⟩","2024-01-02 03:04:05.123456","2024-01-02T03:04:05.500+00:00","-838:59:59.000001","100:00:01",)"
      R"({"a":[true,null,"é"],"b":1},")" +
      std::string(300, 'v') + R"(","cafe \u0000 \\ \n","éte","AP8A/wD/","/wA=","b c","x,y","⟨GEOMETRY⟩"])";
  EXPECT_EQ(Json(prepared_rows->rows[0]).dump(), expected);
  EXPECT_EQ(Json(prepared_rows->rows[1]).dump(), Json(std::vector<Json>(31, nullptr)).dump());
  ResultRow from_text = text_rows->rows.at(0);
  EXPECT_EQ(from_text.at(12), 0.1);
  // The FLOAT is the one cell allowed to differ, so after its own check it is overwritten with the
  // prepared value and the rest can be compared as a whole.
  from_text.at(12) = prepared_rows->rows[0].at(12);
  EXPECT_EQ(Json(from_text).dump(), Json(prepared_rows->rows[0]).dump());
  EXPECT_EQ(text_rows->rows.at(1), prepared_rows->rows[1]);
}

}  // namespace
}  // namespace pelmar
