/*
 * Keeps the table of running jobs behind one mutex. Registering checks the id, stamps a start time
 * and hands out a cancel token while a copy stays in the table, so a later cancel by id or by
 * owner reaches the running body through that copy. Cancelling copies the tokens out under the
 * lock and triggers them after releasing it. It leaves the entry in place, and only remove_job
 * erases one.
 */
#include "jobs/job_registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "records/record_io.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kLongestJobId = 64;

bool is_job_id_char(char character) {
  // Explicit ranges keep the answer independent of the locale; the bytes of a non-ASCII UTF-8
  // character fall outside all of them.
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '-' || character == '_';
}

std::uint64_t system_epoch_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // value, so it is answered as 0.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace

nlohmann::json job_summary_to_json(const JobSummary& summary) { return record::to_json_value(summary); }

JobClock JobClock::system() {
  return {&system_epoch_ms, [] { return std::chrono::steady_clock::now(); }};
}

bool is_valid_job_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestJobId && std::all_of(id.begin(), id.end(), is_job_id_char);
}

Result<void> check_job_id(std::string_view id) {
  if (!is_valid_job_id(id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  return {};
}

JobRegistry::JobRegistry(JobClock clock) : clock_(std::move(clock)) {}

Result<CancelToken> JobRegistry::register_job(std::string_view id, std::string_view owner, std::string_view kind,
                                              std::string_view label) {
  if (auto checked = check_job_id(id); !checked) return fail(std::move(checked).error());
  // The clock is a replaceable function, so it is called before the lock is taken; a refused
  // duplicate therefore still uses up one reading.
  const std::uint64_t started_ms = clock_.epoch_ms();
  std::lock_guard lock(table_mutex_);
  if (jobs_.contains(std::string(id))) return fail(AppError::internal(std::string(kDuplicateJobMessage)));
  CancelToken token;
  jobs_.emplace(
      std::string(id),
      Entry{std::string(owner), JobSummary{std::string(id), std::string(kind), std::string(label), started_ms}, token});
  return token;
}

void JobRegistry::remove_job(std::string_view id) {
  std::lock_guard lock(table_mutex_);
  jobs_.erase(std::string(id));
}

std::vector<JobSummary> JobRegistry::list_jobs_for_owner(std::string_view owner) const {
  std::vector<JobSummary> owned;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [id, entry] : jobs_) {
      if (entry.owner == owner) owned.push_back(entry.summary);
    }
  }
  // The hash map yields jobs in no useful order. Jobs started in the same millisecond keep the
  // order in which the map gave them.
  std::stable_sort(owned.begin(), owned.end(),
                   [](const JobSummary& left, const JobSummary& right) { return left.started_ms < right.started_ms; });
  return owned;
}

bool JobRegistry::cancel_owned_job(std::string_view id, std::string_view owner) {
  CancelToken token;
  {
    std::lock_guard lock(table_mutex_);
    auto entry = jobs_.find(std::string(id));
    // An unknown id and another owner's job get the same answer.
    if (entry == jobs_.end() || entry->second.owner != owner) return false;
    token = entry->second.token;
  }
  token.trigger();
  return true;
}

void JobRegistry::cancel_window_jobs(std::string_view owner) {
  std::vector<CancelToken> tokens;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& [id, entry] : jobs_) {
      if (entry.owner == owner) tokens.push_back(entry.token);
    }
  }
  for (auto& token : tokens) token.trigger();
}

}  // namespace pelmar
