// The job commands: `list_jobs` and `cancel_job`, both scoped to the calling
// window's owner.
#pragma once

#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "jobs/job_registry.hpp"

namespace pelmar {

// The running jobs of the calling window's owner, oldest first.
Result<std::vector<JobSummary>> list_jobs(JobRegistry& jobs, const CallingWindow& window);
// True when the job runs for the calling window's owner and now has its
// cancel signal; false otherwise.
Result<bool> cancel_job(JobRegistry& jobs, const CallingWindow& window, const std::string& id);

std::vector<CommandSpec> jobs_commands();

}  // namespace pelmar
