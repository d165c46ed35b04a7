// Builds a new session's system prompt for a catalog of 20,000 tables and the
// attached context of eight result attachments of 1,000,000 rows each, and
// reports the median times: the prompt's cost is bound by its 6,000-byte
// summary and the context's by the rows shown, not the rows attached (the
// 1,000-row run beside it should take about as long).
//
// Usage: turn_prompt_bench [ROUNDS] (default 9). Needs no server.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/context/turn_context.hpp"
#include "ai/prompt/system_prompt.hpp"
#include "bench_support.hpp"
#include "records/attachment.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

namespace {

template <typename Work>
Clock::duration median_of(int rounds, Work work) {
  std::vector<Clock::duration> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    work();
    times.push_back(Clock::now() - start);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

std::vector<pelmar::Attachment> results_of(std::size_t rows_each) {
  using Json = nlohmann::json;
  pelmar::Attachment::Result result;
  result.sql = "select id, name, ssn from customers";
  result.columns = {Json("id"), Json("name"), Json("ssn")};
  result.rows.reserve(rows_each);
  // Past the first thousand the rows are empty, which keeps eight million of
  // them at about 200 MB; no row past the row limit is ever read.
  for (std::size_t index = 0; index < rows_each; ++index) {
    if (index < 1000) {
      result.rows.push_back({Json(index), Json("customer " + std::to_string(index)), Json("123-45-6789")});
    } else {
      result.rows.emplace_back();
    }
  }
  result.row_count = rows_each;
  return std::vector<pelmar::Attachment>(8, pelmar::Attachment{result});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

  std::vector<pelmar::TableInfo> tables;
  std::vector<pelmar::TableComments> columns;
  for (int index = 0; index < 20000; ++index) {
    const std::string schema = "schema_" + std::to_string(index % 40);
    const std::string name = "table_" + std::to_string(index);
    tables.push_back({schema, name, pelmar::TableKind::table});
    columns.push_back({schema, name, {"id", "created_at", "updated_at", "owner_id", "status", "amount"}});
  }
  pelmar::ConnectionConfig config;
  config.name = "Warehouse";
  config.engine = pelmar::Engine::postgres;
  config.database = "warehouse";
  pelmar::PromptInputs inputs;
  inputs.today_line = "Thursday 2026-12-17, UTC+01:00";
  inputs.features = pelmar::render_shortcuts(pelmar::feature_table(), true);
  inputs.server_version = pelmar::ServerVersion{"PostgreSQL", "16.2", "PostgreSQL 16.2"};
  inputs.definitions = std::string(16000, 'd');
  std::size_t prompt_bytes = 0;
  const auto prompt_time = median_of(rounds, [&] {
    inputs.schema_summary = pelmar::schema_summary_text(tables, columns, 6000);
    prompt_bytes = pelmar::system_prompt(config, inputs).size();
  });
  report("system prompt, 20,000 tables", tables.size(), prompt_time, peak_rss_mib());
  std::printf("  prompt %zu bytes, median %.2f ms\n", prompt_bytes,
              std::chrono::duration<double, std::milli>(prompt_time).count());

  pelmar::TurnContextInputs context;
  context.policy.redact = {"*ssn*"};
  context.verdicts["select id, name, ssn from customers"] = pelmar::StatementVerdict::passes;
  context.engine = pelmar::Engine::postgres;
  for (const std::size_t rows_each : {std::size_t{1000}, std::size_t{1000000}}) {
    const auto attachments = results_of(rows_each);
    std::size_t context_bytes = 0;
    const auto context_time =
        median_of(rounds, [&] { context_bytes = pelmar::clip_attached_context(attachments, 50, context).size(); });
    const std::string label = "attached context, 8 x " + std::to_string(rows_each) + " rows";
    report(label.c_str(), 8 * rows_each, context_time, peak_rss_mib());
    std::printf("  context %zu bytes, median %.2f ms\n", context_bytes,
                std::chrono::duration<double, std::milli>(context_time).count());
  }
  return 0;
}
