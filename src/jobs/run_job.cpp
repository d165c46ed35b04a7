/*
 * Holds the steps of the job runner that do not depend on the body's type. start_job registers the
 * id and only then builds the context and announces the job, so a refused id sends no event. One
 * of the two finish functions later flushes progress, removes the entry and sends the closing
 * event.
 */
#include "jobs/run_job.hpp"

#include <fmt/format.h>

namespace pelmar {

JobEventSink window_job_sink(Shell& shell, std::string label) {
  return [&shell, label = std::move(label)](std::string_view event, const nlohmann::json& payload) {
    shell.emit_to(label, event, payload);
  };
}

namespace job_detail {

Result<std::shared_ptr<JobContext>> start_job(JobRegistry& registry, JobEventSink sink, const std::string& id,
                                              const std::string& owner, const std::string& kind,
                                              const std::string& label) {
  auto token = registry.register_job(id, owner, kind, label);
  if (!token) return fail(std::move(token).error());
  auto context = std::make_shared<JobContext>(id, std::move(*token), std::move(sink), registry.clock().steady);
  context->emit("job:started", {{"id", id}, {"kind", kind}, {"label", label}});
  return context;
}

void finish_done(JobRegistry& registry, JobContext& context, const nlohmann::json& result) {
  context.flush_progress();
  // Removed before the closing event, so a listener that reacts by listing jobs or reusing the id
  // no longer finds this one.
  registry.remove_job(context.id());
  context.emit(
      "job:done",
      {{"id", context.id()}, {"result", result}, {"progress", job_progress_to_json(context.progress_snapshot())}});
}

void finish_failed(JobRegistry& registry, JobContext& context, const AppError& error) {
  context.flush_progress();
  registry.remove_job(context.id());
  // The cancelled flag is read from the error itself, not from the token.
  context.emit("job:error",
               {{"id", context.id()}, {"error", app_error_to_json(error)}, {"cancelled", is_cancellation(error)}});
}

AppError escaped_error(const std::string& id, const std::exception* escaped) {
  // Null stands for a thrown value that is not a std::exception and has no text to quote.
  if (escaped == nullptr) return AppError::internal(fmt::format("pelmar: job {} failed", id));
  return AppError::internal(fmt::format("pelmar: job {} failed: {}", id, escaped->what()));
}

}  // namespace job_detail
}  // namespace pelmar
