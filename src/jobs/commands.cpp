/*
 * Limits both job commands to the calling window's jobs by turning its label into an owner label
 * before the registry is asked, then describes them for dispatch.
 */
#include "jobs/commands.hpp"

#include "dispatch/window_labels.hpp"

namespace pelmar {

Result<std::vector<JobSummary>> list_jobs(JobRegistry& jobs, const CallingWindow& window) {
  return jobs.list_jobs_for_owner(owner_label(window.label));
}

Result<bool> cancel_job(JobRegistry& jobs, const CallingWindow& window, const std::string& id) {
  return jobs.cancel_owned_job(id, owner_label(window.label));
}

std::vector<CommandSpec> jobs_commands() {
  using namespace command;
  // The descriptors after each lambda stand in the order of its parameters, so change both
  // together.
  return {
      task(
          "list_jobs", [](JobRegistry& jobs, CallingWindow window) { return list_jobs(jobs, window); },
          state<JobRegistry>("jobs"), window()),
      task(
          "cancel_job",
          [](std::string id, CallingWindow window, JobRegistry& jobs) { return cancel_job(jobs, window, id); },
          arg<std::string>("id"), window(), state<JobRegistry>("jobs")),
  };
}

}  // namespace pelmar
