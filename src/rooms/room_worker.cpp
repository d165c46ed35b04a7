#include "rooms/room_worker.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "rooms/room_hub.hpp"
#include "rooms/room_rules.hpp"
#include "rooms/room_turns.hpp"

namespace pelmar {
namespace {

constexpr std::chrono::milliseconds kConnectionLooks{250};

// Whether the question should still be answered once the conversation is free.
bool still_wanted(AgentRoomHub& hub, const std::string& code, std::uint64_t seq) {
  if (!hub.live_room(code)) return false;
  const auto fresh = hub.room_by_code(code);
  return fresh && !fresh->paused && std::ranges::find(fresh->queue, seq) != fresh->queue.end();
}

enum class ConnectionWait { open, not_wanted, stopping, too_long };

// A question retried at start-up (or asked while the user is disconnected)
// waits for the room's connection, saying so once in the room, rather than
// being answered that nothing is connected; the answer's own failure is
// left to the turn when the wait passes its limit.
ConnectionWait wait_for_connection(AgentRoomHub& hub, const std::string& code, const AskQuestion& ask) {
  if (hub.host().connection_is_live(ask.room)) return ConnectionWait::open;
  (void)hub.update_room(code, [&](Room& room) {
    post_system_notice(
        room, fmt::format("Pelmar will answer #{} once its database connection is open again.", ask.question.seq),
        now_ms());
    return true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kFreeConversationLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kConnectionLooks);
    if (hub.stopping()) return ConnectionWait::stopping;
    if (!still_wanted(hub, code, ask.question.seq)) return ConnectionWait::not_wanted;
    const auto fresh = hub.room_by_code(code);
    if (fresh && hub.host().connection_is_live(*fresh)) return ConnectionWait::open;
  }
  return ConnectionWait::too_long;
}

void handle_question(AgentRoomHub& hub, const std::string& code, const AskQuestion& ask) {
  AnswerOutcome outcome{false, {}, ask.question.seq, ask.question.from_name};
  if (!hub.host().wait_until_idle(ask.room.conversation_id, kFreeConversationLimit)) {
    outcome.failed = true;
    outcome.text = "this session stayed busy for 30 minutes";
  } else {
    if (!still_wanted(hub, code, ask.question.seq)) return;
    const ConnectionWait connection = wait_for_connection(hub, code, ask);
    if (connection == ConnectionWait::not_wanted || connection == ConnectionWait::stopping) return;
    auto answer =
        hub.host().run_assistant_turn(hub, ask.room, ask.question, room_message_prompt(ask.room, ask.question));
    outcome.failed = !answer.has_value();
    outcome.text = answer ? std::move(*answer) : std::move(answer).error();
  }
  const auto posted = hub.post_assistant_answer(code, outcome);
  if (posted && !*posted) {
    // The answer wasn't kept (the save's failure is on standard error): the
    // question stays queued until the room changes again.
    hub.worker_waker(code)->wait(hub.stopping());
    return;
  }
  if (posted && **posted) {
    if (auto closed = hub.room_by_code(code)) hub.after_room_closed(*closed);
  }
}

}  // namespace

void run_room_turn(const std::string& code, AgentRoomHub& hub) {
  const auto waker = hub.worker_waker(code);
  while (!hub.stopping()) {
    NextQuestion next = hub.next_room_question(code);
    if (std::holds_alternative<StopWork>(next)) break;
    if (std::holds_alternative<IdleWork>(next)) {
      waker->wait(hub.stopping());
      continue;
    }
    handle_question(hub, code, std::get<AskQuestion>(next));
  }
  hub.worker_ended(code);
}

}  // namespace pelmar
