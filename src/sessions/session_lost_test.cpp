/*
 * Covers which errors count as a lost session and how the loss is announced to the windows. The
 * first test runs pairs of error kind and message through is_session_lost; the other two call
 * emit_session_lost, once through a shell that records its events and once through a shell whose
 * sending throws.
 */
#include "sessions/session_lost.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "dispatch/test_app.hpp"

namespace pelmar {
namespace {

TEST(SessionLost, DecidesFromKindAndMessage) {
  const struct {
    ErrorKind kind;
    std::string_view message;
    bool lost;
  } cases[] = {
      {ErrorKind::connectionFailed, "", true},
      {ErrorKind::connectionFailed, "syntax error at or near \"selec\"", true},
      {ErrorKind::queryError, "FATAL: TeRmInAtInG CoNnEcTiOn due to administrator command", true},
      {ErrorKind::queryError, "MySQL server has gone away", true},
      {ErrorKind::queryError, "Lost connection to MySQL server during query", true},
      {ErrorKind::queryError, "Connection was killed", true},
      {ErrorKind::internal, "server has gone away", true},
      {ErrorKind::timeout, "server has gone away", true},
      {ErrorKind::queryError, "syntax error at or near \"selec\"", false},
      {ErrorKind::timeout, "canceling statement due to statement timeout", false},
      {ErrorKind::queryError, "terminating", false},
      {ErrorKind::queryError, "terminating  connection", false},
      // Only ASCII letters are folded: a dotted capital I stays as it is.
      {ErrorKind::queryError, "TERM\xC4\xB0NATING CONNECTION", false},
  };
  // The kind connectionFailed is lost whatever the message says, even when it is empty. For the
  // other kinds here the text decides: a timeout with "server has gone away" is lost, a statement
  // timeout is not. The two spaces in "terminating  connection" are enough to miss the phrase.
  for (const auto& probe : cases) {
    AppError error{probe.kind, std::string(probe.message), {}, {}};
    EXPECT_EQ(is_session_lost(error), probe.lost) << error_kind_name(probe.kind) << ": " << probe.message;
  }
}

TEST(SessionLost, EventGoesToEveryWindowWithExactlyTheTwoIds) {
  TestApp app;
  emit_session_lost(app.app(), "c1", "t3");
  const auto events = app.shell().events();
  // Stops the test when the count is wrong, since events[0] below would read past an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].label) << "sent to every window";
  EXPECT_EQ(events[0].name, "query:session_lost");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"connectionId", "c1"}, {"tabId", "t3"}}));
  // Compares the serialized text as well; nlohmann::json sorts object keys, so connectionId comes
  // first.
  EXPECT_EQ(events[0].payload.dump(), R"({"connectionId":"c1","tabId":"t3"})");
}

// Follows the shell interface through RecordingShell; only sending fails.
class FailingShell : public RecordingShell {
 public:
  void emit_all(std::string_view, const nlohmann::json&) override { throw std::runtime_error("gone"); }
};

TEST(SessionLost, FailureToSendIsIgnored) {
  FailingShell shell;
  StateRegistry states;
  TaskRuntime runtime(1);
  AppHandle app(shell, states, runtime);
  EXPECT_NO_THROW(emit_session_lost(app, "c1", "t3"));
}

}  // namespace
}  // namespace pelmar
