/*
 * Wakes waiters, stamps events with their ids and clears the assistant's shared state. Waiting
 * works by counting: a waiter remembers the current number and is done once notify_all has raised
 * it. reset_conversation removes turns, sessions and links under all three map locks and wakes the
 * waiters after releasing them; reset_window_sessions collects a window's keys and hands them to
 * it.
 */
#include "ai/mod/ai_state.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kRoomSessionMark = "#room:";

}  // namespace

void TurnEndedSignal::notify_all() {
  {
    const std::lock_guard lock(mutex_);
    // Raised under the lock, so a waiter cannot check the old number and then fall asleep past the
    // wake-up.
    ++generation_;
  }
  woken_.notify_all();
}

bool TurnEndedSignal::wait_for(std::chrono::milliseconds limit) {
  return wait_since(subscribe(), std::chrono::steady_clock::now() + limit);
}

std::uint64_t TurnEndedSignal::subscribe() {
  const std::lock_guard lock(mutex_);
  return generation_;
}

bool TurnEndedSignal::wait_since(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The changed number ends the wait, not the wake-up itself: with seen 4 and generation_ already
  // 5 it returns at once, and a spurious wake-up goes on waiting.
  return woken_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

TurnEmitter new_turn_emitter(std::string conversation_id, std::string turn_id, EmitFunction emit) {
  return TurnEmitter{std::move(conversation_id), std::move(turn_id),
                     std::make_shared<const EmitFunction>(std::move(emit))};
}

void emit_turn_event(const TurnEmitter& emitter, nlohmann::json event) {
  event["conversationId"] = emitter.conversation_id;
  event["turnId"] = emitter.turn_id;
  if (emitter.emit && *emitter.emit) (*emitter.emit)(event);
}

Result<std::string> AiState::tool_server_url(const std::function<Result<std::string>()>& start) {
  const std::lock_guard lock(url_mutex_);
  if (url_) return *url_;
  auto started = start();
  if (!started) return started;
  url_ = *started;
  return started;
}

void reset_conversation(AiState& ai, const std::vector<std::string>& ids) {
  {
    const std::lock_guard running(ai.running.mutex);
    const std::lock_guard sessions(ai.sessions.mutex);
    const std::lock_guard tool_links(ai.tool_links.mutex);
    for (const std::string& id : ids) {
      // abort runs with the three map locks held, so it must not take any of them itself.
      if (auto turn = ai.running.map.extract(id); turn && turn.mapped().abort) turn.mapped().abort();
      const std::string room_prefix = id + std::string(kRoomSessionMark);
      for (auto entry = ai.sessions.map.begin(); entry != ai.sessions.map.end();) {
        if (entry->first != id && !entry->first.starts_with(room_prefix)) {
          ++entry;
          continue;
        }
        // Keeps the session alive past the erase, because its mutex is locked next.
        const std::shared_ptr<CliSession> session = std::move(entry->second);
        entry = ai.sessions.map.erase(entry);
        const std::lock_guard session_lock(session->mutex);
        ai.tool_links.map.erase(session->token);
      }
    }
  }
  ai.turn_ended.notify_all();
}

void reset_window_sessions(AiState& ai, std::string_view owner) {
  const std::string prefix = std::string(owner) + ":";
  std::vector<std::string> keys;
  {
    const std::lock_guard sessions(ai.sessions.mutex);
    for (const auto& [key, session] : ai.sessions.map) {
      const std::lock_guard session_lock(session->mutex);
      if (session->connection_key.starts_with(prefix)) keys.push_back(key);
    }
  }
  // Called after the sessions lock is released, since it locks that mutex again.
  reset_conversation(ai, keys);
}

}  // namespace pelmar
