// Posts into a room of about 5,000 messages (each post saves the sealed room
// file under the rooms lock) while another thread posts into a small room;
// reports the p50 and p99 latency of each and the peak memory.
//
// Usage: room_post_bench [POSTS] (default 200). The key is kept in memory;
// the data directory is temporary.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/store/conversation_seal.hpp"
#include "bench_support.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_files.hpp"
#include "rooms/room_hub.hpp"
#include "rooms/room_rules.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;

namespace {

// Stands in for the program's host during the benchmark: it gives fixed answers, does no waiting
// and drops what it is told to emit, so the measured times hold no work by a host.
class QuietHost final : public pelmar::RoomHost {
 public:
  pelmar::RoomResult<std::string> run_assistant_turn(pelmar::AgentRoomHub&, const pelmar::Room&,
                                                     const pelmar::RoomMessage&, const std::string&) override {
    return std::string();
  }
  bool window_is_open(std::string_view) override { return true; }
  bool wait_until_idle(std::string_view, std::chrono::seconds) override { return true; }
  bool connection_is_live(const pelmar::Room&) override { return true; }
  void emit_to_owner(std::string_view, std::string_view, const nlohmann::json&) override {}
  void tell_windows(std::string_view, std::string) override {}
};

double percentile_ms(std::vector<Clock::duration> samples, double fraction) {
  std::ranges::sort(samples);
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::milli>(samples[index]).count();
}

std::vector<Clock::duration> timed_posts(pelmar::AgentRoomHub& hub, const std::string& code, std::size_t posts,
                                         const std::string& text) {
  std::vector<Clock::duration> samples;
  for (std::size_t post = 0; post < posts; ++post) {
    const auto start = Clock::now();
    auto posted = hub.post_user_message(code, "you", text);
    // The clock stops before the outcome is looked at, so printing a refusal is not timed. A
    // refused post still counts as a sample.
    samples.push_back(Clock::now() - start);
    std::string refusal;
    // The result has three layers, tested from the outside in because each may be dereferenced
    // only once the one around it holds: no room at all, then an error with a message, then an
    // error that is itself the text.
    if (!posted) {
      refusal = "no room";
    } else if (!*posted) {
      refusal = posted->error().message;
    } else if (!**posted) {
      refusal = (*posted)->error();
    }
    if (!refusal.empty()) std::fprintf(stderr, "post refused: %s\n", refusal.c_str());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t posts = argc > 1 ? std::stoul(argv[1]) : 200;
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/pelmar-room-bench-XXXXXX";
  const std::filesystem::path data_dir = ::mkdtemp(pattern);
  (void)pelmar::save_room_settings(data_dir, pelmar::RoomSettings{true});
  pelmar::ConnectionConfig profile;
  // Both create_room calls below name this id.
  profile.id = "bench";
  profile.name = "Bench";
  (void)pelmar::save_connections_file(data_dir / "connections.json", {profile});
  // Declared before the hub, so it is destroyed after it.
  pelmar::MemoryCredentialStore credentials;
  auto hub = pelmar::new_room_hub(
      data_dir, std::make_shared<pelmar::ConversationKeyCache>(credentials), std::make_shared<QuietHost>(),
      [] { return pelmar::generate_room_code(); }, nullptr);
  const pelmar::AiOptions options{"sonnet", "low", 100, false, std::nullopt, std::nullopt, false};
  auto big = hub->create_room("00000000-0000-4000-8000-000000000001", "bench", "main", options);
  auto small = hub->create_room("00000000-0000-4000-8000-000000000002", "bench", "main", options);
  if (!big || !small) return 1;
  const std::string text(200, 'm');
  // The large room starts short of the limit by the number of timed posts, so these fill it up to
  // the limit. With a limit of 5,000 and 200 posts it would run from 4,800 to 5,000.
  const std::size_t prefill = pelmar::kMaxRoomMessages - posts;
  (void)hub->update_room(big->code, [&](pelmar::Room& room) {
    // The filling goes through a single update_room call and is done before either timed loop
    // starts.
    for (std::size_t index = 0; index < prefill; ++index) {
      (void)pelmar::post_room_message(room, "you", pelmar::MsgKind::info, std::nullopt, text, pelmar::now_ms());
    }
    return true;
  });

  std::vector<Clock::duration> other;
  // Each thread fills its own vector; `other` may be read only after the join below.
  std::thread beside([&] { other = timed_posts(*hub, small->code, posts, text); });
  const std::vector<Clock::duration> large = timed_posts(*hub, big->code, posts, text);
  beside.join();

  std::printf("post into a room of %zu..%zu messages: p50 %.2f ms, p99 %.2f ms\n", prefill, prefill + posts,
              percentile_ms(large, 0.5), percentile_ms(large, 0.99));
  std::printf("post into another room meanwhile:      p50 %.2f ms, p99 %.2f ms\n", percentile_ms(other, 0.5),
              percentile_ms(other, 0.99));
  std::printf("sealed file of the large room: %llu bytes, peak RSS %.1f MiB\n",
              static_cast<unsigned long long>(
                  std::filesystem::file_size(pelmar::rooms_folder(data_dir) / (big->code + ".json"))),
              peak_rss_mib());
  // With an error code, a failed removal does not throw, and the run still ends with 0. The
  // removal comes after the file size above has been read.
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);
  return 0;
}
