// Jobs: long operations (exports, imports, copies, comparisons, backups and
// restores) that run under an id chosen by the front end, report progress as
// events to the window that started them, and can be cancelled from any
// window of the same owner or by that owner's teardown.
//
//   JobRegistry        the managed table of running jobs
//   run_window_job     the runner every job command wraps its body in
//   JobContext         progress reporting and cancellation for a body
//   CancelToken        the per-job cancel signal
//   cli_job_context    the command-line stand-in for job events
//   jobs_commands()    `list_jobs` and `cancel_job`
#pragma once

#include "jobs/cancel_token.hpp"
#include "jobs/cli_progress.hpp"
#include "jobs/commands.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/run_job.hpp"
#include "records/job_progress.hpp"
