// The table of running jobs: a managed state. A job is entered by its runner
// before its body starts and removed when the body has ended; only running
// jobs are listed. Jobs are scoped to the owner label of the window that
// started them, so a main window and its tab, assistant and story-map
// windows see and cancel the same jobs. Every member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "errors/app_error.hpp"
#include "jobs/cancel_token.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

// One item of `list_jobs`.
struct JobSummary {
  std::string id;
  std::string kind;
  std::string label;
  std::uint64_t started_ms = 0;

  static constexpr std::string_view kRecordName = "JobSummary";
  static constexpr auto record_fields() {
    return std::tuple{record::required("id", &JobSummary::id), record::required("kind", &JobSummary::kind),
                      record::required("label", &JobSummary::label),
                      record::required("startedMs", &JobSummary::started_ms)};
  }
  bool operator==(const JobSummary&) const = default;
};

nlohmann::json job_summary_to_json(const JobSummary& summary);

// The clocks jobs read; tests replace them to make times and throttling exact.
struct JobClock {
  using SteadyTime = std::chrono::steady_clock::time_point;
  std::function<std::uint64_t()> epoch_ms;  // registration times
  std::function<SteadyTime()> steady;       // progress throttling

  static JobClock system();
};

inline constexpr std::string_view kInvalidJobIdMessage = "invalid job id";
inline constexpr std::string_view kDuplicateJobMessage = "a job with this id is already running";

// 1 to 64 characters, each an ASCII letter, a digit, "-" or "_".
bool is_valid_job_id(std::string_view id);
// The same rule as an error of kind internal, for job commands that check
// the id before they start.
Result<void> check_job_id(std::string_view id);

class JobRegistry {
 public:
  explicit JobRegistry(JobClock clock = JobClock::system());

  // Enters a job; answers its fresh cancel token, or fails on an invalid id
  // or an id that is already running.
  Result<CancelToken> register_job(std::string_view id, std::string_view owner, std::string_view kind,
                                   std::string_view label);
  void remove_job(std::string_view id);

  // The owner's running jobs, oldest first.
  std::vector<JobSummary> list_jobs_for_owner(std::string_view owner) const;

  // Triggers the job's token when the job exists and belongs to the owner;
  // the entry stays until its runner removes it.
  bool cancel_owned_job(std::string_view id, std::string_view owner);
  // Triggers every token of the owner (a main window went away).
  void cancel_window_jobs(std::string_view owner);

  const JobClock& clock() const { return clock_; }

 private:
  struct Entry {
    std::string owner;
    JobSummary summary;
    CancelToken token;
  };

  const JobClock clock_;
  mutable std::mutex table_mutex_;  // guards jobs_; held only for the map update, never while signalling
  std::unordered_map<std::string, Entry> jobs_;
};

}  // namespace pelmar
