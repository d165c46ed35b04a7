// A harness for running imports from test files: a task runtime, a folder
// for the files and the reject file, and a job tracker whose event sink can
// cancel the job at a chosen moment.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "dispatch/task_runtime.hpp"
#include "impexp/wizard/import_job.hpp"
#include "jobs/job_context.hpp"

namespace pelmar::import_job_testing {

using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;

inline ColumnMap map(std::size_t source, std::string target) { return ColumnMap{source, std::move(target)}; }

inline ImportRequest request_into(std::string table, ImportFormat format, std::vector<ColumnMap> mapping) {
  ImportRequest request;
  request.table = TableInfo{std::nullopt, std::move(table), TableKind::table};
  request.read.format = format;
  request.mapping = std::move(mapping);
  return request;
}

// Each named column fed by the file column at the same position.
inline ImportRequest request_by_position(std::string table, ImportFormat format,
                                         const std::vector<std::string>& columns) {
  std::vector<ColumnMap> mapping;
  for (std::size_t at = 0; at < columns.size(); ++at) mapping.push_back(map(at, columns[at]));
  return request_into(std::move(table), format, std::move(mapping));
}

// Decides after each progress event whether to cancel the job.
using CancelWhen = std::function<bool(const nlohmann::json& progress)>;

class ImportHarness {
 public:
  ImportHarness() : runtime_(2, 4) {}

  std::filesystem::path file(std::string_view name, std::string_view content) {
    const auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path reject_path() const { return folder_.path() / "job-rejects.csv"; }
  TaskRuntime& runtime() { return runtime_; }

  Result<ImportOutcome> run(SqlDriver& driver, const std::filesystem::path& path, const ImportRequest& request,
                            CancelWhen cancel_when = {}, bool read_only = false, bool production = false,
                            bool confirm = false) {
    CancelToken token;
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // Each reading of the clock is a second later, so every change is sent.
    const auto now = [ticks] { return JobClock::SteadyTime(std::chrono::seconds(ticks->fetch_add(1))); };
    JobEventSink sink = [token, cancel_when, this](std::string_view event, const nlohmann::json& payload) mutable {
      if (event != "job:progress") return;
      phases.push_back(payload.value("phase", ""));
      if (cancel_when && cancel_when(payload)) token.trigger();
    };
    last = std::make_shared<JobContext>("job", token, sink, now);
    std::jthread timer;
    if (cancel_after) {
      timer = std::jthread([token, delay = *cancel_after](std::stop_token stop) mutable {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, delay, [] { return false; });
        if (!stop.stop_requested()) token.trigger();
      });
    }
    return run_import_job(runtime_, reject_path(), driver, path, request, *last, read_only, production, confirm, notes);
  }

  std::optional<CreatedTableNotes> notes;
  // Cancels the job this long after it starts, whatever it is doing.
  std::optional<std::chrono::milliseconds> cancel_after;
  std::vector<std::string> phases;
  std::shared_ptr<JobContext> last;

 private:
  TestFolder folder_;
  TaskRuntime runtime_;
};

}  // namespace pelmar::import_job_testing
