/*
 * Turns a request body into one reply: read it, check its code under the gate, then run the
 * handler outside the gate. The gate joins the guard's separate calls into one step across
 * connections, while mutex_ protects the guard's data within a call.
 */
#include "rooms/wire/room_dispatch.hpp"

namespace pelmar {
namespace {

RoomReply refusal(std::string_view text) { return {400, nlohmann::json{{"error", std::string(text)}}}; }

}  // namespace

AttemptGuard::AttemptGuard(Clock clock) : clock_(std::move(clock)) {}

// Needs mutex_ held. Failures are popped from the front while 60 s old or more; if ten are left,
// the lock is set and the count starts again from nothing.
bool AttemptGuard::drop_old_and_lock(std::chrono::steady_clock::time_point now) {
  while (!failures_.empty()) {
    const auto age = now > failures_.front() ? now - failures_.front() : std::chrono::steady_clock::duration::zero();
    if (age >= kWindow) {
      failures_.pop_front();
      continue;
    }
    if (failures_.size() < kThreshold) return false;
    locked_until_ = now + kLock;
    failures_.clear();
    return true;
  }
  return false;
}

bool AttemptGuard::attempt_allowed() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  if (locked_until_ && now < *locked_until_) return false;
  return !drop_old_and_lock(now);
}

void AttemptGuard::record_failed_attempt() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  failures_.push_back(now);
}

void AttemptGuard::withdraw_attempt() {
  const std::lock_guard lock(mutex_);
  if (!failures_.empty()) failures_.pop_back();
}

void AttemptGuard::prune_attempts() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  drop_old_and_lock(now);
}

RoomReply dispatch_room_request(std::string_view body, AttemptGuard& guard, const RoomHandlers& handlers,
                                std::stop_token stop) {
  auto request = read_room_request(body);
  if (!request) return refusal(kMalformedRoomRequest);
  const std::string code = std::visit([](const auto& op) { return op.code; }, *request);
  {
    const std::lock_guard gate(guard.gate());
    if (!guard.attempt_allowed()) return refusal(kTooManyRoomAttempts);
    // Counted before the lookup and taken back on a hit. The gate keeps another connection's
    // failure from becoming the last entry, which withdraw_attempt pops.
    guard.record_failed_attempt();
    if (!handlers.room_is_open(code)) {
      // This sets the lock on the tenth miss itself.
      guard.prune_attempts();
      return refusal(kNoOpenRoom);
    }
    guard.withdraw_attempt();
  }
  // The operation may wait minutes for an answer: never under the gate.
  auto value = handlers.run_room_request(*request, std::move(stop));
  if (!value) return refusal(value.error());
  return {200, std::move(*value)};
}

}  // namespace pelmar
