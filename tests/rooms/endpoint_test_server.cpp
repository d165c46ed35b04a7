// A room endpoint with fake rooms for the tests that drive it from outside:
// prints {"address","token"} as one line, then reads commands from its
// input ("advance <seconds>" moves the attempt guard's clock on) and ends
// with its input. The only open room is PLM-ABC-DEF. A question whose text
// is "slow" is answered 3 seconds after it was asked: a say that waits for
// it and whose agent goes away first leaves the answer unread, and the next
// wait delivers it, as a real room does.
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "rooms/wire/room_endpoint.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace {

using namespace pelmar;

std::atomic<std::int64_t> advanced_seconds{0};

constexpr auto kSlowAnswer = std::chrono::seconds(3);

std::mutex unread_mutex;
std::optional<std::chrono::steady_clock::time_point> slow_answer_at;  // guarded by unread_mutex

nlohmann::json slow_answer() {
  return nlohmann::json::array({{{"at", 1},
                                 {"from", "pelmar"},
                                 {"fromName", "Pelmar"},
                                 {"kind", "answer"},
                                 {"seq", 2},
                                 {"text", "the slow answer"},
                                 {"replyTo", 1}}});
}

// The slow answer once it is there, marked read; none before or after.
std::optional<nlohmann::json> take_slow_answer() {
  const std::lock_guard lock(unread_mutex);
  if (!slow_answer_at || std::chrono::steady_clock::now() < *slow_answer_at) return std::nullopt;
  slow_answer_at.reset();
  return slow_answer();
}

// Sleeps until `until` or until the asking agent went away; false for the latter.
bool sleep_unless_stopped(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stop.stop_requested();
}

Expected<nlohmann::json, std::string> fake_operation(const RoomRequest& request, std::stop_token stop) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto* wait = std::get_if<RoomWaitRequest>(&request)) {
    const auto until = now + std::chrono::seconds(std::min<std::uint64_t>(wait->timeout_s.value_or(0), 5));
    while (true) {
      if (stop.stop_requested()) break;
      if (auto answer = take_slow_answer()) return nlohmann::json{{"messages", std::move(*answer)}};
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nlohmann::json{{"messages", nlohmann::json::array()}};
  }
  if (std::holds_alternative<RoomJoinRequest>(request)) return nlohmann::json{{"member", "m1"}};
  if (const auto* say = std::get_if<RoomSayRequest>(&request)) {
    if (say->text != "slow" || say->reply_to) return nlohmann::json{{"seq", 1}};
    {
      const std::lock_guard lock(unread_mutex);
      slow_answer_at = now + kSlowAnswer;
    }
    const auto waited = now + std::chrono::seconds(say->wait_s.value_or(0));
    const auto unanswered = nlohmann::json{{"answered", false}, {"messages", nlohmann::json::array()}, {"seq", 1}};
    if (!sleep_unless_stopped(std::min(waited, now + kSlowAnswer), stop)) return unanswered;
    if (auto answer = take_slow_answer()) return nlohmann::json{{"answered", true}, {"messages", *answer}, {"seq", 1}};
    return unanswered;
  }
  return nlohmann::json();
}

}  // namespace

int main() {
  const std::string token = random_hex_token();
  RoomHandlers handlers{[](std::string_view code) { return code == "PLM-ABC-DEF"; }, &fake_operation};
  auto endpoint = RoomEndpoint::open(token, std::move(handlers), [] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(advanced_seconds.load());
  });
  if (!endpoint) {
    std::cerr << endpoint.error() << "\n";
    return 1;
  }
  (*endpoint)->serve();
  std::cout << nlohmann::json{{"address", (*endpoint)->address()}, {"token", token}}.dump() << std::endl;
  std::string command;
  while (std::cin >> command) {
    if (command != "advance") continue;
    std::int64_t seconds = 0;
    std::cin >> seconds;
    advanced_seconds += seconds;
    std::cout << "ok" << std::endl;
  }
  return 0;
}
