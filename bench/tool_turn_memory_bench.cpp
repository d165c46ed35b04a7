// The back end's memory around one turn of many tool calls: the fake agent
// program makes `calls` run_query calls (each answering 100 rows of a SQLite
// table) through the real tool server, and the tool results go to an
// emitter that drops them, as the window's bridge does once it has posted
// them. Prints the resident memory before the turn, after it, and after the
// allocator was asked to give free memory back (malloc_trim), for two turns
// in a row: a turn that kept something would grow the second figure.
//
//   tool_turn_memory_bench <fake_agent program> [calls]
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/bridge/tool_server.hpp"
#include "ai/cli/cli_probe.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/mod/cli_turn.hpp"
#include "ai/tools/tool_call.hpp"
#include "bench_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "gate/policy/policy_loading.hpp"

int main(int argc, char** argv) {
  using namespace pelmar;
  namespace fs = std::filesystem;
  using nlohmann::json;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tool_turn_memory_bench <fake_agent program> [calls]\n");
    return 2;
  }
  const std::size_t calls = argc > 2 ? std::stoul(argv[2]) : 1000;
  const fs::path folder = fs::temp_directory_path() / ("pelmar-tool-turn-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path program = folder / "claude";
  fs::copy_file(argv[1], program);

  ConnectParams params;
  params.engine = Engine::sqlite;
  params.database = (folder / "shop.db").string();
  std::ofstream(params.database).flush();  // an empty file is an empty database
  auto driver = connect_sqlite(params);
  if (!driver) {
    std::fprintf(stderr, "sqlite: %s\n", driver.error().message.c_str());
    return 1;
  }
  std::shared_ptr<SqlDriver> shop(std::move(*driver));
  (void)shop->execute(
      "CREATE TABLE orders AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "SELECT i AS id, 'customer number ' || i AS note, i * 1.5 AS total FROM n");

  TaskRuntime runtime{2, 2};
  auto ai = std::make_shared<AiState>();
  auto url = start_tool_server(ai);
  if (!url) {
    std::fprintf(stderr, "tool server: %s\n", url.error().message.c_str());
    return 1;
  }
  auto link = std::make_shared<ToolLink>();
  link->engine = Engine::sqlite;
  ai->tool_links.map.emplace("bench-token", link);

  json tool_calls = json::array();
  for (std::size_t i = 0; i < calls; ++i) {
    tool_calls.push_back(
        {{"id", "u" + std::to_string(i)},
         {"name", "run_query"},
         {"arguments", {{"sql", "SELECT * FROM orders LIMIT 100 OFFSET " + std::to_string(i % 900)}}}});
  }
  std::ofstream(folder / "scenario.json")
      << json{{"toolCalls", tool_calls}, {"lines", {{{"type", "result"}, {"subtype", "success"}}}}}.dump();
  ::setenv("PELMAR_FAKE_AGENT_SCENARIO", (folder / "scenario.json").c_str(), 1);

  CliProbeCache probe;
  probe.probe(program);
  for (int turn = 1; turn <= 2; ++turn) {
    auto session = std::make_shared<CliSession>();
    session->session_id = "11111111-2222-4333-8444-55555555555" + std::to_string(turn);
    session->model = "sonnet";
    std::size_t results = 0;
    CliTurnInput input;
    input.cli_path = program;
    input.work_dir = folder / "assistant";
    input.session = session;
    input.tool_server_url = *url;
    input.token = "bench-token";
    input.effort = "medium";
    input.message = "go";
    input.stop = std::make_shared<TurnStop>();
    input.probe = &probe;
    input.emitter = new_turn_emitter("c", "t", [&](const json& event) {
      if (event["type"] == "tool_result") ++results;
    });
    auto context = std::make_shared<ToolContext>();
    context->connection.id = "c1";
    context->connection.name = "Shop";
    context->connection.engine = Engine::sqlite;
    context->sql = shop;
    context->runtime = &runtime;
    context->policy_cache = std::make_shared<PolicyCache>();
    {
      const std::lock_guard lock(link->mutex);
      link->context = context;
      link->emitter = input.emitter;
    }
    ::malloc_trim(0);
    const double before = bench::resident_mib();
    const auto started = bench::Clock::now();
    const CliRunResult result = run_cli_turn(input);
    const auto elapsed = bench::Clock::now() - started;
    {
      const std::lock_guard lock(link->mutex);
      link->context.reset();
      link->emitter.reset();
    }
    context.reset();
    const double after = bench::resident_mib();
    ::malloc_trim(0);
    const double trimmed = bench::resident_mib();
    if (!result.ok || results != calls) {
      std::fprintf(stderr, "turn failed: %s (%zu tool results)\n", result.message.c_str(), results);
      fs::remove_all(folder);
      return 1;
    }
    std::printf("turn %d: %zu tool calls in %.0f ms; resident MiB before %.1f, after %.1f, after malloc_trim %.1f\n",
                turn, calls, std::chrono::duration<double, std::milli>(elapsed).count(), before, after, trimmed);
  }
  std::printf("peak resident MiB %.1f\n", bench::peak_rss_mib());
  fs::remove_all(folder);
  return 0;
}
