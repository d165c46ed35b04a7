#include "drivers/mod/statement_runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace pelmar {
namespace {

// What the scripted client yields, in order.
struct Step {
  ClientStep step = ClientStep::end;
  std::uint64_t affected = 0;
  int value = 0;                       // a row's single cell
  std::optional<AppError> error = {};  // yielded instead of an item
};

Step row(int value) { return Step{ClientStep::row, 0, value}; }
Step result(std::uint64_t affected) { return Step{ClientStep::statementResult, affected}; }
Step end() { return Step{}; }
Step error(std::string message) { return Step{ClientStep::end, 0, 0, AppError::query(std::move(message))}; }

class ScriptedClient : public StatementClient {
 public:
  // The analysis handed to the runner says whether the text runs
  // unprepared; the text itself ("sql") says nothing.
  explicit ScriptedClient(std::vector<Step> steps, bool unprepared = false) : steps_(steps.begin(), steps.end()) {
    analysis.code.runs_unprepared = unprepared;
  }

  Result<void> start(std::string_view, const std::vector<ParamValue>&, bool unprepared) override {
    started = true;
    started_unprepared = unprepared;
    return {};
  }
  Result<ClientItem> next() override {
    ++reads;
    if (steps_.empty()) return ClientItem{};
    Step step = steps_.front();
    steps_.pop_front();
    if (on_read) on_read();
    if (step.error) return fail(*step.error);
    current_ = step.value;
    return ClientItem{step.step, step.affected};
  }
  std::vector<ColumnBrief> row_columns() override { return {ColumnBrief{"n", "int4"}}; }
  ResultRow row_values() override { return {current_}; }
  std::vector<ColumnBrief> describe_prepared() override {
    ++describes;
    return described;
  }
  void finished(const StatementAnalysis&) override { ++finishes; }
  void abandoned() override { ++abandons; }
  void interrupt() override { ++interrupts; }

  StatementAnalysis analysis;
  std::vector<ColumnBrief> described;
  std::function<void()> on_read;
  bool started = false;
  bool started_unprepared = false;
  int reads = 0;
  int describes = 0;
  int finishes = 0;
  int abandons = 0;
  int interrupts = 0;

 private:
  std::deque<Step> steps_;
  int current_ = 0;
};

// A compact picture of a stream: "C" columns, "R<n>" a batch of n rows,
// "D<rows>/<affected>".
struct Recorded {
  std::vector<std::string> shape;
  std::vector<ResultEvent> events;
};

Recorded run(ScriptedClient& client, std::vector<ParamValue> params = {}, Result<void>* outcome = nullptr) {
  Recorded recorded;
  ResultSender sender = make_result_sink([&recorded](ResultEvent&& event) {
    std::visit(
        [&recorded](const auto& item) {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, ResultEvent::Columns>) recorded.shape.push_back("C");
          if constexpr (std::is_same_v<Item, ResultEvent::Rows>) {
            recorded.shape.push_back("R" + std::to_string(item.rows.size()));
          }
          if constexpr (std::is_same_v<Item, ResultEvent::Done>) {
            recorded.shape.push_back("D" + std::to_string(item.rows) + "/" + std::to_string(item.affected));
          }
          if constexpr (std::is_same_v<Item, ResultEvent::Message>) recorded.shape.push_back("M");
        },
        event.value);
    recorded.events.push_back(std::move(event));
    return true;
  });
  Result<void> result = stream_statements(client, "sql", client.analysis, params, sender);
  if (outcome) *outcome = result;
  return recorded;
}

std::vector<Step> rows_then_end(int count, std::uint64_t affected) {
  std::vector<Step> steps;
  for (int index = 0; index < count; ++index) steps.push_back(row(index));
  steps.push_back(result(affected));
  steps.push_back(end());
  return steps;
}

TEST(StreamStatements, ShapesOfTheStream) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool unprepared;
    std::vector<std::string> shape;
  };
  std::vector<Step> two_selects = {result(0), row(1), result(1), row(2), result(1), end()};
  const Case cases[] = {
      {"450 rows in batches of 200", rows_then_end(450, 450), false, {"C", "R200", "R200", "R50", "D450/450"}},
      {"exactly 200 rows", rows_then_end(200, 0), false, {"C", "R200", "D200/0"}},
      {"prepared, no rows: columns from the description", {result(0), end()}, false, {"C", "D0/0"}},
      {"unprepared SET", {result(0), end()}, true, {"D0/0"}},
      {"BEGIN and two one-row selects", two_selects, true, {"C", "R1", "C", "R1", "D2/2"}},
      {"UPDATE of 5 rows, no description", {result(5), end()}, true, {"D0/5"}},
  };
  for (const Case& test : cases) {
    ScriptedClient client(test.steps, test.unprepared);
    client.described = {ColumnBrief{"n", "int4"}};
    Result<void> outcome;
    EXPECT_EQ(run(client, {}, &outcome).shape, test.shape) << test.name;
    EXPECT_TRUE(outcome) << test.name;
    EXPECT_EQ(client.started_unprepared, test.unprepared) << test.name;
    EXPECT_EQ(client.finishes, 1) << test.name;
    EXPECT_EQ(client.abandons, 0) << test.name;
  }
}

TEST(StreamStatements, RowsKeepTheirValuesInOrder) {
  ScriptedClient client(rows_then_end(3, 0));
  const Recorded recorded = run(client);
  ASSERT_EQ(recorded.events.size(), 3u);
  EXPECT_EQ(recorded.events[1], (ResultEvent{ResultEvent::Rows{{{0}, {1}, {2}}}}));
  EXPECT_EQ(recorded.events[2], (ResultEvent{ResultEvent::Done{3, 0}}));
}

TEST(StreamStatements, ParametersWithAnUnpreparedTextAreRefusedBeforeTheServer) {
  ScriptedClient client({end()}, true);
  Result<void> outcome;
  const Recorded recorded = run(client, {ParamValue{std::int64_t{1}}}, &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::queryError);
  EXPECT_EQ(outcome.error().message,
            "Parameters can't be used in this statement (SET, BEGIN/COMMIT, USE, LOCK and routine definitions run "
            "unprepared). Write the value in, or run the statement without parameters.");
  EXPECT_FALSE(client.started);
  EXPECT_TRUE(recorded.shape.empty());
}

TEST(StreamStatements, AnErrorKeepsWhatWasSentAndSendsNoDone) {
  ScriptedClient client({row(1), result(1), error("division by zero")}, true);
  Result<void> outcome;
  EXPECT_EQ(run(client, {}, &outcome).shape, (std::vector<std::string>{"C", "R1"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "division by zero");
  EXPECT_EQ(client.finishes, 0);
}

TEST(StreamStatements, AGoneConsumerStopsTheReadingAndAbandonsTheRun) {
  ScriptedClient client(rows_then_end(10000, 0));
  auto [sender, receiver] = make_result_channel(1);
  client.on_read = [&client, &from = receiver] {
    // The consumer reads the columns and then goes away.
    if (client.reads == 2) from.cancel();
  };
  Result<void> outcome = stream_statements(client, "sql", client.analysis, {}, sender);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(client.abandons, 1);
  EXPECT_EQ(client.finishes, 0);
  EXPECT_EQ(client.interrupts, 1);  // the cancel reached the engine's own cancel
  EXPECT_LE(client.reads, kRowBatchSize + 2);
}

TEST(StreamStatements, AnErrorAfterTheConsumerCancelledIsTheAbandonedEnding) {
  ScriptedClient client({row(1), error("canceling statement due to user request")});
  auto [sender, receiver] = make_result_channel(8);
  client.on_read = [&client, &from = receiver] {
    if (client.reads == 2) from.cancel();
  };
  EXPECT_TRUE(stream_statements(client, "sql", client.analysis, {}, sender));
  EXPECT_EQ(client.abandons, 1);
}

TEST(StreamStatements, AStreamCancelledBeforeTheStartRunsNothing) {
  ScriptedClient client({result(5), end()});
  auto [sender, receiver] = make_result_channel(8);
  receiver.cancel();
  EXPECT_TRUE(stream_statements(client, "sql", client.analysis, {}, sender));
  EXPECT_FALSE(client.started);
}

TEST(StreamStatements, APreparationErrorEndsTheRun) {
  class ReadOnlyMismatch : public ScriptedClient {
   public:
    ReadOnlyMismatch() : ScriptedClient({end()}) {}
    Result<void> prepare() override { return fail(AppError::query("attempt to write a readonly database")); }
  } client;
  Result<void> outcome;
  run(client, {}, &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "attempt to write a readonly database");
  EXPECT_FALSE(client.started);
}

// Batches come back to the runner and are refilled: a short last batch or a
// narrower result set must not carry rows or cells of an earlier one.
// The window's channel reads the cells of the first rows of each result set
// only: the rows past them arrive empty, counted and never decoded.
TEST(StreamStatements, RowsPastTheConsumersReadingGoWithoutCells) {
  class Counting : public ScriptedClient {
   public:
    using ScriptedClient::ScriptedClient;
    ResultRow row_values() override {
      ++decoded;
      return ScriptedClient::row_values();
    }
    int decoded = 0;
  };
  std::vector<Step> steps = {row(0), row(1), row(2), row(3), row(4), result(0), row(10), row(11), result(0), end()};
  Counting client(steps, true);
  ResultChannel channel = make_result_channel(64, 3);
  ASSERT_TRUE(stream_statements(client, "sql", client.analysis, {}, channel.sender));
  { const ResultSender finished = std::move(channel.sender); }

  std::vector<ResultRow> seen;
  std::optional<ResultEvent::Done> done;
  while (std::optional<ResultEvent> event = channel.receiver.receive()) {
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event->value))
      seen.insert(seen.end(), rows->rows.begin(), rows->rows.end());
    if (auto* end = std::get_if<ResultEvent::Done>(&event->value)) done = *end;
  }
  EXPECT_EQ(seen, (std::vector<ResultRow>{{0}, {1}, {2}, {}, {}, {10}, {11}}));
  EXPECT_EQ(done, (ResultEvent::Done{7, 0}));
  EXPECT_EQ(client.decoded, 5);
}

// A client that hands its rows on undecoded: the receiving end makes them
// into cells, on its own thread.
class HoldingClient : public ScriptedClient {
 public:
  using ScriptedClient::ScriptedClient;
  bool holds_rows() override { return true; }
  void hold_row(bool with_cells) override {
    if (!held_) held_ = std::make_unique<Held>(decoded_on);
    held_->values.push_back(with_cells ? std::optional<int>(row_values()[0].get<int>()) : std::nullopt);
  }
  std::unique_ptr<UndecodedRows> take_held_rows() override { return std::move(held_); }

  std::set<std::thread::id> decoded_on;  // written by the decoding end only

 private:
  struct Held final : UndecodedRows {
    explicit Held(std::set<std::thread::id>& on) : decoded_on(on) {}
    void decode(std::vector<ResultRow>& rows) override {
      decoded_on.insert(std::this_thread::get_id());
      rows.clear();
      for (const std::optional<int>& value : values) rows.push_back(value ? ResultRow{*value} : ResultRow{});
    }
    std::vector<std::optional<int>> values;
    std::set<std::thread::id>& decoded_on;
  };
  std::unique_ptr<Held> held_;
};

// Held rows keep the stream's shape: batches of kRowBatchSize in order, rows
// past the consumer's reading empty, a run's error after the batches that
// went out, with its own text.
TEST(StreamStatements, HeldRowsArriveDecodedInOrderBeforeTheRunsEnd) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t cells_read;
    std::vector<std::size_t> batches;
    std::vector<ResultRow> first_and_last;
    std::optional<std::string> error;
  };
  std::vector<Step> failing;
  for (int value = 0; value < 450; ++value) failing.push_back(row(value));
  failing.push_back(error("Subquery returns more than 1 row"));
  const Case cases[] = {
      {"every row read", rows_then_end(450, 0), 1000, {200, 200, 50}, {{0}, {449}}, std::nullopt},
      {"past the reading", rows_then_end(450, 0), 3, {4, 200, 200, 46}, {{0}, {}}, std::nullopt},
      {"an error after two batches", failing, 1000, {200, 200}, {{0}, {399}}, "Subquery returns more than 1 row"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    HoldingClient client(each.steps);
    ResultChannel channel = make_result_channel(2, each.cells_read);
    auto outcome = std::async(std::launch::async, [&client, from = std::move(channel.sender)]() mutable {
      ResultSender to = std::move(from);  // gone with the run, which ends the stream
      return stream_statements(client, "sql", client.analysis, {}, to);
    });
    std::vector<std::size_t> batches;
    std::vector<ResultRow> seen;
    bool done = false;
    while (std::optional<ResultEvent> event = channel.receiver.receive()) {
      if (auto* batch = std::get_if<ResultEvent::Rows>(&event->value)) {
        batches.push_back(batch->rows.size());
        seen.insert(seen.end(), batch->rows.begin(), batch->rows.end());
      }
      done = done || std::holds_alternative<ResultEvent::Done>(event->value);
    }
    const Result<void> ended = outcome.get();
    EXPECT_EQ(batches, each.batches);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((std::vector<ResultRow>{seen.front(), seen.back()}), each.first_and_last);
    for (std::size_t index = 0; index < seen.size() && index < each.cells_read; ++index)
      EXPECT_EQ(seen[index], (ResultRow{static_cast<int>(index)}));
    EXPECT_EQ(client.decoded_on, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(done, !each.error);
    if (each.error) {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().message, *each.error);
    } else {
      EXPECT_TRUE(ended);
    }
  }
}

// Past the cap the run stops only when the engine's side and the consumer
// both let it; the engine's side is asked first, since the consumer's check
// may cost the server a plan. A stop ends the run as abandoned, after the
// first dropped row went out so the consumer knows the cap dropped rows.
// While the consumer's check is undecided a client that can be stopped from
// another thread reads on, the consumer asked again at each batch, and an
// error meanwhile waits for its word; any other client waits at the cap.
TEST(StreamStatements, PastTheCapTheRunStopsOnlyWhenBothSidesLetIt) {
  class Stoppable : public ScriptedClient {
   public:
    using ScriptedClient::ScriptedClient;
    bool may_stop_reading() override { return allowed; }
    bool stops_elsewhere() override { return elsewhere; }
    bool allowed = false;
    bool elsewhere = false;
  };
  constexpr PastCap undecided = PastCap::undecided;
  constexpr PastCap stop = PastCap::stop;
  constexpr PastCap read_on = PastCap::read_on;
  struct Case {
    const char* name;
    bool client_allows;
    bool stops_elsewhere;
    int rows;
    bool error_after_rows;
    std::vector<PastCap> answers;  // in turn, the last one repeated
    PastCap when_waited;
    int consumer_asked;
    bool waited;
    std::size_t rows_seen;
    int abandons;
    bool done;
  };
  const Case cases[] = {
      {"both let it", true, true, 8, false, {stop}, stop, 1, false, 4, 1, false},
      {"the consumer keeps reading", true, true, 8, false, {read_on}, stop, 1, false, 8, 0, true},
      {"the engine keeps reading", false, true, 8, false, {stop}, stop, 0, false, 8, 0, true},
      {"no stop elsewhere: waits", true, false, 1000, false, {undecided}, stop, 1, true, 4, 1, false},
      // The first row past the cap, then a batch at each answer.
      {"undecided, stop later", true, true, 1000, false, {undecided, undecided, stop}, stop, 3, false, 404, 1, false},
      {"undecided, then reading on", true, true, 1000, false, {undecided, read_on}, stop, 2, false, 1000, 0, true},
      {"undecided until the set ends", true, true, 1000, false, {undecided}, stop, 5, false, 1000, 0, true},
      {"error while undecided, stop", true, true, 300, true, {undecided}, stop, 3, true, 204, 1, false},
      {"error while undecided, read on", true, true, 300, true, {undecided}, read_on, 3, true, 204, 0, false},
  };

  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::vector<Step> steps = rows_then_end(each.rows, 0);
    if (each.error_after_rows) {
      steps.erase(steps.end() - 2, steps.end());
      steps.push_back(error("division by zero"));
    }
    Stoppable client(steps);
    client.allowed = each.client_allows;
    client.elsewhere = each.stops_elsewhere;
    int asked = 0;
    bool waited = false;
    ResultChannel channel = make_result_channel(64, 3, [&](bool wait) {
      const PastCap answer = each.answers[std::min<std::size_t>(asked++, each.answers.size() - 1)];
      waited = waited || wait;
      return wait && answer == undecided ? each.when_waited : answer;
    });
    const Result<void> ended = stream_statements(client, "sql", client.analysis, {}, channel.sender);
    { const ResultSender finished = std::move(channel.sender); }

    std::size_t seen = 0;
    bool done = false;
    while (std::optional<ResultEvent> event = channel.receiver.receive()) {
      if (auto* rows = std::get_if<ResultEvent::Rows>(&event->value)) seen += rows->rows.size();
      done = done || std::holds_alternative<ResultEvent::Done>(event->value);
    }
    const bool fails = each.error_after_rows && each.when_waited == read_on;
    ASSERT_EQ(ended.has_value(), !fails);
    if (fails) {
      EXPECT_EQ(ended.error().message, "division by zero");
    }
    EXPECT_EQ(asked, each.consumer_asked);
    EXPECT_EQ(waited, each.waited);
    EXPECT_EQ(seen, each.rows_seen);
    EXPECT_EQ(client.abandons, each.abandons);
    EXPECT_EQ(done, each.done);
  }
}

// A client that yields rows, one of which may wait, as a server's row waits
// on a lock, until the statement is stopped or interrupted from another
// thread; stopped, it yields the server's cancel error, unless it goes on to
// its own end.
class StoppedElsewhere : public ScriptedClient {
 public:
  StoppedElsewhere(int rows, int waits_at, bool ends_by_itself)
      : ScriptedClient(rows_then_end(rows, 0)), waits_at_(waits_at), ends_by_itself_(ends_by_itself) {}

  bool may_stop_reading() override { return true; }
  bool stops_elsewhere() override { return true; }
  void stop_elsewhere() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    changed_.notify_all();
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    ++interrupts;
    changed_.notify_all();
  }
  Result<ClientItem> next() override {
    if (reads == waits_at_) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      // A bound only so that a run that is never stopped fails the test instead of hanging it.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return stops_ > 0 || interrupts > 0; });
      if ((stops_ > 0 && !ends_by_itself_) || interrupts > 0) {
        return fail(AppError::query("canceling statement due to user request"));
      }
    }
    return ScriptedClient::next();
  }

  void wait_until_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  const int waits_at_;
  const bool ends_by_itself_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;  // guarded by mutex_
  int stops_ = 0;         // guarded by mutex_
};

// The consumer's check, decided on another thread: it fires the stop before
// its word says so, as the window's check does.
class CheckElsewhere {
 public:
  StopPastCapCheck check() {
    return [this](bool wait) {
      std::unique_lock lock(mutex_);
      if (wait) changed_.wait(lock, [this] { return word_ != PastCap::undecided; });
      return word_;
    };
  }
  void decide(const ResultCancelHandle& stream, PastCap word) {
    if (word == PastCap::stop) stream.stop_past_cap();
    std::lock_guard lock(mutex_);
    word_ = word;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  PastCap word_ = PastCap::undecided;  // guarded by mutex_
};

// The consumer's thread stops a statement whose rows wait on the server past
// the cap, which the run, reading on, would otherwise wait for; a statement
// that ends by itself while the stop is on its way ends the run as
// abandoned, so that the stop is absorbed before the session runs anything
// else; a stop that comes after the run, or after the user's cancel gave it
// up, reaches nothing.
TEST(StreamStatements, TheConsumersThreadStopsARunReadingOnPastTheCap) {
  enum class When : std::uint8_t { while_a_row_waits, before_the_set_ends, after_the_run, after_a_cancel };
  struct Case {
    const char* name;
    When when;
    bool ends_by_itself;
    int stops;
    int interrupts;
    int abandons;
    bool done;
  };
  const Case cases[] = {
      {"a row waiting on the server", When::while_a_row_waits, false, 1, 0, 1, false},
      {"the set ending by itself as the stop comes", When::before_the_set_ends, true, 1, 0, 1, false},
      {"a stop after the run", When::after_the_run, true, 0, 0, 0, true},
      {"a stop after the user's cancel", When::after_a_cancel, false, 0, 1, 1, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The cap at 3; the row at 500 waits, unless the run ended first.
    StoppedElsewhere client(1000, each.when == When::after_the_run ? 2000 : 500, each.ends_by_itself);
    CheckElsewhere consumer;
    ResultChannel channel = make_result_channel(64, 3, consumer.check());
    const ResultCancelHandle stream = channel.receiver.cancel_handle();
    std::thread check_thread([&] {
      if (each.when == When::after_the_run) return;
      client.wait_until_waiting();
      if (each.when == When::after_a_cancel) {
        stream.cancel();
        return;
      }
      consumer.decide(stream, PastCap::stop);
    });
    auto consumed = std::async(std::launch::async, [&channel] {
      bool done = false;
      while (std::optional<ResultEvent> event = channel.receiver.receive()) {
        done = done || std::holds_alternative<ResultEvent::Done>(event->value);
      }
      return done;
    });
    const Result<void> ended = stream_statements(client, "sql", client.analysis, {}, channel.sender);
    check_thread.join();
    if (each.when == When::after_the_run || each.when == When::after_a_cancel) consumer.decide(stream, PastCap::stop);
    { const ResultSender finished = std::move(channel.sender); }

    EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
    EXPECT_EQ(client.stops(), each.stops);
    EXPECT_EQ(client.interrupts, each.interrupts);
    EXPECT_EQ(client.abandons, each.abandons);
    EXPECT_EQ(consumed.get(), each.done);
  }
}

TEST(StreamStatements, RefilledBatchesCarryNothingStale) {
  class WidthChanging : public ScriptedClient {
   public:
    using ScriptedClient::ScriptedClient;
    ResultRow row_values() override {
      ResultRow values = ScriptedClient::row_values();
      if (values[0].get<int>() < 1000) values.push_back("wide");
      return values;
    }
  };
  std::vector<Step> steps;
  for (int value = 0; value < 450; ++value) steps.push_back(row(value));
  steps.push_back(result(0));
  for (int value = 1000; value < 1030; ++value) steps.push_back(row(value));
  steps.push_back(result(0));
  steps.push_back(end());
  WidthChanging client(steps);

  std::vector<ResultRow> seen;
  std::vector<std::size_t> batch_sizes;
  ResultSender sender = make_result_sink([&](ResultEvent&& event) {
    // Copies, leaving the batch in the event to be given back.
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) {
      batch_sizes.push_back(rows->rows.size());
      seen.insert(seen.end(), rows->rows.begin(), rows->rows.end());
    }
    return true;
  });
  ASSERT_TRUE(stream_statements(client, "sql", client.analysis, {}, sender));

  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{200, 200, 50, 30}));
  std::vector<ResultRow> expected;
  for (int value = 0; value < 450; ++value) expected.push_back({value, "wide"});
  for (int value = 1000; value < 1030; ++value) expected.push_back({value});
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace pelmar
