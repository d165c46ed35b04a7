// The probe and the short runs against the project's fake agent program.
#include "ai/cli/cli_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/cli/cli_process.hpp"
#include "support/fake_agent.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

using FakeAgent = FakeAgentTest;

// Each case sets up the fake agent, probes it once and compares four things learned. An empty help
// text leaves all 12 required options missing and also turns the prompt file off, although that
// scenario says nothing about it.
TEST_F(FakeAgent, ProbeReadsTheHelpAndTheTrial) {
  struct Case {
    const char* name;
    nlohmann::json scenario;
    std::size_t missing;
    bool input_format;
    bool dont_ask;
    bool prompt_file;
  };
  const Case cases[] = {
      {"full", {{"help", "full"}}, 0, true, true, true},
      {"no dontAsk, prompt file refused", {{"dontAsk", false}, {"promptFile", false}}, 0, true, false, false},
      {"no --input-format", {{"help", "noInputFormat"}}, 0, false, true, true},
      {"missing options", {{"help", "missing"}}, 2, false, true, true},
      {"no help at all", {{"help", "empty"}}, 12, false, false, false},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    // A new cache for each case: the program file stays the same, so a shared cache would answer
    // with what the case before had learned.
    CliProbeCache cache;
    const CliCapabilities found = cache.probe(program_);
    EXPECT_EQ(missing_cli_options(found).size(), c.missing) << c.name;
    EXPECT_EQ(found.options.contains("--input-format"), c.input_format) << c.name;
    EXPECT_EQ(std::ranges::count(found.permission_modes, "dontAsk") == 1, c.dont_ask) << c.name;
    EXPECT_EQ(found.prompt_file, c.prompt_file) << c.name;
  }
}

TEST_F(FakeAgent, AnswerIsKeptPerProgramFileUnlessEmpty) {
  scenario({{"help", "full"}, {"restricted", false}});
  CliProbeCache cache;
  EXPECT_FALSE(cache.probe(program_).options.contains("--restricted"));
  scenario({{"help", "full"}, {"restricted", true}});
  EXPECT_FALSE(cache.probe(program_).options.contains("--restricted"));  // same file: kept
  // Writing a scenario leaves the program file's time alone, so the test has to move it by hand to
  // make the cache probe again.
  fs::last_write_time(program_, fs::last_write_time(program_) + std::chrono::seconds(5));
  EXPECT_TRUE(cache.probe(program_).options.contains("--restricted"));  // a new file time: probed again

  scenario({{"help", "empty"}});
  fs::last_write_time(program_, fs::last_write_time(program_) + std::chrono::seconds(5));
  EXPECT_TRUE(cache.probe(program_).options.empty());
  // The file time is not moved here, so the next probe finds options only if the empty answer was
  // thrown away.
  scenario({{"help", "full"}});
  EXPECT_FALSE(cache.probe(program_).options.empty());  // an empty answer was not kept
}

TEST_F(FakeAgent, ShortRunIsStoppedWithItsGroupAtTheLimitAndBounded) {
  scenario({{"hangIn", {"--version"}}});
  // The limit of 300 ms is passed in so that the hanging program does not hold the test for the
  // default 20 seconds.
  const CliCapture hung = run_cli_capture(program_, {"--version"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.exit_code, std::nullopt);

  // A run that floods both outputs keeps only the cap of each.
  scenario({{"floodStdoutBytes", 3 << 20}, {"floodStderrBytes", 3 << 20}, {"exit", 3}});
  // The program writes 3 MiB to each output and the cap is 65536 bytes. Exit code 3 can only
  // arrive if the surplus is read and dropped, since a writer blocks on a full pipe.
  const CliCapture flooded = run_cli_capture(program_, {"run"}, kCliProbeLimit, 1 << 16);
  EXPECT_FALSE(flooded.timed_out);
  EXPECT_EQ(flooded.exit_code, 3);
  EXPECT_EQ(flooded.out.size(), std::size_t{1} << 16);
  EXPECT_EQ(flooded.err.size(), std::size_t{1} << 16);

  const CliCapture missing = run_cli_capture(folder_ / "nothing-here", {"--version"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.start_error.empty());
}

TEST_F(FakeAgent, ProviderVariablesNeverReachTheProgram) {
  ::setenv("ANTHROPIC_API_KEY", "sk-should-not-pass", 1);
  ::setenv("CLAUDE_CODE_USE_BEDROCK", "1", 1);
  // Taken while both variables are set in this process; they are removed again before the checks,
  // so a failed check leaves nothing behind for other tests.
  const std::vector<std::string> environment = cli_environment(program_);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("CLAUDE_CODE_USE_BEDROCK");
  for (const std::string& entry : environment) {
    for (std::string_view name : kProviderVariables) {
      // The "=" belongs to the comparison, so a longer name that merely begins with a listed one
      // does not count.
      EXPECT_FALSE(entry.starts_with(std::string(name) + "=")) << entry;
    }
    if (entry.starts_with("PATH=")) {
      EXPECT_TRUE(entry.starts_with("PATH=" + folder_.string() + ":")) << entry;
    }
  }
}

}  // namespace
}  // namespace pelmar
