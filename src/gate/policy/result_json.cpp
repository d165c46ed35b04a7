/*
 * Folds the events a driver sends while a SQL text runs into one JSON answer, cutting each result
 * set at a row limit. The runs meet in collect_runs, which gives each text a sink of one shared
 * ResultCollector and asks for the answer when the last run ends or a set passes the limit. Reads
 * come down through read_result_json_on, which adds the cancel on the server, and
 * statements_to_json, which cuts a script; read_only_result_json puts a read-only transaction
 * around them. The estimated plan goes its own way: it runs as a blocking task that the caller
 * polls until a time limit or a stop.
 */
#include "gate/policy/result_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/script_split.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

namespace {

using nlohmann::json;

// ResultCollector::answer takes a lone set apart again by these key names, so a renamed key must
// change there too.
json result_set(json columns, json rows, bool truncated) {
  return json{{"columns", std::move(columns)}, {"rows", std::move(rows)}, {"truncated", truncated}};
}

}  // namespace

// Starts from an explicit array, so that no columns gives [] and not null.
nlohmann::json column_type_json(const std::vector<ColumnBrief>& columns) {
  json list = json::array();
  for (const ColumnBrief& column : columns) list.push_back(json{{"name", column.name}, {"type", column.data_type}});
  return list;
}

namespace {

// The events of one or more runs on a session, collected as one answer.
class ResultCollector {
 public:
  // Keeps a reference to `on_truncated`, not a copy: the callable must outlive the collector, as
  // it does in collect_runs, where the collector is a local.
  ResultCollector(std::uint64_t row_limit, const std::function<void()>& on_truncated, PastLimit past_limit)
      : row_limit_(row_limit), on_truncated_(on_truncated), past_limit_(past_limit) {}

  // Past the limit the sink refuses further sends, so the run stops fetching
  // and the memory stays bounded by the limit.
  ResultSender sink() {
    // The sink holds `this`, so the collector must neither move nor die while a run can still
    // send.
    return make_result_sink([this](ResultEvent&& event) { return take(std::move(event)); });
  }
  // The rows wanted arrived and nothing more is read.
  bool stopped() const { return truncated_ && past_limit_ == PastLimit::stop; }

  // Moves the collected parts out, so it can be asked once, after the last run. The set still open
  // is closed here because no later Columns event will do it.
  json answer() {
    finish_open_set();
    // One set is laid flat; an INSERT without a set gives an empty `resultSets`, and two SELECTs
    // give two entries there.
    if (sets_.size() == 1) {
      json& set = sets_[0];
      json answer{{"columns", std::move(set["columns"])}, {"messages", std::move(messages_)}};
      answer["truncated"] = set["truncated"];
      // Counted before the rows are moved out below. It is the number of rows kept: with a limit
      // of 100 and 250 rows on the server it says 100, and `truncated` tells that there were more.
      answer["rowCount"] = set["rows"].size();
      if (set["truncated"].get<bool>()) {
        answer["hint"] = "only the first " + std::to_string(row_limit_) +
                         " rows are shown; add a WHERE/LIMIT or raise `limit` (max 2000)";
      }
      answer["rows"] = std::move(set["rows"]);
      if (affected_) answer["affectedRows"] = *affected_;
      return answer;
    }
    json answer{{"messages", std::move(messages_)}, {"resultSets", std::move(sets_)}};
    if (affected_) answer["affectedRows"] = *affected_;
    return answer;
  }

 private:
  // `begun_` keeps a run without columns from adding an empty set, while a set that had columns
  // and no rows is still listed. The moved-from columns and rows are filled anew by the next
  // Columns event.
  void finish_open_set() {
    if (begun_) sets_.push_back(result_set(std::move(columns_), std::move(rows_), truncated_));
    begun_ = false;
  }

  // Takes one event; false refuses it and so ends the run. Rows belong to the set opened by the
  // latest Columns event, which closes the one before it.
  bool take(ResultEvent&& event) {
    if (auto* listed = std::get_if<ResultEvent::Columns>(&event.value)) {
      // Must come before the fields below are overwritten: the finished set still needs its own
      // columns, rows and truncated flag.
      finish_open_set();
      columns_ = column_type_json(listed->columns);
      rows_ = json::array();
      truncated_ = false;
      begun_ = true;
      any_set_ = true;
    } else if (auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
      for (ResultRow& row : batch->rows) {
        // The flag needs a row beyond the limit: with a limit of 2, two rows leave the set whole,
        // and a third is dropped and marks it truncated. Under `drain` later batches land here
        // again and are dropped the same way.
        if (rows_.size() >= row_limit_) {
          truncated_ = true;
          break;
        }
        rows_.push_back(std::move(row));
      }
      // The callback goes first, while the statement is still sending; the false that follows then
      // refuses the event. An empty callback is allowed.
      if (stopped()) {
        if (on_truncated_) on_truncated_();
        return false;
      }
    } else if (auto* message = std::get_if<ResultEvent::Message>(&event.value)) {
      messages_.push_back(message->text);
    } else if (auto* done = std::get_if<ResultEvent::Done>(&event.value)) {
      // A zero after a result set says nothing; a change count always speaks.
      if (done->affected != 0 || !any_set_) affected_ = affected_.value_or(0) + done->affected;
    }
    return true;
  }

  const std::uint64_t row_limit_;
  const std::function<void()>& on_truncated_;
  const PastLimit past_limit_;
  json sets_ = json::array();
  json columns_ = json::array();
  json rows_ = json::array();
  bool truncated_ = false;
  bool begun_ = false;    // a result set is open
  bool any_set_ = false;  // a result set has begun in this answer
  json messages_ = json::array();
  // Sum over the runs: 3 rows inserted and then 2 updated give 5. Unset leaves `affectedRows` out;
  // a lone statement that reports 0 and has no result set still gives 0.
  std::optional<std::uint64_t> affected_;
};

// `analysis`, where given, is of the one text.
Result<json> collect_runs(SqlSession& session, const std::vector<std::string_view>& texts, std::uint64_t row_limit,
                          const std::function<void()>& on_truncated, PastLimit past_limit,
                          const StatementAnalysis* analysis = nullptr, LastInTransaction last = LastInTransaction::no) {
  // One collector serves all the texts, so their sets, messages and counts end up in one answer.
  // An error in a later text drops what the earlier ones gave.
  ResultCollector collector(row_limit, on_truncated, past_limit);
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const std::string_view text = texts[index];
    // Asked just before the last text, since an earlier rollback would end the transaction under
    // the texts still to come.
    if (last == LastInTransaction::yes && index + 1 == texts.size()) session.roll_back_with_next_run();
    Result<void> ran = analysis != nullptr ? session.run_analysed(text, *analysis, {}, collector.sink())
                                           : session.run(text, collector.sink());
    // The run sees the refused send as its consumer's cancel: the rows wanted arrived.
    if (!ran && !collector.stopped()) return fail(std::move(ran).error());
    // The texts after a truncated set are not run: if the first of three passes the limit, the
    // other two never start.
    if (collector.stopped()) break;
  }
  return collector.answer();
}

}  // namespace

Result<nlohmann::json> result_sets_to_json(SqlSession& session, std::string_view sql, std::uint64_t row_limit,
                                           const std::function<void()>& on_truncated, PastLimit past_limit) {
  return collect_runs(session, {sql}, row_limit, on_truncated, past_limit);
}

Result<nlohmann::json> statements_to_json(SqlSession& session, Engine engine, std::string_view sql,
                                          std::uint64_t row_limit, const std::function<void()>& on_truncated,
                                          const StatementAnalysis* analysis, LastInTransaction last) {
  // Prepared statements hold one statement each: several run one after another.
  if (at_most_one_statement(sql, engine)) {
    // These drivers run a text by its analysis of the same engine.
    const bool runs_by_analysis = engine == Engine::postgres || engine == Engine::mysql || engine == Engine::sqlite;
    // An analysis made for another engine is dropped, and the text then runs through the plain
    // `run`.
    if (analysis != nullptr && (!runs_by_analysis || analysis->engine != engine)) analysis = nullptr;
    return collect_runs(session, {sql}, row_limit, on_truncated, PastLimit::stop, analysis, last);
  }
  // `texts` are views into these strings, so `statements` must live until collect_runs returns. No
  // analysis is passed on, as one describes a single text.
  const std::vector<std::string> statements = split_sql_statements(sql, engine);
  const std::vector<std::string_view> texts(statements.begin(), statements.end());
  return collect_runs(session, texts, row_limit, on_truncated, PastLimit::stop, nullptr, last);
}

Result<nlohmann::json> read_only_result_json(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                             TimeLimit time_limit, std::string_view sql, std::uint64_t row_limit,
                                             std::stop_token stop, const StatementAnalysis* analysis) {
  // The read is all this transaction does, hence LastInTransaction::yes. A statement added after
  // it in this lambda could find the transaction already rolled back.
  return run_read_only(runtime, driver, engine, time_limit, std::move(stop), [&](SqlSession& session) {
    return read_result_json_on(session, driver, engine, sql, row_limit, analysis, LastInTransaction::yes);
  });
}

Result<nlohmann::json> read_result_json_on(SqlSession& session, SqlDriver& driver, Engine engine, std::string_view sql,
                                           std::uint64_t row_limit, const StatementAnalysis* analysis,
                                           LastInTransaction last) {
  // MariaDB keeps what a read leaves in its session past the rollback (a
  // user variable, a named lock, a session setting): its connection is
  // closed, never handed to the next request.
  if (engine == Engine::mysql) session.set_flag();
  // Read before the run starts, because the callback fires while the session is busy with the
  // statement. Without an id the rows are still cut, but the server is not asked to stop.
  const std::optional<std::string> backend_id = session.backend_id();
  return statements_to_json(
      session, engine, sql, row_limit,
      [&] {
        // Goes through the driver, not the busy session. Its result is ignored: the rows wanted
        // are already collected, so a failed cancel doesn't change the answer.
        if (backend_id) (void)driver.cancel_backend(*backend_id);
      },
      analysis, last);
}

Result<std::optional<RowsPage>> estimated_plan_within(TaskRuntime& runtime, const std::shared_ptr<SqlDriver>& driver,
                                                      std::string text, TimeLimit time_limit,
                                                      const std::stop_token& stop) {
  constexpr std::chrono::milliseconds kStopLooks{100};
  // An estimate is never run, but planning folds and inlines routines.
  if (driver->engine() == SqlEngine::postgres) {
    // Has to pass before the task below starts the explain, and before `text` is moved into it.
    if (auto walked = confirm_planning_stays_inside(runtime, *driver, time_limit, text); !walked) {
      return fail(std::move(walked).error());
    }
  }
  // The task shares the promise and the driver, so it can still set its value after this function
  // has returned at the limit or the stop.
  auto plan = std::make_shared<std::promise<Result<RowsPage>>>();
  std::future<Result<RowsPage>> planned = plan->get_future();
  runtime.spawn_blocking([driver, plan, text = std::move(text)] { plan->set_value(driver->explain(text)); });
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  // Waits in slices, so a stop is noticed without waiting for the plan; a limit of 30 ms shortens
  // the 100 ms slice to 30. A plan that is ready wins over both the stop and the limit.
  while (planned.wait_for(std::min<std::chrono::nanoseconds>(kStopLooks, time_limit)) != std::future_status::ready) {
    // Looked at before the deadline: when both have come, the caller gets the cancel and not the
    // empty answer.
    if (stop.stop_requested()) return fail(cancelled_error());
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<RowsPage>();
  }
  Result<RowsPage> page = planned.get();
  if (!page) return fail(std::move(page).error());
  return std::optional<RowsPage>(std::move(*page));
}

}  // namespace pelmar
