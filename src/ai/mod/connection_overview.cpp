/*
 * Reads the server's facts and the user's definitions on the blocking pool and renders them into
 * the system prompt. Each read pairs a future, which says when the work has ended, with a shared
 * slot that is filled only on success, so a failed or late read is simply an empty value. Server
 * reads share one deadline; the definitions are started after them and waited for to the end.
 */
#include "ai/mod/connection_overview.hpp"

#include <future>
#include <vector>

#include "ai/prompt/context_definitions.hpp"
#include "ai/prompt/system_prompt.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;

// A value made on the blocking pool; read only after its future answered.
template <typename Value>
struct PendingRead {
  // Shared with the task, so one that ends after its caller gave up still writes to memory that
  // exists.
  std::shared_ptr<std::optional<Value>> value = std::make_shared<std::optional<Value>>();
  std::future<Result<void>> done;

  // The value when the work ended by the deadline and gave one.
  std::optional<Value> by(Clock::time_point deadline) {
    // The slot is touched only once the future is ready; before that the task may be writing to
    // it. With the deadline already past, this still takes a value that is ready.
    if (!done.valid() || done.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return *value;
  }
  std::optional<Value> when_done() {
    if (!done.valid()) return std::nullopt;
    done.wait();
    return *value;
  }
};

template <typename Value, typename Read>
PendingRead<Value> start_read(TaskRuntime& runtime, Read read) {
  PendingRead<Value> pending;
  pending.done = runtime.spawn_blocking([value = pending.value, read = std::move(read)] {
    auto answer = read();
    if (answer) *value = std::move(*answer);
  });
  return pending;
}

struct ServerFacts {
  std::optional<ServerVersion> version;
  std::optional<std::string> schema_summary;
};

ServerFacts sql_facts(TaskRuntime& runtime, const std::shared_ptr<LiveConnection>& live) {
  // One point in time for all three reads: if the version uses up the 3 seconds, the tables and
  // columns are taken only if they are ready by then, so the wait is about 3 seconds and not 9.
  const auto deadline = Clock::now() + kOverviewFactsLimit;
  auto version = start_read<ServerVersion>(runtime, [live] { return live->sql()->server_version(); });
  auto tables = start_read<std::vector<TableInfo>>(runtime, [live] { return live->sql()->list_tables(); });
  // A failed column listing still gives a summary of the tables.
  auto columns = start_read<std::vector<TableComments>>(runtime, [live]() -> Result<std::vector<TableComments>> {
    auto listed = live->sql()->schema_columns();
    return listed ? std::move(*listed) : std::vector<TableComments>{};
  });
  ServerFacts facts;
  facts.version = version.by(deadline);
  auto table_list = tables.by(deadline);
  auto column_lists = columns.by(deadline);
  // Columns that failed arrive as an empty list and pass; columns that are late have no value, and
  // the summary is dropped even if the tables came.
  if (table_list && column_lists) {
    facts.schema_summary = schema_summary_text(*table_list, *column_lists, kSchemaSummaryBytes);
  }
  return facts;
}

ServerFacts redis_facts(TaskRuntime& runtime, const std::shared_ptr<LiveConnection>& live) {
  const auto deadline = Clock::now() + kOverviewFactsLimit;
  auto version = start_read<ServerVersion>(runtime, [live] { return live->redis()->server_version(); });
  return ServerFacts{version.by(deadline), std::nullopt};
}

}  // namespace

ConnectionOverview connection_overview(TaskRuntime& runtime, const std::string& today_line,
                                       const std::optional<std::string>& chat_database, const ConnectionConfig& config,
                                       const std::shared_ptr<LiveConnection>& live) {
  // Stays empty without a live connection; the prompt is then built from the configuration and
  // definitions alone.
  ServerFacts facts;
  if (live && live->sql() != nullptr) facts = sql_facts(runtime, live);
  if (live && live->redis() != nullptr) facts = redis_facts(runtime, live);

  // A failure of the blocking task itself counts as no definitions.
  auto definitions = start_read<std::optional<std::string>>(
      runtime, [profile = config.assistant]() -> Result<std::optional<std::string>> {
        return load_context_definitions(profile);
      });
  PromptInputs inputs;
  inputs.today_line = today_line;
  inputs.features = render_shortcuts(feature_table(), true);
  inputs.chat_database = chat_database;
  inputs.server_version = facts.version;
  inputs.schema_summary = std::move(facts.schema_summary);
  // The slot is an optional of an optional: the outer one is empty when the read failed, the inner
  // one when there are no definitions. Both become nullopt here.
  inputs.definitions = definitions.when_done().value_or(std::nullopt);
  // The prompt uses the copy of the version in `inputs`, so moving the original out is fine.
  return ConnectionOverview{system_prompt(config, inputs), std::move(facts.version)};
}

}  // namespace pelmar
