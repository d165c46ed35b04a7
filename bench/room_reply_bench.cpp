// The room client against an in-process room endpoint with fake rooms.
// 1. A posted reply (say with reply_to) over a warm session: p50 and p99.
// 2. 32 agents, each with its own client and session, wait 8 times one after
//    another while a "message" wakes all waits at once: every wait is
//    answered, and the threads and resident memory after each round stay flat.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "rooms/client/room_client.hpp"
#include "rooms/wire/room_endpoint.hpp"
#include "rooms/wire/room_signatures.hpp"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using bench::Clock;

// Waits held until the bench posts a message (a new round).
struct Rooms {
  std::mutex mutex;
  std::condition_variable posted;
  std::uint64_t round = 0;  // guarded by mutex

  Expected<nlohmann::json, std::string> run(const RoomRequest& request) {
    if (!std::holds_alternative<RoomWaitRequest>(request)) return nlohmann::json{{"seq", 1}};
    std::unique_lock lock(mutex);
    const std::uint64_t seen = round;
    posted.wait_for(lock, 30s, [&] { return round != seen; });
    return nlohmann::json{{"messages", nlohmann::json::array({round})}};
  }
};

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace

int main() {
  Rooms rooms;
  const std::string token = random_hex_token();
  RoomHandlers handlers{[](std::string_view) { return true; },
                        [&rooms](const RoomRequest& request, std::stop_token) { return rooms.run(request); }};
  auto endpoint = RoomEndpoint::open(token, std::move(handlers), [] { return std::chrono::steady_clock::now(); });
  if (!endpoint) return 1;
  (*endpoint)->serve();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("room-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "agent-bridge.json")
      << nlohmann::json{{"url", "http://" + (*endpoint)->address()}, {"token", token}, {"pid", 1}}.dump();

  auto client_held = std::make_unique<RoomClient>(dir);
  RoomClient& client = *client_held;
  const RoomRequest reply = RoomSayRequest{"PLM-ABC-DEF", "m", "thanks, that answers it", 1, 0, "mcp:bench#1"};
  for (int i = 0; i < 200; ++i) (void)room_client_request(client, reply, "PLM-ABC-DEF", 0s);
  std::vector<Clock::duration> samples;
  for (int i = 0; i < 5000; ++i) {
    const auto start = Clock::now();
    if (!room_client_request(client, reply, "PLM-ABC-DEF", 0s)) return 1;
    samples.push_back(Clock::now() - start);
  }
  std::ranges::sort(samples);
  const auto at = [&](double q) {
    return std::chrono::duration<double, std::milli>(samples[static_cast<std::size_t>(q * (samples.size() - 1))])
        .count();
  };
  std::printf("posted reply over a warm session, %zu calls (%zu sessions opened): p50 %.3f ms p99 %.3f ms\n",
              samples.size(), client.sessions_opened(), at(0.5), at(0.99));

  client_held.reset();  // its session gives its agent slot back
  std::this_thread::sleep_for(200ms);

  constexpr int kAgents = 32;
  constexpr int kRounds = 8;
  std::vector<std::unique_ptr<RoomClient>> agents;
  for (int i = 0; i < kAgents; ++i) agents.push_back(std::make_unique<RoomClient>(dir));
  for (auto& agent : agents) {
    if (!room_client_request(*agent, reply, "PLM-ABC-DEF", 0s)) return 1;  // each opens its session
  }
  const RoomRequest wait = RoomWaitRequest{"PLM-ABC-DEF", "m", 120, "mcp:bench#1"};
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<int> answered{0};
    std::vector<std::thread> waits;
    for (auto& agent : agents) {
      waits.emplace_back([&, round] {
        auto value = room_client_request(*agent, wait, "PLM-ABC-DEF", 120s);
        if (value && (*value)["messages"][0] == round) ++answered;
      });
    }
    std::this_thread::sleep_for(200ms);  // every wait is held at the endpoint
    const int threads_waiting = thread_count();
    const auto posted = Clock::now();
    {
      std::lock_guard lock(rooms.mutex);
      ++rooms.round;
    }
    rooms.posted.notify_all();
    for (auto& thread : waits) thread.join();
    const double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
    std::printf(
        "round %d: %d/%d waits answered %.1f ms after the message; threads while waiting %d, after %d; "
        "resident %.1f MiB\n",
        round, answered.load(), kAgents, answer_ms, threads_waiting, thread_count(), bench::resident_mib());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
