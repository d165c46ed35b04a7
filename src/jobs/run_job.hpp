// The runner that wraps every job command: it enters the job, announces it,
// runs the body to completion on the calling task, and ends the job with one
// last progress event, its removal and "job:done" or "job:error". Cancelling
// is cooperative: the body tests check_cancelled() or waits on its token. A
// body that throws ends like a failed one; nothing escapes the runner.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "dispatch/command.hpp"
#include "dispatch/shell.hpp"
#include "dispatch/window_labels.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"

namespace pelmar {

// Sends a job's events to every window with the label that started it. The
// shell must outlive the job.
JobEventSink window_job_sink(Shell& shell, std::string label);

namespace job_detail {

// Registers the job and sends "job:started"; the context of the running job.
Result<std::shared_ptr<JobContext>> start_job(JobRegistry& registry, JobEventSink sink, const std::string& id,
                                              const std::string& owner, const std::string& kind,
                                              const std::string& label);
// Final progress, removal, then "job:done" or "job:error".
void finish_done(JobRegistry& registry, JobContext& context, const nlohmann::json& result);
void finish_failed(JobRegistry& registry, JobContext& context, const AppError& error);
AppError escaped_error(const std::string& id, const std::exception* escaped);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class Outcome, class Body>
Outcome run_body(Body& body, const std::shared_ptr<JobContext>& context, nlohmann::json& result_json) {
  try {
    Outcome outcome = body(context);
    if constexpr (!std::is_void_v<typename Outcome::value_type>) {
      if (outcome) result_json = record::to_json_value(*outcome);
    }
    return outcome;
  } catch (const std::exception& escaped) {
    return fail(escaped_error(context->id(), &escaped));
  } catch (...) {
    return fail(escaped_error(context->id(), nullptr));
  }
}

}  // namespace job_detail

template <class Body>
concept JobBody = std::invocable < Body&,
        const std::shared_ptr<JobContext>
& > ;
template <class Body>
using JobOutcome = std::invoke_result_t<Body&, const std::shared_ptr<JobContext>&>;

// Runs `body` (JobContext → Result<R>, R a record or value the record
// machinery writes) as the job `id` of `owner`. An invalid or duplicate id
// fails at once, before any event; otherwise the body's outcome is answered
// after the job's last event.
template <JobBody Body>
auto run_job(JobRegistry& registry, JobEventSink sink, const std::string& id, const std::string& owner,
             const std::string& kind, const std::string& label, Body&& body) -> JobOutcome<Body> {
  using Outcome = JobOutcome<Body>;
  static_assert(job_detail::IsResult<Outcome>::value, "a job body answers Result<R>");
  auto started = job_detail::start_job(registry, std::move(sink), id, owner, kind, label);
  if (!started) return fail(std::move(started).error());
  const std::shared_ptr<JobContext> context = std::move(*started);
  nlohmann::json result_json;
  Outcome outcome = job_detail::run_body<Outcome>(body, context, result_json);
  if (outcome)
    job_detail::finish_done(registry, *context, result_json);
  else
    job_detail::finish_failed(registry, *context, outcome.error());
  return outcome;
}

// The desktop form: the job belongs to the calling window's owner and its
// events go to the calling window.
template <JobBody Body>
auto run_window_job(Shell& shell, JobRegistry& registry, const CallingWindow& window, const std::string& id,
                    const std::string& kind, const std::string& label, Body&& body) {
  return run_job(registry, window_job_sink(shell, window.label), id, window_owner(window), kind, label,
                 std::forward<Body>(body));
}

}  // namespace pelmar
