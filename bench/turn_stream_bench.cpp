// How fast an agent's streamed text reaches the panel: the fake agent program
// prints 100,000 text deltas, each stamped with the monotonic clock when it
// was written; the turn's emitter takes the clock again when the event
// arrives. Prints the latency percentiles and the resident memory before and
// after (flat when lines are read and translated one at a time), once for a
// burst (the agent writes as fast as it can, so the latency is the queue in
// the pipe) and once paced at 20,000 deltas a second, far above any model's
// rate (the latency is then the cost of one line).
//
//   turn_stream_bench <fake_agent program> [deltas]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/cli/cli_probe.hpp"
#include "ai/mod/cli_turn.hpp"
#include "bench_support.hpp"

namespace {

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: turn_stream_bench <fake_agent program> [deltas]\n");
    return 2;
  }
  const std::size_t deltas = argc > 2 ? std::stoul(argv[2]) : 100'000;
  const fs::path folder = fs::temp_directory_path() / ("pelmar-turn-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path program = folder / "claude";
  fs::copy_file(argv[1], program);
  ::setenv("PELMAR_FAKE_AGENT_SCENARIO", (folder / "scenario.json").c_str(), 1);
  for (const int gap_us : {0, 50}) {
    std::ofstream(folder / "scenario.json") << "{\"deltas\":" << deltas << ",\"deltaGapUs\":" << gap_us << "}";
    std::vector<long long> latencies;
    latencies.reserve(deltas);
    auto session = std::make_shared<CliSession>();
    session->session_id = "11111111-2222-4333-8444-555555555555";
    session->model = "sonnet";
    CliProbeCache probe;
    CliTurnInput input;
    input.cli_path = program;
    input.work_dir = folder / "assistant";
    input.session = session;
    input.tool_server_url = "http://127.0.0.1:9/mcp";
    input.token = "bench";
    input.effort = "medium";
    input.message = "go";
    input.stop = std::make_shared<TurnStop>();
    input.probe = &probe;
    input.emitter = new_turn_emitter("c", "t", [&](const nlohmann::json& event) {
      if (event["type"] != "text_delta") return;
      latencies.push_back(monotonic_ns() - std::stoll(event["text"].get<std::string>()));
    });
    probe.probe(program);  // the probe's runs are not part of the stream
    const double before = bench::resident_mib();
    const auto started = bench::Clock::now();
    const CliRunResult result = run_cli_turn(input);
    const auto elapsed = bench::Clock::now() - started;
    const double after = bench::resident_mib();
    if (!result.ok || latencies.size() != deltas) {
      std::fprintf(stderr, "run failed: %s (%zu deltas)\n", result.message.c_str(), latencies.size());
      fs::remove_all(folder);
      return 1;
    }
    std::ranges::sort(latencies);
    auto at = [&](double share) { return latencies[static_cast<std::size_t>(share * (latencies.size() - 1))] / 1e6; };
    std::printf("%s: %zu text deltas in %.0f ms; latency ms p50 %.3f p99 %.3f max %.3f; resident MiB %.1f -> %.1f\n",
                gap_us == 0 ? "burst" : "paced", deltas, std::chrono::duration<double, std::milli>(elapsed).count(),
                at(0.5), at(0.99), at(1.0), before, after);
  }
  fs::remove_all(folder);
  return 0;
}
