// What a job body holds while it runs: its id, its cancel token, and the
// progress it reports as "job:progress" events. Counter updates are
// throttled to one event per 250 ms so a body may report every row; phase
// changes and flushes are always sent. Shared (std::shared_ptr) by the
// runner and the body, and by any task the body starts; every member is
// callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"
#include "jobs/cancel_token.hpp"
#include "jobs/job_registry.hpp"
#include "records/job_progress.hpp"

namespace pelmar {

// Where a job's events go: the calling window, the command-line printer, or
// nowhere. Called from any thread, never while a job lock is held.
using JobEventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

nlohmann::json job_progress_to_json(const JobProgress& progress);

class JobContext {
 public:
  JobContext(std::string id, CancelToken token, JobEventSink sink,
             std::function<JobClock::SteadyTime()> now = JobClock::system().steady);

  const std::string& id() const { return id_; }
  const CancelToken& cancel_token() const { return token_; }

  void add_rows(std::uint64_t count);
  void set_bytes(std::uint64_t count);
  void add_rejected(std::uint64_t count);
  void set_total_rows(std::optional<std::uint64_t> total);
  void set_total_bytes(std::optional<std::uint64_t> total);
  void set_phase(std::string phase);
  // Sends the current progress now.
  void flush_progress();
  JobProgress progress_snapshot() const;

  // Fails with "Cancelled." (and the detail, when given) once the token has
  // been triggered.
  Result<void> check_cancelled(std::string_view detail = {}) const;

  // Sends one event through the sink; an event the sink cannot take is dropped.
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  enum class Emission { throttled, always };
  void update(Emission emission, const std::function<void(JobProgress&)>& change);

  const std::string id_;
  const CancelToken token_;
  const JobEventSink sink_;
  const std::function<JobClock::SteadyTime()> now_;

  mutable std::mutex progress_mutex_;  // guards progress_ and last_event_; no event is sent while held
  JobProgress progress_;
  std::optional<JobClock::SteadyTime> last_event_;
};

// Sends "job:progress": the progress object plus the job's "id".
void emit_job_progress(const JobContext& context, const JobProgress& progress);

// A context for work that runs outside any job: empty id, a token nobody
// triggers, and no events.
std::shared_ptr<JobContext> detached_job_context();

}  // namespace pelmar
