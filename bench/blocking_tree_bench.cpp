// Builds the assistant's blocking tree over many synthetic sessions: a long
// chain (each session waiting on the one before), a cycle of waiters, a few
// wide fans and many unrelated sessions. The walk keeps its own stack, so
// the chain's length never deepens the call stack; reports the time (target
// under 200 ms for the defaults) and peak memory.
//
// Usage: blocking_tree_bench [SESSIONS] [CHAIN] (defaults 100,000 and 10,000).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/tools/server_tools.hpp"
#include "bench_support.hpp"
#include "records/server_info.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t chain = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  constexpr std::size_t kCycle = 50;
  constexpr std::size_t kFan = 1000;
  std::vector<pelmar::SessionActivity> sessions;
  sessions.reserve(total);
  for (std::size_t at = 0; at < total; ++at) {
    pelmar::SessionActivity session;
    session.id = std::to_string(at + 1);
    session.user = "app";
    session.state = "active";
    session.duration_secs = static_cast<std::int64_t>(at % 500);
    if (at > 0 && at < chain) {
      session.blocked_by = {std::to_string(at)};  // the one before
      session.wait = "Lock: transactionid";
    } else if (at >= chain && at < chain + kCycle) {
      // Each waits on the next, the last on the first.
      session.blocked_by = {std::to_string(at + 1 == chain + kCycle ? chain + 1 : at + 2)};
    } else if (at >= chain + kCycle && at < chain + kCycle + 10 * kFan) {
      // Ten fans, each waiting on one unrelated session past the fans.
      session.blocked_by = {std::to_string(chain + kCycle + 10 * kFan + 1 + (at - chain - kCycle) / kFan)};
    }
    sessions.push_back(std::move(session));
  }
  const auto started = Clock::now();
  const std::string tree = pelmar::blocking_tree_text(sessions);
  const auto elapsed = Clock::now() - started;
  report("blocking tree", total, elapsed, peak_rss_mib());
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::printf("%zu lines, %.1f ms (%s 200 ms)\n", static_cast<std::size_t>(std::count(tree.begin(), tree.end(), '\n')),
              ms, ms < 200 ? "under" : "OVER");
  return 0;
}
