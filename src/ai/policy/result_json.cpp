/*
 * Runs SQL on a session and gathers the streamed events into one JSON answer, keeping a bounded
 * number of rows per result set. The read-only entry point wraps that collector in the read-only
 * runner and adds a cancel on the server for when the limit is passed. The plan estimate takes a
 * separate path: a background task explains the text while the caller waits for a bounded time.
 */
#include "ai/policy/result_json.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <variant>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "read_tx/read_only_runner.hpp"
#include "records/query_records.hpp"

namespace pelmar {

namespace {

using nlohmann::json;

json result_set(json columns, json rows, bool truncated) {
  return json{{"columns", std::move(columns)}, {"rows", std::move(rows)}, {"truncated", truncated}};
}

}  // namespace

nlohmann::json column_type_json(const std::vector<ColumnBrief>& columns) {
  json list = json::array();
  for (const ColumnBrief& column : columns) list.push_back(json{{"name", column.name}, {"type", column.data_type}});
  return list;
}

Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit,
                                           const std::function<void()>& on_truncated, PastLimit past_limit) {
  json sets = json::array();
  json columns = json::array();
  json rows = json::array();
  bool truncated = false;
  bool begun = false;
  json messages = json::array();
  // Empty means no count worth reporting, which is not the same as zero: a lone SELECT leaves
  // `affectedRows` out, while two updates of 2 and 3 rows add up to 5.
  std::optional<std::uint64_t> affected;
  // A set's end shows only when the next Columns event arrives or the run is over, so this is
  // called at both points. It leaves `columns` and `rows` moved from; the Columns branch assigns
  // them anew before more rows come in.
  const auto finish_open_set = [&] {
    if (begun) sets.push_back(result_set(std::move(columns), std::move(rows), truncated));
  };
  // Past the limit the sink refuses further sends, so the run stops fetching
  // and the memory stays bounded by the limit.
  ResultSender sink = make_result_sink([&](ResultEvent&& event) {
    if (auto* listed = std::get_if<ResultEvent::Columns>(&event.value)) {
      finish_open_set();
      columns = column_type_json(listed->columns);
      rows = json::array();
      truncated = false;
      begun = true;
    } else if (auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
      for (ResultRow& row : batch->rows) {
        // Tested before the push, so a set of exactly `row_limit` rows isn't marked truncated.
        // With a limit of 2, the third row sets the flag and is dropped.
        if (rows.size() >= row_limit) {
          truncated = true;
          break;
        }
        rows.push_back(std::move(row));
      }
      // Under `drain` the sink goes on accepting: later batches of this set break at their first
      // row, and the next Columns event clears the flag for a new set.
      if (truncated && past_limit == PastLimit::stop) {
        if (on_truncated) on_truncated();
        return false;
      }
    } else if (auto* message = std::get_if<ResultEvent::Message>(&event.value)) {
      messages.push_back(message->text);
    } else if (auto* done = std::get_if<ResultEvent::Done>(&event.value)) {
      // A zero after a result set says nothing; a change count always speaks.
      if (done->affected != 0 || !begun) affected = affected.value_or(0) + done->affected;
    }
    return true;
  });
  Result<void> ran = session.run(sql, std::move(sink));
  // The run sees the refused send as its consumer's cancel: the rows wanted arrived.
  if (!ran && !(truncated && past_limit == PastLimit::stop)) return fail(std::move(ran).error());
  finish_open_set();
  if (sets.size() == 1) {
    json& set = sets[0];
    json answer{{"columns", std::move(set["columns"])}, {"messages", std::move(messages)}};
    answer["truncated"] = set["truncated"];
    // Counts the rows kept, not all the statement would return, and must be read before the rows
    // are moved out below.
    answer["rowCount"] = set["rows"].size();
    if (set["truncated"].get<bool>()) {
      answer["hint"] = "only the first " + std::to_string(row_limit) +
                       " rows are shown; add a WHERE/LIMIT or raise `limit` (max 2000)";
    }
    answer["rows"] = std::move(set["rows"]);
    if (affected) answer["affectedRows"] = *affected;
    return answer;
  }
  json answer{{"messages", std::move(messages)}, {"resultSets", std::move(sets)}};
  if (affected) answer["affectedRows"] = *affected;
  return answer;
}

Result<nlohmann::json> read_only_result_json(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                             TimeLimit time_limit, std::string_view sql, std::uint64_t row_limit,
                                             std::stop_token stop) {
  return run_read_only(runtime, driver, engine, time_limit, std::move(stop), [&](SqlSession& session) {
    // Read before the statement starts, because the callback fires while this session is still
    // running it. The cancel therefore goes through the driver, and its outcome is ignored: the
    // refused send ends the collecting anyway.
    const std::optional<std::string> backend_id = session.backend_id();
    return result_sets_to_json(session, sql, row_limit, [&] {
      if (backend_id) (void)driver.cancel_backend(*backend_id);
    });
  });
}

// Three outcomes: a page, the driver's error, or an empty optional when the time is up. On a
// timeout the explain isn't cancelled; the task's own shared pointers keep the driver and the
// promise alive until it finishes, and its late result is dropped.
Result<std::optional<RowsPage>> estimated_plan_within(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                                      std::string text, TimeLimit time_limit) {
  auto plan = std::make_shared<std::promise<Result<RowsPage>>>();
  std::future<Result<RowsPage>> planned = plan->get_future();
  runtime.spawn_blocking([driver, plan, text = std::move(text)] { plan->set_value(driver->explain(text)); });
  if (planned.wait_for(time_limit) != std::future_status::ready) return std::optional<RowsPage>();
  Result<RowsPage> page = planned.get();
  if (!page) return fail(std::move(page).error());
  return std::optional<RowsPage>(std::move(*page));
}

}  // namespace pelmar
