/*
 * Collects a job's counters and phase under one lock and sends snapshots of them as events. Each
 * setter hands its change to update, which applies it, decides whether an event is due and passes
 * a copy to emit_job_progress after unlocking. From there the payload goes through emit to the
 * sink.
 */
#include "jobs/job_context.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "records/record_io.hpp"

namespace pelmar {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

std::uint64_t saturating_add(std::uint64_t total, std::uint64_t count) {
  // Compares against the room left, because testing the sum would already have wrapped: with room
  // for 1 and a count of 3 the result stays at the maximum.
  return count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + count;
}

}  // namespace

nlohmann::json job_progress_to_json(const JobProgress& progress) { return record::to_json_value(progress); }

JobContext::JobContext(std::string id, CancelToken token, JobEventSink sink, std::function<JobClock::SteadyTime()> now)
    : id_(std::move(id)), token_(std::move(token)), sink_(std::move(sink)), now_(std::move(now)) {}

void JobContext::update(Emission emission, const std::function<void(JobProgress&)>& change) {
  std::optional<JobProgress> to_send;
  {
    std::lock_guard lock(progress_mutex_);
    change(progress_);
    const auto now = now_();
    // A throttled change that is not sent is still stored and travels with the next event. Nothing
    // sends it later by itself, so a body that wants its final counts reported has to flush.
    if (emission == Emission::always || !last_event_ || now - *last_event_ >= kProgressInterval) {
      // Forced events restart the interval too, so a counter update right after a phase change
      // waits the full 250 ms.
      last_event_ = now;
      to_send = progress_;
    }
  }
  // Runs after the lock is released, so a sink may call progress_snapshot or even report progress
  // without deadlocking. Events from concurrent threads can therefore arrive in a different order
  // than their changes.
  if (to_send) emit_job_progress(*this, *to_send);
}

void JobContext::add_rows(std::uint64_t count) {
  update(Emission::throttled, [count](JobProgress& progress) { progress.rows = saturating_add(progress.rows, count); });
}

void JobContext::set_bytes(std::uint64_t count) {
  update(Emission::throttled, [count](JobProgress& progress) { progress.bytes = count; });
}

void JobContext::add_rejected(std::uint64_t count) {
  update(Emission::throttled,
         [count](JobProgress& progress) { progress.rejected = saturating_add(progress.rejected, count); });
}

void JobContext::set_total_rows(std::optional<std::uint64_t> total) {
  update(Emission::throttled, [total](JobProgress& progress) { progress.total_rows = total; });
}

void JobContext::set_total_bytes(std::optional<std::uint64_t> total) {
  update(Emission::throttled, [total](JobProgress& progress) { progress.total_bytes = total; });
}

void JobContext::set_phase(std::string phase) {
  // Moving out of the captured phase is fine because update calls the change exactly once, before
  // it returns.
  update(Emission::always, [&phase](JobProgress& progress) { progress.phase = std::move(phase); });
}

void JobContext::flush_progress() {
  update(Emission::always, [](JobProgress&) {});
}

JobProgress JobContext::progress_snapshot() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

Result<void> JobContext::check_cancelled(std::string_view detail) const {
  // Cancellation is cooperative: a body stops only where it calls this and passes the failure on.
  if (token_.triggered()) return fail(cancelled_error(detail));
  return {};
}

void JobContext::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!sink_) return;
  // An event that cannot be sent is dropped: reporting must never end a job
  // or leave it registered.
  try {
    sink_(event, payload);
  } catch (...) {
  }
}

void emit_job_progress(const JobContext& context, const JobProgress& progress) {
  auto payload = job_progress_to_json(progress);
  payload["id"] = context.id();
  context.emit("job:progress", payload);
}

std::shared_ptr<JobContext> detached_job_context() {
  return std::make_shared<JobContext>(std::string(), CancelToken(), JobEventSink());
}

}  // namespace pelmar
