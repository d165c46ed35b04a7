/*
 * Runs the job commands through a TestApp and checks their replies, the order and payloads of the
 * recorded job events, and what the registry lists. One template wraps four small bodies (one
 * finishes, one fails, one throws, one waits) as commands, which sit in the table beside the real
 * list_jobs and cancel_job. Both clocks are fixed, so start times and the number of progress
 * events are exact. A waiting job runs on its own thread, so a test first waits for its phase
 * event, then cancels it and collects its reply.
 */
#include "jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "dispatch/test_app.hpp"
#include "records/record_codec.hpp"

namespace pelmar {
namespace {

using nlohmann::json;

struct CopyCount {
  std::uint64_t rows = 0;
  static constexpr std::string_view kRecordName = "CopyCount";
  static constexpr auto record_fields() { return std::tuple{record::required("rows", &CopyCount::rows)}; }
};

using Context = std::shared_ptr<JobContext>;

// Gives three progress events. Setting the total is the first change and is sent, the phase is
// sent as well, and the three add_rows calls fall inside the throttle, so rows jumps from 0 to 3
// in the final flush.
Result<CopyCount> copy_three_rows(const Context& job) {
  job->set_total_rows(3);
  job->set_phase("copying");
  for (int row = 0; row < 3; ++row) job->add_rows(1);
  return CopyCount{3};
}

Result<CopyCount> lose_the_disk(const Context& job) {
  job->set_phase("reading");
  return fail(AppError::query("disk gone"));
}

// Sets no phase and no counter, so the job's single progress event is the final flush, with an
// empty phase.
Result<CopyCount> throw_midway(const Context&) { throw std::runtime_error("boom"); }

// Runs until cancelled, as a copy that checks its token between batches.
Result<CopyCount> copy_until_cancelled(const Context& job) {
  job->set_phase("copying rows");
  // A cancel ends this wait early. If the minute runs out instead, the check below passes and the
  // job resolves with 0 rows, which a test expecting a rejection reports as a failure.
  job->cancel_token().wait_for(std::chrono::seconds(60));
  if (auto cancelled = job->check_cancelled("while copying rows"); !cancelled) return fail(cancelled.error());
  return CopyCount{0};
}

// The body is a template argument, not a captured value, so each instantiation is a plain function
// whose address fits in the command table.
template <auto Body>
Result<CopyCount> job_command(std::string id, CallingWindow window, JobRegistry& jobs, AppHandle& app) {
  return run_window_job(app.shell(), jobs, window, id, "copy", "Copy " + id, Body);
}

std::vector<CommandSpec> test_table() {
  using namespace command;
  auto table = jobs_commands();
  // The sources after the handler stand in the order of job_command's parameters: id, window,
  // registry, app.
  const auto job = [](std::string_view name, auto handler) {
    return task(name, handler, arg<std::string>("id"), window(), state<JobRegistry>("jobs"), app());
  };
  table.push_back(job("job_progress", &job_command<&copy_three_rows>));
  table.push_back(job("job_fails", &job_command<&lose_the_disk>));
  table.push_back(job("job_throws", &job_command<&throw_midway>));
  table.push_back(job("job_waits", &job_command<&copy_until_cancelled>));
  return table;
}

// Registration times count up from 1000 ms; throttling time stands still,
// so only the first counter change and the forced events are sent.
JobClock test_clock() {
  // std::function needs a copyable target and an atomic is not one. The shared pointer solves that
  // and makes every copy of the clock count on from the same number; the atomic matters because
  // jobs register from several threads.
  auto next_ms = std::make_shared<std::atomic<std::uint64_t>>(1000);
  const auto frozen = std::chrono::steady_clock::now();
  return {[next_ms] { return next_ms->fetch_add(1); }, [frozen] { return frozen; }};
}

// The registry is shared between the app's states and the fixture, so a test can list or cancel
// directly what the commands work on.
class JobsTest : public ::testing::Test {
 protected:
  JobsTest() : app_(test_table()), jobs_(std::make_shared<JobRegistry>(test_clock())) { app_.states().manage(jobs_); }

  Reply call(std::string_view name, std::string_view id, std::string_view label = "main") {
    return app_.call(name, json{{"id", id}}.dump(), label);
  }

  // Starts a job that runs until cancelled and waits until its body has
  // reported its phase, after which it sends nothing until cancelled.
  std::future<Reply> start_waiting(std::string id, std::string label) {
    // The lambda copies id and label because the call is still running when this function has
    // returned its future.
    auto reply = std::async(std::launch::async, [this, id, label] { return call("job_waits", id, label); });
    // The reply comes only when the job has ended, so the recorded events are polled instead, 1 ms
    // apart and at most 10000 times.
    for (int attempt = 0; attempt < 10000 && !is_waiting(id); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An ASSERT macro returns void and cannot be used in a function that returns a value.
    EXPECT_TRUE(is_waiting(id)) << id;
    return reply;
  }

  // Looks for the phase event and not for the registry entry, because a job is listed before its
  // body runs. A job that is merely listed may still send events and upset a test that compares
  // event counts.
  bool is_waiting(std::string_view id) {
    for (const auto& event : events_of(id)) {
      if (event.name == "job:progress" && event.payload.at("phase") == "copying rows") return true;
    }
    return false;
  }

  bool is_running(const std::string& id, const std::string& owner) const {
    for (const auto& job : jobs_->list_jobs_for_owner(owner)) {
      if (job.id == id) return true;
    }
    return false;
  }

  // The job events of one job, in order.
  std::vector<RecordingShell::Event> events_of(std::string_view id) {
    std::vector<RecordingShell::Event> matching;
    for (auto& event : app_.shell().events_named("job:")) {
      if (event.payload.value("id", "") == id) matching.push_back(std::move(event));
    }
    return matching;
  }

  static std::vector<std::string> names(const std::vector<RecordingShell::Event>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.name);
    return out;
  }

  TestApp app_;
  std::shared_ptr<JobRegistry> jobs_;
};

// The first progress event comes from the body's one set_phase call, the second from the final
// flush. Failing and cancelled bodies that set a single phase share this sequence.
const std::vector<std::string> kFailedJob = {"job:started", "job:progress", "job:progress", "job:error"};

TEST_F(JobsTest, JobReportsProgressToItsWindowAndEndsWithItsResult) {
  Reply reply = call("job_progress", "j1", "tab__main__t1");
  EXPECT_EQ(reply.outcome, Reply::Outcome::resolved);
  EXPECT_EQ(reply.json, R"({"rows":3})");

  const auto events = events_of("j1");
  // Fatal on a mismatch, since the checks below index into the events.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"job:started", "job:progress", "job:progress", "job:progress", "job:done"}));
  for (const auto& event : events) EXPECT_EQ(event.label, "tab__main__t1") << event.name;
  EXPECT_EQ(events[0].payload, json::parse(R"({"id":"j1","kind":"copy","label":"Copy j1"})"));
  EXPECT_EQ(events[1].payload, json::parse(R"({"id":"j1","rows":0,"bytes":0,"totalRows":3,"rejected":0,"phase":""})"));
  EXPECT_EQ(events[2].payload,
            json::parse(R"({"id":"j1","rows":0,"bytes":0,"totalRows":3,"rejected":0,"phase":"copying"})"));
  EXPECT_EQ(events[3].payload,
            json::parse(R"({"id":"j1","rows":3,"bytes":0,"totalRows":3,"rejected":0,"phase":"copying"})"));
  EXPECT_EQ(events[4].payload, json::parse(R"({"id":"j1","result":{"rows":3},
      "progress":{"rows":3,"bytes":0,"totalRows":3,"rejected":0,"phase":"copying"}})"));
  // The job started in a tab is filed under the owner "main", so that is where its removal is
  // checked.
  EXPECT_TRUE(jobs_->list_jobs_for_owner("main").empty());
}

TEST_F(JobsTest, FailingAndThrowingBodiesEndWithJobError) {
  const struct {
    std::string_view command;
    std::string_view id;
    std::string_view error;
    std::vector<std::string> events;
    std::string_view final_phase;
  } cases[] = {
      {"job_fails", "f1", R"({"detail":null,"kind":"queryError","message":"disk gone"})", kFailedJob, "reading"},
      {"job_throws",
       "t1",
       R"({"detail":null,"kind":"internal","message":"pelmar: job t1 failed: boom"})",
       {"job:started", "job:progress", "job:error"},
       ""},
  };
  for (const auto& job : cases) {
    Reply reply = call(job.command, job.id, "win-a");
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
    EXPECT_EQ(reply.json, job.error);

    const auto events = events_of(job.id);
    ASSERT_EQ(names(events), job.events) << job.command;
    for (const auto& event : events) EXPECT_EQ(event.label, "win-a");
    // The event before the last one: index 2 of the four that job_fails sends, index 1 of the
    // three from job_throws.
    const auto& final_progress = events[events.size() - 2].payload;
    EXPECT_EQ(final_progress.at("phase"), job.final_phase) << "the final progress precedes the error";
    EXPECT_EQ(events.back().payload, (json{{"id", job.id}, {"error", json::parse(job.error)}, {"cancelled", false}}));
    EXPECT_TRUE(jobs_->list_jobs_for_owner("win-a").empty());
  }
  EXPECT_EQ(call("job_progress", "f1", "win-a").outcome, Reply::Outcome::resolved) << "the id is free again";
}

TEST_F(JobsTest, CancelJobReachesOnlyTheOwnersJobs) {
  auto reply = start_waiting("w1", "main");

  EXPECT_EQ(call("cancel_job", "w1", "win-other").json, "false");
  EXPECT_EQ(call("cancel_job", "nope", "main").json, "false");
  EXPECT_TRUE(is_running("w1", "main"));
  // A wait of zero only asks whether the reply is there; a timeout means that the two refused
  // cancels left the body running.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // A different window from the one that started the job, but with the same owner, so the cancel
  // is accepted.
  EXPECT_EQ(call("cancel_job", "w1", "tab__main__t1").json, "true");
  // Blocks until the runner has removed the job and sent its last event, so the checks below do
  // not race with it.
  const Reply ended = reply.get();
  EXPECT_EQ(ended.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(ended.json, R"({"detail":null,"kind":"queryError","message":"Cancelled. while copying rows"})");

  const auto events = events_of("w1");
  ASSERT_EQ(names(events), kFailedJob);
  for (const auto& event : events) EXPECT_EQ(event.label, "main") << "events go to the starting window only";
  EXPECT_EQ(events[3].payload.at("cancelled"), true);
  EXPECT_EQ(events[3].payload.at("error").at("message"), "Cancelled. while copying rows");
  EXPECT_TRUE(jobs_->list_jobs_for_owner("main").empty());
  EXPECT_EQ(call("cancel_job", "w1", "main").json, "false") << "a finished job is gone";
}

TEST_F(JobsTest, ListJobsShowsTheOwnersRunningJobsOldestFirst) {
  // Each start_waiting returns only after its job is registered, so the three jobs take 1000, 1001
  // and 1002 ms in this order.
  auto first = start_waiting("a1", "main");
  auto second = start_waiting("a2", "tab__main__x");
  auto other = start_waiting("b1", "win-b");

  const std::string main_jobs = R"([{"id":"a1","kind":"copy","label":"Copy a1","startedMs":1000},)"
                                R"({"id":"a2","kind":"copy","label":"Copy a2","startedMs":1001}])";
  // The tab and assistant labels resolve to the owner "main" and see both of its jobs, including
  // the one they did not start.
  const std::pair<std::string_view, std::string> cases[] = {
      {"main", main_jobs},
      {"tab__main__y", main_jobs},
      {"assistant-main", main_jobs},
      {"win-b", R"([{"id":"b1","kind":"copy","label":"Copy b1","startedMs":1002}])"},
      {"win-c", "[]"},
  };
  for (const auto& [label, listed] : cases) {
    Reply reply = app_.call("list_jobs", "{}", label);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved);
    EXPECT_EQ(reply.json, listed) << label;
  }

  // Window teardown: every job of the owner gets its signal, no other.
  jobs_->cancel_window_jobs("main");
  for (auto* reply : {&first, &second}) {
    EXPECT_EQ(reply->get().json, R"({"detail":null,"kind":"queryError","message":"Cancelled. while copying rows"})");
  }
  EXPECT_EQ(events_of("a2").back().label, "tab__main__x");
  EXPECT_EQ(app_.call("list_jobs", "{}", "main").json, "[]");
  EXPECT_TRUE(is_running("b1", "win-b"));
  // Without this cancel, collecting the reply of b1 would hold the test until its 60-second wait
  // ran out.
  jobs_->cancel_window_jobs("win-b");
  EXPECT_EQ(other.get().outcome, Reply::Outcome::rejected);
}

TEST_F(JobsTest, JobIdsAreCheckedBeforeAnythingRuns) {
  // Exactly the longest id allowed. The mixed case below is 6 + 58 = 64 characters and passes; one
  // more "z" makes 65 and fails.
  const std::string longest(64, 'z');
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"a", true},    {"A-1_b", true},          {"Az09-_" + longest.substr(6), true},
      {"", false},    {longest + "z", false},   {"a b", false},
      {"a.b", false}, {"\u00e9t\u00e9", false},
  };
  for (const auto& job : cases) {
    // A refused id fails at registration, before a context exists to send anything, so the count
    // must not move.
    const auto before = app_.shell().events().size();
    Reply reply = call("job_progress", job.id);
    if (job.accepted) {
      EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << job.id;
    } else {
      EXPECT_EQ(reply.json, R"({"detail":null,"kind":"internal","message":"invalid job id"})") << job.id;
      EXPECT_EQ(app_.shell().events().size(), before) << "no event for " << job.id;
    }
  }
}

TEST_F(JobsTest, RunningIdCannotBeStartedTwice) {
  auto running = start_waiting("d1", "main");
  // Taken once the running job has gone silent, so any growth would come from the refused calls.
  const auto before = app_.shell().events().size();
  // Ids are unique across owners: "win-other" is refused too, although it can neither list nor
  // cancel d1.
  for (std::string_view label : {"main", "win-other"}) {
    EXPECT_EQ(call("job_progress", "d1", label).json,
              R"({"detail":null,"kind":"internal","message":"a job with this id is already running"})");
  }
  EXPECT_EQ(app_.shell().events().size(), before);
  EXPECT_EQ(call("cancel_job", "d1").json, "true");
  EXPECT_EQ(running.get().outcome, Reply::Outcome::rejected);
  // The cancelled job's entry is gone once its reply has arrived, so the same id can be registered
  // again.
  EXPECT_EQ(call("job_progress", "d1").outcome, Reply::Outcome::resolved);
}

TEST_F(JobsTest, CancelJobArgumentErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "invalid args `id` for command `cancel_job`: command cancel_job missing required key id"},
      {R"({"id": 7})", "invalid args `id` for command `cancel_job`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [arguments, rejection] : cases) {
    Reply reply = app_.call("cancel_job", arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
    // Argument errors are answered as a bare JSON string, not as an error object with kind and
    // message; dump() adds the quotes and escapes.
    EXPECT_EQ(reply.json, json(rejection).dump()) << arguments;
  }
}

}  // namespace
}  // namespace pelmar
