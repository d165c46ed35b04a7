// The assistant's map tools on a 2,000-table map with 10,000 links served
// from the map cache: map_search and map_neighbors at depth 2 through the
// tool entry, agent view included (median and worst of 20; the bar is 20 ms
// each), with the load averages before and after. The MCP datamap tool
// rebuilds the map per call: bench/mcp_datamap_bench.mjs measures it.
//
//   build/bench/map_tools_bench
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_call.hpp"
#include "bench_support.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "large_map.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

constexpr int kRuns = 20;

void report(const char* what, std::vector<Clock::duration> samples) {
  const double median = median_of<std::milli>(samples);
  const double worst = std::chrono::duration<double, std::milli>(*std::ranges::max_element(samples)).count();
  std::printf("%s: median %.2f ms, worst %.2f ms (bar 20 ms)\n", what, median, worst);
}

}  // namespace

int main() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "pelmar_map_tools_bench";
  std::filesystem::create_directories(folder);
  TaskRuntime runtime{2, 2};
  MapCache cache;
  const MapStore store = new_map_store(folder / "maps");
  ToolContext context;
  context.connection.id = "bench";
  context.connection.engine = Engine::postgres;
  context.connection.assistant.redact = {};
  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = (folder / "empty.db").string();
  std::ofstream(params.database).flush();  // an empty file is an empty database
  auto driver = connect_sqlite(params);
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().message.c_str());
    return 1;
  }
  context.sql = std::shared_ptr<SqlDriver>(std::move(*driver));
  context.runtime = &runtime;
  context.policy_cache = std::make_shared<PolicyCache>();
  auto services = std::make_shared<ChatMapServices>();
  services->cache = &cache;
  services->store = &store;
  services->cache_key = "bench:bench";
  context.map_services = services;
  const MapCacheStamp stamp = map_cache_stamp(cache, "bench:bench", config_fingerprint(context.connection));
  if (auto stored = store_cached_map(cache, stamp, large_map({EvidenceKind::declared_fk})); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().message.c_str());
    return 1;
  }

  std::printf("load before: %s\n", load_averages().c_str());
  std::vector<Clock::duration> search;
  std::vector<Clock::duration> neighbors;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    const ToolCallResult found = call_assistant_tool(context, "map_search", {{"query", "t19"}});
    search.push_back(Clock::now() - start);
    start = Clock::now();
    const ToolCallResult around = call_assistant_tool(context, "map_neighbors", {{"id", map_table(19)}, {"depth", 2}});
    neighbors.push_back(Clock::now() - start);
    if (found.is_error || around.is_error) {
      std::fprintf(stderr, "%s\n%s\n", found.text.c_str(), around.text.c_str());
      return 1;
    }
  }
  std::printf("%d tables, %d links from the cache\n", kMapTables, kMapLinks);
  report("map_search", search);
  report("map_neighbors depth 2", neighbors);
  std::printf("load after: %s\n", load_averages().c_str());
  std::filesystem::remove_all(folder);
}
