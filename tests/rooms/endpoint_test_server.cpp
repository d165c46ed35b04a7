// A room endpoint with fake rooms for the tests that drive it from outside:
// prints {"address","token"} as one line, then reads commands from its
// input ("advance <seconds>" moves the attempt guard's clock on) and ends
// with its input. The only open room is PLM-ABC-DEF.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "rooms/wire/room_endpoint.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace {

using namespace pelmar;

std::atomic<std::int64_t> advanced_seconds{0};

Expected<nlohmann::json, std::string> fake_operation(const RoomRequest& request) {
  if (const auto* wait = std::get_if<RoomWaitRequest>(&request)) {
    std::this_thread::sleep_for(std::chrono::seconds(std::min<std::uint64_t>(wait->timeout_s.value_or(0), 5)));
    return nlohmann::json{{"messages", nlohmann::json::array()}};
  }
  if (std::holds_alternative<RoomJoinRequest>(request)) return nlohmann::json{{"member", "m1"}};
  if (std::holds_alternative<RoomSayRequest>(request)) return nlohmann::json{{"seq", 1}};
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
