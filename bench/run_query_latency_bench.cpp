// The latency of a small statement through run_query as the window calls it,
// on one warm PostgreSQL connection: the direct path that
// bench/mcp_query_bench.mjs compares the MCP `query` tool with. Prints the
// p50 and p99 in milliseconds on its last line.
//
// Usage: run_query_latency_bench [CALLS] [SQL]: CALLS timed runs (default
// 1000) after 50 untimed ones. The server comes from PELMAR_PG_HOST,
// PELMAR_PG_PORT, PELMAR_PG_USER and PELMAR_PG_PASSWORD.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "drivers/postgres/pg_connect.hpp"
#include "pg_bench.hpp"
#include "query_harness.hpp"

int main(int argc, char** argv) {
  using namespace pelmar;
  bound_thread_arenas();
  const int calls = argc > 1 ? std::stoi(argv[1]) : 1000;
  const std::string sql = argc > 2 ? argv[2] : "SELECT 1";
  const bench::PgServer server;
  auto driver = connect_postgres(bench::pg_connect_params(server, false));
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return 1;
  }
  bench::QueryHarness harness(Engine::postgres, "bench", LiveConnection(std::move(*driver)));
  if (!harness.ready()) return 1;
  std::vector<double> millis;
  for (int call = 0; call < calls + 50; ++call) {
    harness.shell().reset();
    const auto start = bench::Clock::now();
    if (!harness.run_query("latency", sql) || !harness.shell().wait_for_end()) return 1;
    const std::chrono::duration<double, std::milli> elapsed = bench::Clock::now() - start;
    if (call >= 50) millis.push_back(elapsed.count());
  }
  std::ranges::sort(millis);
  const auto at = [&](double share) { return millis[static_cast<std::size_t>(share * (millis.size() - 1))]; };
  std::printf("run_query %s, %d calls warm: p50 %.3f ms p99 %.3f ms\n", sql.c_str(), calls, at(0.5), at(0.99));
  return 0;
}
