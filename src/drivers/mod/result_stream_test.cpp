/*
 * Runs the channel that carries result events from a sending thread to a reading one, the sink
 * that consumes them on the sending thread instead, and collect_results on top of a fake engine.
 * The small builders at the top make events that are compared by value, so a test can state the
 * whole expected stream. The end that may wait is put on a thread of its own, because the other
 * end has to act before it can go on. Hook counters are plain ints, read only after the call that
 * runs the hook has returned or its thread was joined.
 */
#include "drivers/mod/result_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "drivers/mod/fake_engine.hpp"

namespace pelmar {
namespace {

ResultEvent message(std::string text) { return ResultEvent{ResultEvent::Message{std::move(text)}}; }
// Every column gets the same type, so two of these events differ only by their names and the order
// of those.
ResultEvent columns(std::vector<std::string> names) {
  std::vector<ColumnBrief> briefs;
  for (auto& name : names) briefs.push_back(ColumnBrief{std::move(name), "int4"});
  return ResultEvent{ResultEvent::Columns{std::move(briefs)}};
}
// Each int becomes a row of its own with a single cell: rows({1, 2}) is two rows, not one row of
// two cells.
ResultEvent rows(std::vector<int> values) {
  std::vector<ResultRow> batch;
  for (int value : values) batch.push_back(ResultRow{value});
  return ResultEvent{ResultEvent::Rows{std::move(batch)}};
}
ResultEvent done(std::uint64_t row_count, std::uint64_t affected) {
  return ResultEvent{ResultEvent::Done{row_count, affected}};
}

TEST(ResultChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_result_channel(8);
  auto copy = std::make_optional(sender);
  EXPECT_TRUE(sender.send(message("a")));
  EXPECT_TRUE(copy->send(message("b")));
  { ResultSender gone = std::move(sender); }
  // Both events were queued before the first read, and "a" came through a sender that is gone by
  // now: events outlive the sender that queued them.
  EXPECT_EQ(receiver.receive(), message("a"));
  EXPECT_EQ(receiver.receive(), message("b"));
  EXPECT_TRUE(copy->send(message("c")));  // a remaining copy keeps the stream open
  // The last sender goes while "c" is still queued, so the end of the stream may only show after
  // "c" was read.
  copy.reset();
  EXPECT_EQ(receiver.receive(), message("c"));
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ResultChannel, FullChannelHoldsTheSenderUntilTheConsumerReads) {
  auto [sender, receiver] = make_result_channel(2);
  ResultEvent first = message("1");
  ResultEvent third = message("3");
  ASSERT_EQ(sender.try_send(first), ResultSender::TrySend::delivered);
  ASSERT_TRUE(sender.send(message("2")));
  // "1" and "2" fill both places. try_send reports that at once, where send would wait.
  EXPECT_EQ(sender.try_send(third), ResultSender::TrySend::full);

  // This send has to wait for a place, so it runs on another thread: only the receive below, on
  // this one, can free it.
  auto blocked = std::async(std::launch::async, [&to = sender] { return to.send(message("3")); });
  EXPECT_EQ(receiver.receive(), message("1"));
  // Got before "2" is read: taking one event out is enough to let the waiting send through.
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(receiver.receive(), message("2"));
  EXPECT_EQ(receiver.receive(), message("3"));
}

TEST(ResultChannel, ASlowConsumerGetsEveryItemInOrderThroughASmallChannel) {
  auto [sender, receiver] = make_result_channel(2);
  std::vector<ResultEvent> sent;
  for (int index = 0; index < 300; ++index) {
    // Every third event is a message and the others are row batches, so the order is checked
    // across both kinds: 100 messages among 200 batches, through two places.
    sent.push_back(index % 3 == 0 ? message("m" + std::to_string(index)) : rows({index}));
  }
  // The sender moves into the thread's closure and ends with it. The read loop below stops only
  // when no sender is left. `sent` is shared by reference, which holds because nobody changes it
  // before the join.
  std::thread producer([&sent, sender = std::move(sender)]() mutable {
    for (const ResultEvent& event : sent) ASSERT_TRUE(sender.send(event));
  });
  std::vector<ResultEvent> received;
  while (auto event = receiver.receive()) received.push_back(std::move(*event));
  producer.join();
  EXPECT_EQ(received, sent);
}

// The next event, received on another thread while `meanwhile` runs; when
// nothing arrives within seconds the stream is cancelled, so that the test
// fails instead of hanging.
template <class Meanwhile>
std::optional<ResultEvent> receive_soon(ResultReceiver& receiver, Meanwhile meanwhile) {
  // A future from std::async waits for its task when destroyed, so a receive that never returned
  // would hang the test even without the get() below. Ending the stream is the way out.
  auto received = std::async(std::launch::async, [&receiver] { return receiver.receive(); });
  meanwhile();
  if (received.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the receiver got nothing";
    receiver.cancel_handle().cancel();
  }
  return received.get();
}

// Between batches the receiver is woken only once a few are queued: a lone
// batch after a pause in the rows must still reach it while the sender, still
// open, sends nothing more (a statement that stalls after some rows).
TEST(ResultChannel, ALoneBatchAfterAPauseReachesTheReceiverWhileTheSenderStaysOpen) {
  auto [sender, receiver] = make_result_channel(8);
  for (int batch = 0; batch < 3; ++batch) {
    // Each batch is read before the next one is sent, so there is never a second batch in the
    // queue to help wake the receiver.
    ASSERT_TRUE(sender.send(rows({batch})));
    EXPECT_EQ(receive_soon(receiver, [] {}), rows({batch}));
  }
  // The receiver waits for the next batch before it is sent.
  EXPECT_EQ(receive_soon(receiver,
                         [&to = sender] {
                           // Gives the other thread time to begin waiting. If it is slower than
                           // that, it finds the batch already queued and the expectation holds all
                           // the same.
                           std::this_thread::sleep_for(std::chrono::microseconds(300));
                           EXPECT_TRUE(to.send(rows({7})));
                         }),
            rows({7}));
}

TEST(ResultChannel, DroppingTheReceiverFailsAWaitingAndEveryLaterSend) {
  auto channel = make_result_channel(1);
  ResultSender sender = std::move(channel.sender);
  // Held in an optional so that the receiver can be destroyed in the middle of the test.
  auto receiver = std::make_optional(std::move(channel.receiver));
  ASSERT_TRUE(sender.send(message("fills the channel")));
  // The only place is taken, so this send waits until the receiver goes. Should the thread start
  // only after the reset, the send finds the receiver gone; the answer is false either way.
  auto waiting = std::async(std::launch::async, [&sender] { return sender.send(message("waits")); });
  receiver.reset();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send(message("later")));
  ResultEvent event = message("try");
  EXPECT_EQ(sender.try_send(event), ResultSender::TrySend::gone);
}

TEST(ResultChannel, CancelReachesTheEngineCancelOnceAndNeverAfterUnregistering) {
  auto [sender, receiver] = make_result_channel(4);
  int calls = 0;
  // The registration has to be kept: the hook stays registered only while it lives, and resetting
  // it, as done with `gone` below, takes the hook out.
  CancelHookRegistration hook = sender.on_interrupt([&calls] { ++calls; });
  receiver.cancel();
  receiver.cancel();
  EXPECT_EQ(calls, 1);
  // After a cancel the reader sees the end of the stream, although the sender is still open and
  // never sent a Done.
  EXPECT_EQ(receiver.receive(), std::nullopt);

  // Registered after the cancel: called at once.
  int late_calls = 0;
  CancelHookRegistration late = sender.on_interrupt([&late_calls] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);

  auto [other_sender, other_receiver] = make_result_channel(4);
  int unregistered_calls = 0;
  CancelHookRegistration gone = other_sender.on_interrupt([&unregistered_calls] { ++unregistered_calls; });
  gone.reset();
  other_receiver.cancel();
  EXPECT_EQ(unregistered_calls, 0);
}

TEST(ResultChannel, CancelHandleStopsTheStreamFromAnywhere) {
  auto [sender, receiver] = make_result_channel(4);
  ResultCancelHandle handle = sender.cancel_handle();
  // The handle is captured by copy, so the thread needs neither end of the channel. The join puts
  // the cancel before the checks below.
  std::thread([handle] { handle.cancel(); }).join();
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send(message("x")));
}

// The stop past the cap reaches the stop hooks once, those registered later
// at once, and leaves the stream and its cancel hooks alone; a cancel calls
// no stop hook.
TEST(ResultChannel, StopPastTheCapReachesOnlyTheStopHooksAndTheStreamGoesOn) {
  auto [sender, receiver] = make_result_channel(4);
  int stops = 0;
  int cancels = 0;
  CancelHookRegistration stop = sender.on_stop_past_cap([&stops] { ++stops; });
  CancelHookRegistration cancel = sender.on_interrupt([&cancels] { ++cancels; });
  const ResultCancelHandle handle = receiver.cancel_handle();
  std::thread([handle] { handle.stop_past_cap(); }).join();
  // Repeated from this thread after the first stop came from another: the count must stay at 1
  // whichever thread asks.
  handle.stop_past_cap();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(sender.send(message("still read")));
  EXPECT_FALSE(sender.receiver_gone());

  int late_stops = 0;
  CancelHookRegistration late = sender.on_stop_past_cap([&late_stops] { ++late_stops; });
  EXPECT_EQ(late_stops, 1);

  // A new channel, because the first one has already been stopped and would call a stop hook as
  // soon as it is registered.
  auto [other_sender, other_receiver] = make_result_channel(4);
  int stops_on_cancel = 0;
  CancelHookRegistration other = other_sender.on_stop_past_cap([&stops_on_cancel] { ++stops_on_cancel; });
  other_receiver.cancel();
  EXPECT_EQ(stops_on_cancel, 0);
}

TEST(ResultSink, ConsumesOnTheSendingThreadUntilItWantsNoMore) {
  std::vector<ResultEvent> seen;
  // The callback's answer tells whether more is wanted: after "a" one event is stored and 1 < 2
  // holds, after "b" it no longer does.
  ResultSender sender = make_result_sink([&seen](ResultEvent&& event) {
    seen.push_back(std::move(event));
    return seen.size() < 2;
  });
  EXPECT_TRUE(send_result_event(sender, message("a")));
  // False although "b" was consumed: the answer speaks of the events to come, not of this one. "c"
  // then never reaches the callback.
  EXPECT_FALSE(send_result_event(sender, message("b")));
  EXPECT_FALSE(send_result_event(sender, message("c")));
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_EQ(seen, (std::vector<ResultEvent>{message("a"), message("b")}));
}

// A batch of one-cell rows, recording the thread that decoded it.
class CountedRows final : public UndecodedRows {
 public:
  CountedRows(std::vector<int> values, std::atomic<std::thread::id>& decoded_on)
      : values_(std::move(values)), decoded_on_(decoded_on) {}
  // Sizes `rows` to this batch and assigns every element, so nothing that was in the vector before
  // shows through.
  void decode(std::vector<ResultRow>& rows) override {
    decoded_on_ = std::this_thread::get_id();
    rows.resize(values_.size());
    for (std::size_t index = 0; index < values_.size(); ++index) rows[index] = ResultRow{values_[index]};
  }

 private:
  std::vector<int> values_;
  // Owned by the test, which reads it after the batch itself is gone.
  std::atomic<std::thread::id>& decoded_on_;
};

// Undecoded batches take their place among the other events, and are decoded
// by the end that reads them: the channel's receiver, or a sink's sender.
TEST(UndecodedRows, ArriveAsRowsInTheirPlaceDecodedWhereTheyAreRead) {
  for (const bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "channel");
    // A default id stands for no thread, so it differs from both expected ids until a decode has
    // run.
    std::atomic<std::thread::id> decoded_on;
    std::vector<ResultEvent> seen;
    std::optional<ResultChannel> channel;
    std::optional<ResultSender> sender;
    if (sink) {
      sender = make_result_sink([&seen](ResultEvent&& event) {
        seen.push_back(std::move(event));
        return true;
      });
    } else {
      channel.emplace(make_result_channel(2));
      sender = std::move(channel->sender);
    }
    // Written on the sending thread and read here only after sent.get(), which orders the two. The
    // same goes for `seen` in the sink case.
    std::thread::id sending_thread;
    auto sent = std::async(std::launch::async, [&, from = std::move(*sender)]() mutable {
      ResultSender to = std::move(from);  // gone with the sends, which ends the channel's stream
      sending_thread = std::this_thread::get_id();
      // The chain sends from left to right and stops at the first refusal, so a true result means
      // that all five events were taken. Done counts three rows, two from the first batch and one
      // from the second.
      return to.send(columns({"n"})) &&
             to.send_undecoded(std::make_unique<CountedRows>(std::vector{1, 2}, decoded_on)) &&
             to.send(message("between")) &&
             to.send_undecoded(std::make_unique<CountedRows>(std::vector{3}, decoded_on)) && to.send(done(3, 0));
    });
    // Only the channel has something to read here: the sink's callback fills `seen` during the
    // sends.
    if (channel) {
      while (std::optional<ResultEvent> event = channel->receiver.receive()) seen.push_back(std::move(*event));
    }
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(seen,
              (std::vector<ResultEvent>{columns({"n"}), rows({1, 2}), message("between"), rows({3}), done(3, 0)}));
    // A sink decodes inside the send, on the async thread; a channel decodes inside receive(),
    // which this thread called.
    EXPECT_EQ(decoded_on.load(), sink ? sending_thread : std::this_thread::get_id());
  }
}

// A cancelled stream drops its queued batches undecoded and refuses new ones.
TEST(UndecodedRows, ACancelledChannelDropsThemUndecoded) {
  auto [sender, receiver] = make_result_channel(4);
  std::atomic<std::thread::id> decoded_on;
  // Accepted and queued, but never read before the cancel.
  ASSERT_TRUE(sender.send_undecoded(std::make_unique<CountedRows>(std::vector{1}, decoded_on)));
  receiver.cancel();
  EXPECT_FALSE(sender.send_undecoded(std::make_unique<CountedRows>(std::vector{2}, decoded_on)));
  EXPECT_EQ(receiver.receive(), std::nullopt);
  // Still the default id, so neither the queued batch nor the refused one was decoded.
  EXPECT_EQ(decoded_on.load(), std::thread::id{});
}

// ------------------------------------------------------ collect_results --

struct CollectCase {
  const char* name;
  FakeAnswer answer;
  std::vector<std::string> columns;
  std::vector<ResultRow> rows;
};

TEST(CollectResults, KeepsTheFirstResultSetOnly) {
  // In "two selects" the second Columns ends what is kept, so row 3 is left out. In the last case
  // row 7 comes before the only Columns and is kept with row 8 under "a".
  const CollectCase cases[] = {
      {"update without columns", FakeAnswer{{done(0, 5)}}, {}, {}},
      {"two selects",
       FakeAnswer{{columns({"a"}), rows({1, 2}), message("note"), columns({"b"}), rows({3}), done(3, 0)}},
       {"a"},
       {{1}, {2}}},
      {"rows before any columns", FakeAnswer{{rows({7}), columns({"a"}), rows({8}), done(2, 0)}}, {"a"}, {{7}, {8}}},
  };
  for (const CollectCase& test : cases) {
    auto engine = std::make_shared<FakeEngine>();
    engine->answer("q", test.answer);
    FakeSqlDriver driver(engine, SqlEngine::postgres);
    auto session = std::move(*driver.open_session());
    Result<RowsPage> page = collect_results(*session, "q");
    ASSERT_TRUE(page) << test.name;
    std::vector<std::string> names;
    for (const ColumnBrief& column : page->columns) names.push_back(column.name);
    EXPECT_EQ(names, test.columns) << test.name;
    EXPECT_EQ(page->rows, test.rows) << test.name;
    // No estimate appears even where Done carries a row count, as in "two selects" with its 3.
    EXPECT_EQ(page->total_estimate, std::nullopt) << test.name;
    EXPECT_EQ(page->query, "q") << test.name;
  }
}

TEST(CollectResults, AnswersTheRunsErrorNotThePartialRows) {
  auto engine = std::make_shared<FakeEngine>();
  // The error follows the columns and one row, so the run fails when there is already something to
  // return.
  engine->answer("q", FakeAnswer{{columns({"a"}), rows({1})}, AppError::query("division by zero")});
  FakeSqlDriver driver(engine, SqlEngine::postgres);
  auto session = std::move(*driver.open_session());
  Result<RowsPage> page = collect_results(*session, "q");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "division by zero");
}

}  // namespace
}  // namespace pelmar
