// One turn's agent process against the project's fake agent program.
#include "ai/mod/cli_turn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai/cli/agent_groups.hpp"
#include "ai/cli/cli_probe.hpp"
#include "support/eventually.hpp"
#include "support/fake_agent.hpp"

namespace pelmar {
namespace {

using nlohmann::json;
using test::eventually;
namespace fs = std::filesystem;

// Wraps an event in the envelope that the agent's partial output lines carry; kInit and kAnswer
// are whole lines and go without it.
json stream(json event) { return {{"type", "stream_event"}, {"event", std::move(event)}}; }
// The connected entry matters: in the table below, an init line without mcp_servers adds a status
// event to the turn, and this one adds none.
const json kInit = {
    {"type", "system"}, {"subtype", "init"}, {"mcp_servers", {{{"name", "pelmar"}, {"status", "connected"}}}}};
// A successful run's last line. Its usage object gives the "usage" event that the expected lists
// end with, and the turn reports "end_turn" although the line names no stop reason.
const json kAnswer = {
    {"type", "result"}, {"subtype", "success"}, {"result", "Done."}, {"usage", {{"output_tokens", 3}}}};

// Runs real turns against the scripted program in folder_. The emitter's callback appends to
// events_ under mutex_, and what the program was given is read back from record.jsonl.
class CliTurnTest : public FakeAgentTest {
 protected:
  // Each call puts a new CliSession in session_, so a second turn in the same test does not
  // continue the first one's session. With `started` true the turn tries to resume that session
  // id. The emitter holds `this`, so the returned input must not outlive the fixture.
  CliTurnInput input(bool started = false) {
    session_ = std::make_shared<CliSession>();
    session_->session_id = "11111111-2222-4333-8444-555555555555";
    session_->model = "sonnet";
    session_->system = "You are the assistant.";
    session_->started = started;
    CliTurnInput turn;
    turn.cli_path = program_;
    turn.work_dir = folder_ / "assistant";
    turn.session = session_;
    turn.tool_server_url = "http://127.0.0.1:9/mcp";
    turn.token = "secret-token-123";
    turn.effort = "medium";
    turn.message = "How many rows?";
    turn.emitter = new_turn_emitter("conv", "turn", [this](const json& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
    turn.stop = std::make_shared<TurnStop>();
    turn.probe = &probe_;
    return turn;
  }
  std::vector<std::string> event_types() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    for (const json& event : events_) types.push_back(event["type"]);
    return types;
  }
  // One JSON object per line, one line per recorded run, oldest first. A file that does not exist
  // yet reads as no records, which lets tests poll this while the agent is starting.
  std::vector<json> records() {
    std::vector<json> all;
    std::ifstream in(folder_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
  }
  // Counts what a turn left behind in its work folder. With the error_code overload a folder that
  // was never created counts as 0 instead of throwing.
  std::size_t temp_files() {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_ / "assistant", error)) {
      if (entry.path().filename().string().starts_with(".pelmar-")) ++count;
    }
    return count;
  }
  // Adds the record path that records() reads. `more` is taken by value, so the scenarios in a
  // case table stay as written.
  json base(json more) {
    more["record"] = (folder_ / "record.jsonl").string();
    return more;
  }

  std::shared_ptr<CliSession> session_;
  CliProbeCache probe_;
  std::mutex mutex_;
  std::vector<json> events_;
};

// Each row is a whole turn with its own session and probe cache, checked for its ending, its exact
// event order and the removal of its temporary files.
TEST_F(CliTurnTest, ScenariosEndAsTheirResultSays) {
  // 9,400 + 600 = 10,000 characters. The expected message is the 600 z's alone, so the failure
  // shows the tail of standard error, without its final line feed.
  const std::string long_error = std::string(9400, 'a') + std::string(600, 'z');
  struct Case {
    const char* name;
    json scenario;
    bool ok;
    std::string message;  // the failure, or the stop reason
    std::vector<std::string> types;
  };
  // In the second row only the bare api_retry line gives an event. 255 cannot occur in UTF-8, so
  // reading ends at that line: the kAnswer after it is not used, and the turn fails although an
  // answer was printed.
  const std::vector<Case> cases = {
      {"streamed answer",
       {{"lines",
         {kInit, stream({{"type", "message_start"}}),
          stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}),
          stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}}),
          stream({{"type", "content_block_stop"}, {"index", 0}}), stream({{"type", "message_stop"}}), kAnswer}}},
       true,
       "end_turn",
       {"block_start", "text_delta", "block_stop", "usage"}},
      {"lines that are not JSON or carry trailing text are skipped; bad UTF-8 ends the reading",
       {{"lines",
         {"not json", R"({"type":"system","subtype":"api_retry"} trailing)",
          json({{"type", "system"}, {"subtype", "api_retry"}}), json({{"bytes", {123, 255, 125}}}), kAnswer}},
        {"hangIn", {"run"}}},
       false,
       "Claude Code stopped without an answer.",
       {"status"}},
      {"an is_error result",
       {{"lines", {json({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "Overloaded"}})}}},
       false,
       "Overloaded",
       {}},
      {"a login error",
       {{"lines", {json({{"type", "result"}, {"subtype", "error"}, {"result", "Not logged in"}})}}},
       false,
       "Not logged in — open a terminal, run `claude`, and sign in with /login.",
       {}},
      {"exit 1 with 10,000 characters of standard error",
       {{"stderr", long_error + "\n"}, {"exit", 1}},
       false,
       std::string(600, 'z'),
       {}},
      {"exit 1 without a word", {{"exit", 1}}, false, "Claude Code stopped without an answer (exit 1).", {}},
      {"noise, then exit 0", {{"noise", 4096}}, false, "Claude Code stopped without an answer (exit 0).", {}},
      {"tools not connected, rate limits",
       {{"lines",
         {json({{"type", "system"}, {"subtype", "init"}}),
          json({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}}), kAnswer}}},
       true,
       "end_turn",
       {"status", "limits", "usage"}},
      {"missing options",
       {{"help", "missing"}},
       false,
       "This Claude Code is too old for Pelmar's assistant (it has no --strict-mcp-config, --session-id). Update it "
       "— run `claude update` in a terminal — and try again.",
       {}},
  };
  for (const Case& c : cases) {
    scenario(base(c.scenario));
    // The scenarios differ in the help text the program prints, so each row probes anew; an answer
    // kept from an earlier row would hide the missing options.
    CliProbeCache fresh;
    CliTurnInput turn = input();
    turn.probe = &fresh;
    {
      const std::lock_guard lock(mutex_);
      // events_ belongs to the fixture and input() does not empty it, so the previous row's events
      // would otherwise be counted here.
      events_.clear();
    }
    const CliRunResult result = run_cli_turn(turn);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(c.ok ? result.stop_reason : result.message, c.message) << c.name;
    EXPECT_EQ(event_types(), c.types) << c.name;
    EXPECT_EQ(temp_files(), 0U) << c.name;
  }
}

TEST_F(CliTurnTest, RunIsGivenItsArgumentsPrivateFilesAndMessage) {
  scenario(base({{"lines", {kInit, kAnswer}}}));
  ::setenv("ANTHROPIC_API_KEY", "sk-must-not-pass", 1);
  // The variable is in this process's environment for the whole run, so the agent would inherit it
  // unless the turn leaves it out.
  const CliRunResult result = run_cli_turn(input());
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.result_text, "Done.");
  // input() began with false; the run sets it through the shared session, so that the next turn
  // resumes instead of opening a new session.
  EXPECT_TRUE(session_->started);
  const auto runs = records();
  ASSERT_EQ(runs.size(), 1U);
  const json& run = runs[0];
  EXPECT_EQ(run["stdin"], "How many rows?");
  // The agent notes the modes while it runs, since the files are gone afterwards. JSON holds them
  // as plain numbers: octal 0600 is 384 and 0700 is 448, access for the owner alone.
  EXPECT_EQ(run["configMode"], 0600);
  EXPECT_EQ(run["folderMode"], 0700);
  EXPECT_EQ(run["mcpConfig"]["mcpServers"]["pelmar"]["headers"]["Authorization"], "Bearer secret-token-123");
  EXPECT_EQ(run["systemPromptFile"], "You are the assistant.");
  EXPECT_FALSE(run["env"].contains("ANTHROPIC_API_KEY"));
  const std::vector<std::string> args = run["args"];
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--session-id", "11111111-2222-4333-8444-555555555555"}));
  // The token appears in no event.
  for (const json& event : events_) EXPECT_EQ(event.dump().find("secret-token-123"), std::string::npos);
}

// The same input is run twice: refused when the program's help lacks the input format option,
// accepted when it has it.
TEST_F(CliTurnTest, AttachmentsNeedStreamInput) {
  scenario(base({{"help", "noInputFormat"}, {"lines", {kAnswer}}}));
  CliTurnInput turn = input();
  turn.blocks = {json({{"type", "image"}})};
  CliRunResult result = run_cli_turn(turn);
  EXPECT_EQ(result.message, "This Claude Code can't read attached images or PDFs — update it (claude update).");
  // No record means the refusal came from the probe, before the program was started for the turn.
  EXPECT_TRUE(records().empty());

  scenario(base({{"lines", {kAnswer}}}));
  // probe_ has already seen the program without the option, so the second half needs a cache that
  // has not.
  CliProbeCache fresh;
  turn.probe = &fresh;
  result = run_cli_turn(turn);
  ASSERT_TRUE(result.ok) << result.message;
  // Attachments come before the text. The keys are in alphabetical order because nlohmann::json
  // sorts them, so the line can be compared as a string. The refused turn left no record, so this
  // run is record 0.
  EXPECT_EQ(
      records().at(0)["stdin"],
      R"({"message":{"content":[{"type":"image"},{"text":"How many rows?","type":"text"}],"role":"user"},"type":"user"})"
      "\n");
}

// The first run asks for the old session and loses it; the second opens a new one. That makes two
// records but one turn for the user, with a status line in place of a failure.
TEST_F(CliTurnTest, LostSessionFallsBackOnceWithTheSavedHistory) {
  scenario(base({{"resumeLost", true}, {"lines", {kAnswer}}}));
  CliTurnInput turn = input(/*started=*/true);
  turn.history = "<pelmar_history>earlier</pelmar_history>";
  const CliRunResult result = run_cli_turn(turn);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(event_types(), (std::vector<std::string>{"status", "usage"}));
  EXPECT_EQ(events_.at(0)["text"],
            "The earlier session was unavailable — continuing in a fresh one with this chat's saved history.");
  const auto runs = records();
  ASSERT_EQ(runs.size(), 2U);
  const std::vector<std::string> retried = runs[1]["args"];
  EXPECT_EQ(retried.end()[-2], "--session-id");
  EXPECT_NE(retried.end()[-1], "11111111-2222-4333-8444-555555555555");
  // The new id is written back to the shared session; otherwise the next turn would ask for the
  // lost one again.
  EXPECT_EQ(retried.end()[-1], session_->session_id);
  // The history goes before the message with a blank line between; the new session knows nothing
  // of the earlier chat.
  EXPECT_EQ(runs[1]["stdin"], "<pelmar_history>earlier</pelmar_history>\n\nHow many rows?");
}

// 100 << 20 is 100 MiB on standard output, over six times the 16 MiB a line may have. Standard
// error gets 1 GiB, which is no failure in itself: the message keeps the last 600 characters, and
// "start " is not among them.
TEST_F(CliTurnTest, FloodsEndTheRunAtABoundedCost) {
  scenario(base({{"floodStdoutBytes", 100 << 20}}));
  CliRunResult result = run_cli_turn(input());
  EXPECT_EQ(result.message, "Claude Code printed a line longer than 16 MiB; the turn was stopped.");
  scenario(base({{"floodStderrBytes", std::size_t{1} << 30}, {"stderr", "start "}, {"exit", 1}}));
  result = run_cli_turn(input());
  EXPECT_EQ(result.message, std::string(600, 'e'));
}

TEST_F(CliTurnTest, StopEndsAHangingAgentWithItsGroup) {
  scenario(base({{"spawnSleeper", true}, {"lines", {kInit}}, {"hangIn", {"run"}}}));
  CliTurnInput turn = input();
  bool grouped = false;
  // run_cli_turn blocks this thread, so the stop has to come from another. `grouped` is read only
  // after join().
  std::thread stopper([&] {
    // Stopped once the agent has started its sleeper, so the group is what must end.
    grouped = eventually([&] { return !records().empty() && living_in_group(records().at(0)["pid"]) >= 2; });
    turn.stop->request();
  });
  const auto before = std::chrono::steady_clock::now();
  run_cli_turn(turn);
  stopper.join();
  ASSERT_TRUE(grouped);
  // The agent would hang on its own, so a return within ten seconds is the stop's doing.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  const int pid = records().at(0)["pid"];
  // What it started waits, dead, for the system to reap it.
  EXPECT_TRUE(eventually([&] { return living_in_group(pid) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(event_types().empty());
  EXPECT_EQ(temp_files(), 0U);
}

extern "C" char** environ;

// Run by the test below in a process of its own, which it then kills: one
// hanging turn of the fake agent in the folder it names.
TEST(CliTurnHost, DISABLED_RunsOneTurn) {
  // Without the folder there is no fake agent to run, so a plain run that includes disabled tests
  // skips this one.
  const char* folder = std::getenv("PELMAR_TURN_HOST_FOLDER");
  if (folder == nullptr) GTEST_SKIP();
  // Filled by hand because this process has no fixture; the parent's fixture has already put the
  // program and its scenario in the folder. The probe stays null.
  CliTurnInput turn;
  turn.cli_path = fs::path(folder) / "claude";
  turn.work_dir = fs::path(folder) / "assistant";
  turn.session = std::make_shared<CliSession>();
  turn.session->session_id = "11111111-2222-4333-8444-555555555555";
  turn.tool_server_url = "http://127.0.0.1:9/mcp";
  turn.message = "Hang.";
  turn.emitter = new_turn_emitter("conv", "turn", [](const json&) {});
  turn.stop = std::make_shared<TurnStop>();
  run_cli_turn(turn);
}

// SIGKILL cannot be caught, so no cleanup code in the host can run; the agent's group has to end
// all the same.
TEST_F(CliTurnTest, TheAgentGroupEndsWithTheProgramHoweverItIsKilled) {
  ProcessGroup bystander(0);
  for (const int signal : {SIGKILL, SIGTERM}) {
    // Otherwise the second round would find the first round's record and wait on a pid that is
    // already dead.
    fs::remove(folder_ / "record.jsonl");
    scenario(base({{"spawnSleeper", true}, {"lines", {kInit}}, {"hangIn", {"run"}}}));
    ::setenv("PELMAR_TURN_HOST_FOLDER", folder_.c_str(), 1);
    // The host is this same test program, started again with a filter that picks the one disabled
    // test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words = {self, "--gtest_filter=CliTurnHost.DISABLED_RunsOneTurn",
                                      "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    // argv points into the strings of `words`, so `words` must stay unchanged until the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t host = -1;
    ASSERT_EQ(::posix_spawn(&host, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ::unsetenv("PELMAR_TURN_HOST_FOLDER");
    ASSERT_TRUE(eventually([&] { return !records().empty(); }, std::chrono::seconds(10))) << signal;
    const int agent = records().at(0)["pid"];
    // The agent and what it started.
    ASSERT_TRUE(eventually([&] { return living_in_group(agent) >= 2; }, std::chrono::seconds(10))) << signal;
    ::kill(host, signal);
    ::waitpid(host, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return living_in_group(agent) == 0; }, std::chrono::seconds(10))) << signal;
  }
  // The next start finds the killed runs' records, and one planted whose pid
  // now leads another process: nothing of that process is touched.
  const fs::path file = folder_ / "assistant" / kAgentGroupsFileName;
  // A true record of the living bystander with both start times moved by one: the pid matches and
  // the times do not, as when a pid has been used again.
  AgentGroupRecord planted = *agent_group_record(bystander.leader);
  planted.group_start += 1;
  planted.owner_start += 1;
  ASSERT_TRUE(remember_agent_group(file, planted));
  // Zero groups ended: the killed runs' groups are already gone, and the planted record fails the
  // start time check. The file is still emptied, so old records do not pile up.
  EXPECT_EQ(end_stale_agent_groups(file), 0U);
  EXPECT_EQ(living_in_group(bystander.leader), 1U);
  std::ifstream in(file);
  EXPECT_EQ(json::parse(in)["groups"], json::array());
}

}  // namespace
}  // namespace pelmar
