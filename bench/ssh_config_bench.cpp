// Reading ~/.ssh/config with 2,500 to 20,000 Host blocks and a wildcard
// block at the end: the median time of parse_ssh_config per size and per
// 1,000 hosts, which stays flat when the reading is linear.
//
//   build/bench/ssh_config_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_options.hpp"
#include "bench_support.hpp"
#include "ssh_config/ssh_config.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

std::string config_of(int hosts) {
  std::string text = "ServerAliveInterval 30\n";
  for (int host = 0; host < hosts; ++host) {
    text +=
        fmt::format("Host db{0} db{0}.alias\n  HostName db{0}.corp\n  User ops\n  Port {1}\n", host, 2200 + host % 100);
  }
  return text + "Host *.corp !db1.corp\n  ProxyJump bastion\nHost *\n  IdentityFile ~/.ssh/id_ed25519\n";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (!pelmar::bench::BenchOptions("[--runs N]").number("--runs", runs).read(argc, argv)) return 2;
  const ssh_config::Home home = std::filesystem::path("/home/bench");
  for (const int hosts : {2500, 5000, 10000, 20000}) {
    const std::string text = config_of(hosts);
    std::vector<double> samples;
    std::size_t listed = 0;
    for (int run = 0; run < runs; ++run) {
      const Clock::time_point start = Clock::now();
      listed = ssh_config::parse_ssh_config(text, home).hosts.size();
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(samples);
    const double median = samples[samples.size() / 2];
    std::printf("%6d hosts (%zu aliases, %.1f MiB): %8.1f ms, %6.2f ms per 1,000 aliases\n", hosts, listed,
                static_cast<double>(text.size()) / (1 << 20), median, median * 1000.0 / static_cast<double>(listed));
  }
  return 0;
}
