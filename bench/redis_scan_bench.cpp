// Lists and reads the keys of a Redis database as the key browser does, beside
// redis-cli. Each round connects anew on both sides (handshake included):
// Pelmar's SCAN of the prefix, pages of the key browser's size, against
// `redis-cli --scan --pattern` (the headline: both list every key); then
// Pelmar's value read of every key (get_value, as opening a key does) against
// redis-cli reading the same keys with pipelined GETs (`--pipe`).
//
// Usage: redis_scan_bench [KEYS] [RUNS] (200,000 keys, 1 round by default);
// the last two lines, `pelmar ...` and `redis-cli ...`, are the scan medians in
// keys per second (printed as rows/s). The server comes from PELMAR_REDIS_HOST,
// PELMAR_REDIS_PORT and PELMAR_REDIS_PASSWORD (source the test servers'
// env.sh); the keys live under a prefix of this process and are deleted at the
// end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "records/redis_values.hpp"
#include "resp/resp.hpp"

namespace {

using pelmar::bench::ClientRun;
using pelmar::bench::Clock;

constexpr std::uint32_t kScanPage = 200;  // the key browser's SCAN COUNT

struct RedisServer {
  std::string host = pelmar::bench::env_or("PELMAR_REDIS_HOST", "127.0.0.1");
  std::string port = pelmar::bench::env_required("PELMAR_REDIS_PORT");
  std::string password = pelmar::bench::env_or("PELMAR_REDIS_PASSWORD", "");
};

pelmar::ConnectParams redis_params(const RedisServer& server) {
  pelmar::ConnectParams params;
  params.engine = pelmar::Engine::redis;
  params.host = server.host;
  params.port = static_cast<std::uint16_t>(std::stoi(server.port));
  params.password = server.password;
  return params;
}

ClientRun redis_cli(const RedisServer& server, std::vector<std::string> arguments, const std::string& input = "") {
  std::vector<std::string> words{"redis-cli", "--no-auth-warning", "-h", server.host, "-p", server.port};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return pelmar::bench::run_client(words, {"REDISCLI_AUTH=" + server.password}, input);
}

// Every key of the prefix through the driver's SCAN, timed from the connection on; the keys in `keys`.
ClientRun pelmar_scan(const RedisServer& server, const std::string& pattern, std::vector<std::string>& keys) {
  pelmar::bench::reset_peak_rss();
  keys.clear();
  const auto start = Clock::now();
  auto driver = pelmar::connect_redis(redis_params(server));
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return {};
  }
  std::uint64_t cursor = 0;
  do {
    auto page = (*driver)->scan_keys(pattern, cursor, kScanPage);
    if (!page) {
      std::fprintf(stderr, "scan failed: %s\n", page.error().message.c_str());
      return {};
    }
    keys.insert(keys.end(), std::make_move_iterator(page->keys.begin()), std::make_move_iterator(page->keys.end()));
    cursor = page->cursor;
  } while (cursor != 0);
  return {true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
}

// The value of every key through the driver, one after another as the window opens them.
ClientRun pelmar_read(const RedisServer& server, const std::vector<std::string>& keys) {
  pelmar::bench::reset_peak_rss();
  const auto start = Clock::now();
  auto driver = pelmar::connect_redis(redis_params(server));
  if (!driver) return {};
  for (const std::string& key : keys) {
    if (!(*driver)->get_value(key)) {
      std::fprintf(stderr, "reading %s failed\n", key.c_str());
      return {};
    }
  }
  return {true, Clock::now() - start, pelmar::bench::peak_rss_mib()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t key_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const RedisServer server;
  const std::string prefix = "pelmar-bench:" + std::to_string(::getpid()) + ":";
  const std::string pattern = prefix + "*";
  const std::filesystem::path gets =
      std::filesystem::temp_directory_path() / ("pelmar_bench_gets_" + std::to_string(::getpid()));

  // The keys, made on the server in one script call: short string values, as a cache holds.
  if (!redis_cli(server,
                 {"EVAL", "for i = 1, tonumber(ARGV[1]) do redis.call('SET', KEYS[1] .. i, 'value of key ' .. i) end",
                  "1", prefix, std::to_string(key_count)})
           .ok) {
    return 1;
  }
  {
    std::ofstream out(gets, std::ios::binary);
    for (std::uint64_t i = 1; i <= key_count; ++i) out << pelmar::encode_command({"GET", prefix + std::to_string(i)});
  }

  std::vector<ClientRun> scans, cli_scans, reads, cli_reads;
  std::vector<std::string> keys;
  bool ok = true;
  for (int round = 0; ok && round < runs; ++round) {
    scans.push_back(pelmar_scan(server, pattern, keys));
    ok = scans.back().ok && keys.size() == key_count;
    if (!ok) break;
    pelmar::bench::report("pelmar SCAN, COUNT 200", keys.size(), scans.back().elapsed, scans.back().peak_mib);
    // redis-cli 7.0 has no --count: it scans with the server's default COUNT.
    cli_scans.push_back(redis_cli(server, {"--scan", "--pattern", pattern}));
    pelmar::bench::report("redis-cli --scan", key_count, cli_scans.back().elapsed, cli_scans.back().peak_mib);
    reads.push_back(pelmar_read(server, keys));
    cli_reads.push_back(redis_cli(server, {"--pipe"}, gets.string()));
    ok = reads.back().ok && cli_scans.back().ok && cli_reads.back().ok;
    if (!ok) break;
    pelmar::bench::report("pelmar get_value of every key", key_count, reads.back().elapsed, reads.back().peak_mib);
    pelmar::bench::report("redis-cli --pipe, GET of every key", key_count, cli_reads.back().elapsed,
                          cli_reads.back().peak_mib);
  }

  // The keys go in batches of UNLINK, by the same script route.
  redis_cli(server, {"EVAL",
                     "local c = '0' repeat local r = redis.call('SCAN', c, 'MATCH', ARGV[1], 'COUNT', 1000) c = r[1] "
                     "if #r[2] > 0 then redis.call('UNLINK', unpack(r[2])) end until c == '0'",
                     "0", pattern});
  std::filesystem::remove(gets);
  if (!ok) return 1;
  const ClientRun read = pelmar::bench::median_run(reads);
  const ClientRun cli_read = pelmar::bench::median_run(cli_reads);
  std::printf("value reads: pelmar %.0f keys/s, redis-cli --pipe %.0f keys/s, ratio %.2f\n",
              pelmar::bench::rows_per_second(key_count, read.elapsed),
              pelmar::bench::rows_per_second(key_count, cli_read.elapsed),
              pelmar::bench::rows_per_second(key_count, read.elapsed) /
                  pelmar::bench::rows_per_second(key_count, cli_read.elapsed));
  pelmar::bench::report_every_row(key_count, scans, {}, "redis-cli", cli_scans);
  return 0;
}
