// The assistant's run_query on a large PostgreSQL table, called through the
// tool entry as a turn calls it (the read check, the verified read-only
// transaction, the 1,000-row cap and the model's text). Each round times one
// call and its peak memory, then asks the server how far it got: whether the
// statement is still running there, and how many of the table's rows its scan
// read (pg_stat_user_tables, which a backend flushes within seconds of going
// idle). The cap only helps if the server stops producing rows, so a scan that
// read the whole table is reported as such.
//
// Usage: assistant_query_bench [--shape narrow|wide] [--rows N] [--tls on|off] [--runs N]
//   tests/services/run_with_services.sh build-release/bench/assistant_query_bench --rows 10000000

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_call.hpp"
#include "bench_support.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/policy/policy_loading.hpp"
#include "pg_bench.hpp"
#include "records/query_records.hpp"

using namespace pelmar;
using namespace pelmar::bench;

namespace {

// The first cell of the statement's first row as an integer; -1 when it failed or was null.
long long server_number(SqlDriver& driver, const std::string& sql) {
  auto session = driver.open_session();
  if (!session) return -1;
  auto page = collect_results(**session, sql);
  if (!page || page->rows.empty() || page->rows[0].empty()) return -1;
  const nlohmann::json& cell = page->rows[0][0];
  if (cell.is_number_integer()) return cell.get<long long>();
  if (cell.is_string()) return std::stoll(cell.get<std::string>());
  return -1;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string tuples_read_sql(const std::string& table) {
  return "SELECT seq_tup_read FROM pg_stat_user_tables WHERE relid = " + quoted(table) + "::regclass";
}

// The table's scanned-row count once it moved past `before`; -1 when it did not within 15 s.
long long tuples_read_after(SqlDriver& admin, const std::string& table, long long before) {
  const auto give_up = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    const long long now = server_number(admin, tuples_read_sql(table));
    if (now > before) return now - before;
    if (Clock::now() > give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bound_thread_arenas();  // as the program does
  const auto options = parse_pg_bench_options(argc, argv);
  if (!options) return 2;
  const PgServer server;
  const BenchTable table(server, options->tls, options->shape, options->rows);
  if (!table.created()) return 1;
  const std::string sql = table.select_sql();
  std::shared_ptr<SqlDriver> admin = connect_bench_driver(server, options->tls);
  std::shared_ptr<SqlDriver> driver = connect_bench_driver(server, options->tls);
  if (!admin || !driver) return 1;

  TaskRuntime runtime(2, 4);
  ToolContext context;
  context.connection.id = "bench";
  context.connection.name = "Bench";
  context.connection.engine = Engine::postgres;
  context.sql = driver;
  context.runtime = &runtime;
  context.policy_cache = std::make_shared<PolicyCache>();
  const nlohmann::json arguments{{"sql", sql}};
  const std::string still_running_sql =
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = " + quoted(sql);

  std::vector<double> call_ms;
  for (int round = 0; round < options->runs; ++round) {
    const long long read_before = server_number(*admin, tuples_read_sql(table.name()));
    reset_peak_rss();
    const auto start = Clock::now();
    const ToolCallResult result = call_assistant_tool(context, "run_query", arguments);
    const auto elapsed = Clock::now() - start;
    const double peak = peak_rss_mib();
    if (result.is_error) {
      std::fprintf(stderr, "run_query failed: %s\n", result.text.c_str());
      return 1;
    }
    const bool truncated = result.ui.value("truncated", false);
    const std::size_t panel_rows = result.ui.contains("rows") ? result.ui["rows"].size() : 0;
    const long long still_running = server_number(*admin, still_running_sql);
    const long long scanned = read_before < 0 ? -1 : tuples_read_after(*admin, table.name(), read_before);
    const std::string scanned_text = scanned < 0 ? "an unknown number of" : std::to_string(scanned);
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    call_ms.push_back(ms);
    std::printf(
        "run_query %-6s %10llu rows: %8.1f ms, panel %zu rows, truncated %s, peak RSS %6.1f MiB; on the server: "
        "%lld still running, scan read %s rows\n",
        options->shape == Shape::wide ? "wide" : "narrow", static_cast<unsigned long long>(options->rows), ms,
        panel_rows, truncated ? "yes" : "no", peak, still_running, scanned_text.c_str());
  }
  std::ranges::sort(call_ms);
  std::printf("median run_query call: %.1f ms over %d rounds\n", call_ms[call_ms.size() / 2], options->runs);
  return 0;
}
