// The tool search and the child-process runner, with small stub programs:
// what the child receives, the bounded error tail, cancel, a missing
// program, a hanging "--version", and the private folder removed after
// every end.
#include "backup/tool_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai/secrets/secret_masking.hpp"
#include "atomic_file/test_folder.hpp"
#include "jobs/job_context.hpp"
#include "support/eventually.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture, with its own job and its own folder for stub programs and the
// files they leave. Stubs are shell scripts, so the tests need /bin/sh.
class ToolStubs : public ::testing::Test {
 protected:
  fs::path stub(const std::string& name, const std::string& body) {
    const fs::path path = folder.path() / name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing, so the script must be closed before a test runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A file that can't be opened reads as an empty string, which lets the polling checks below call
  // this before the file exists.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ToolCommand command_for(const fs::path& program) {
    ToolCommand command;
    command.program = program;
    auto temp = make_tool_temp_dir();
    EXPECT_TRUE(temp);
    command.temp_dir = *temp;
    return command;
  }
  std::shared_ptr<JobContext> job = detached_job_context();
  atomic_file::testing_support::TestFolder folder;
};

TEST_F(ToolStubs, CandidatesAndSearch) {
  // The blank, empty and relative entries give no candidate, the second /a adds nothing, /b/ loses
  // its slash, and the extra folder comes last.
  const auto candidates = tool_candidates("pg_dump", std::string("/a::relative:/b/:/a:  :/c"), {"/usr/lib/x/bin"});
  EXPECT_EQ(candidates, (std::vector<fs::path>{"/a/pg_dump", "/b/pg_dump", "/c/pg_dump", "/usr/lib/x/bin/pg_dump"}));

  // notes has a bin folder as well, so only its name can rule it out. Version 9.6 shows that the
  // order is by number: as text from high to low it would come before 16.
  for (const char* version : {"9.6", "15", "16", "notes"}) fs::create_directories(folder.path() / version / "bin");
  EXPECT_EQ(postgres_install_folders(folder.path()),
            (std::vector<fs::path>{folder.path() / "16/bin", folder.path() / "15/bin", folder.path() / "9.6/bin"}));
}

TEST_F(ToolStubs, VersionProbe) {
  EXPECT_EQ(tool_version(stub("ok", "echo '  pg_dump (PostgreSQL) 15.5  '; echo second; echo err >&2")),
            "pg_dump (PostgreSQL) 15.5");
  EXPECT_EQ(tool_version(stub("silent", "exit 0")), std::nullopt);
  EXPECT_EQ(tool_version(folder.path() / "missing"), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the process that hangs is the one the probe started.
  // Five seconds allows for a slow machine yet stays far under the stub's 30.
  EXPECT_EQ(tool_version(stub("hangs", "exec sleep 30"), std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ToolStubs, ChildGetsArgumentsAndEnvironmentWithoutPasswords) {
  ::setenv("PGPASSWORD", "leaked-pg", 1);
  ::setenv("MYSQL_PWD", "leaked-my", 1);
  const fs::path record = folder.path() / "record";
  ToolCommand command =
      command_for(stub("tool", "for a in \"$@\"; do echo \"arg:$a\"; done > '" + record.string() + "'; env >> '" +
                                   record.string() + "'; cat >> '" + record.string() + "'"));
  // $HOME must arrive as typed, which shows that no shell expands the arguments on the way.
  command.arguments = {"--one", "two words", "$HOME"};
  command.environment = {{"PGAPPNAME", "Pelmar backup"}};
  const fs::path input = folder.path() / "input";
  std::ofstream(input) << "from stdin\n";
  command.stdin_file = input;
  // Copied out now, because the command is moved into the run and the folder is checked
  // afterwards.
  const fs::path temp = *command.temp_dir;
  ASSERT_TRUE(run_tool_process(std::move(command), job, std::nullopt));
  ::unsetenv("PGPASSWORD");
  ::unsetenv("MYSQL_PWD");
  const std::string seen = read_file(record);
  EXPECT_NE(seen.find("arg:--one\narg:two words\narg:$HOME\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PGAPPNAME=Pelmar backup"), std::string::npos);
  EXPECT_NE(seen.find("from stdin"), std::string::npos);
  EXPECT_EQ(seen.find("leaked"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp));
  // Made by the tool under its umask 077, whatever this process's umask.
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ToolStubs, FailureKeepsTheLastLinesMasked) {
  ToolCommand command =
      command_for(stub("pg_dump",
                       "i=1; while [ $i -le 30 ]; do printf 'line %s\\r\\n' $i >&2; i=$((i+1)); done; "
                       "echo 'password authentication failed for hunter2-secret' >&2; exit 1"));
  const fs::path temp = *command.temp_dir;
  auto result = run_tool_process(std::move(command), job, std::nullopt, {"hunter2-secret"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "pg_dump failed (exit code: 1)");
  // The stub writes 31 lines and the last 12 are kept: 20 to 30 make eleven, and the password line
  // is the twelfth. Carriage returns are gone, the secret is replaced, and no line break follows
  // the last line.
  std::string expected;
  for (int line = 20; line <= 30; ++line) expected += "line " + std::to_string(line) + "\n";
  expected += "password authentication failed for " + std::string(kSecretHidden);
  EXPECT_EQ(result.error().detail, expected);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
}

TEST_F(ToolStubs, FloodOfErrorOutputStaysBounded) {
  // Eight million bytes arrive as one line, far more than a pipe holds. The stub can finish only
  // if the runner goes on reading while it discards older output.
  ToolCommand command = command_for(stub("noisy",
                                         "head -c 8000000 /dev/zero | tr '\\0' 'x' >&2; echo >&2; "
                                         "echo last words >&2; exit 2"));
  auto result = run_tool_process(std::move(command), job, std::nullopt);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().detail);
  EXPECT_LE(result.error().detail->size(), kStderrTailBytes);
  EXPECT_TRUE(result.error().detail->ends_with("last words"));
}

TEST_F(ToolStubs, MissingProgramAndCancel) {
  ToolCommand missing = command_for(folder.path() / "nowhere");
  const fs::path missing_temp = *missing.temp_dir;
  auto not_started = run_tool_process(std::move(missing), job, std::nullopt);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().message.starts_with("couldn't start " + (folder.path() / "nowhere").string() + ": "));
  EXPECT_FALSE(fs::exists(missing_temp));

  const fs::path pid_file = folder.path() / "pid";
  // The shell puts sleep in the background, records its process id and waits, so the group holds a
  // child that the runner didn't start itself.
  ToolCommand slow = command_for(stub("slow", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"));
  const fs::path slow_temp = *slow.temp_dir;
  auto context = std::make_shared<JobContext>("j1", CancelToken(), [](std::string_view, const nlohmann::json&) {});
  std::thread canceller([&] {
    // Cancelled once the tool has started its child, so there is a group to stop.
    test::eventually([&] { return read_file(pid_file).ends_with('\n'); }, std::chrono::seconds(10));
    CancelToken token = context->cancel_token();
    token.trigger();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = run_tool_process(std::move(slow), context, std::nullopt);
  // Joined before the assertions: one that fails returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, kToolCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(slow_temp));
  // The whole group is stopped, the tool's own children too.
  const std::string grandchild = read_file(pid_file);
  ASSERT_TRUE(grandchild.ends_with('\n')) << "the tool never started its child";
  const fs::path cmdline = "/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/cmdline";
  // A process that has gone has no cmdline file and a zombie has an empty one, so both count as
  // stopped. Checking the name also covers an id that another program has since taken.
  const auto sleeping = [&] { return fs::exists(cmdline) && read_file(cmdline).starts_with("sleep"); };
  EXPECT_TRUE(test::eventually([&] { return !sleeping(); }, std::chrono::seconds(10)));
}

// A killed window must not leave pg_dump writing on: the tool dies with the process that started it.
TEST_F(ToolStubs, TheToolEndsWithItsOwner) {
  const fs::path pid_file = folder.path() / "tool.pid";
  // The id is written under another name and then moved, so once tool.pid exists it is complete.
  // exec keeps the process id, so $$ is still right when sleep runs.
  ToolCommand command =
      command_for(stub("tool", "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                                   pid_file.string() + "'; exec sleep 30"));
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // The forked copy plays the owner and is killed during the run. Should the run return, _exit
  // leaves without the exit handlers inherited from the test program.
  if (owner == 0) {
    (void)run_tool_process(std::move(command), detached_job_context(), std::nullopt);
    ::_exit(0);
  }
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(10)));
  const pid_t tool = std::stoi(read_file(pid_file));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  auto alive = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(tool) + "/stat");
    // The program name stands in parentheses and may itself hold some, so the state letter is
    // looked for after the last ") ". In "12 (sleep) S 1" the match is at 9 and the letter at 11.
    // Z is a zombie, which has ended and only waits to be collected.
    const std::size_t state = stat.rfind(") ");
    return !stat.empty() && state != std::string::npos && stat[state + 2] != 'Z';
  };
  EXPECT_TRUE(test::eventually([&] { return !alive(); }, std::chrono::seconds(10)))
      << "the tool " << tool << " outlived its owner";
  ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace pelmar
