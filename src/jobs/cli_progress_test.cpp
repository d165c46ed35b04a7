/*
 * Checks the command-line progress output at three levels: the pure formatting functions through
 * tables, the printer through a probe with a hand-moved clock and captured output, and the full
 * path from a JobContext to the written text. Expected strings are compared whole, so separators,
 * newlines and erase sequences are part of what is pinned down.
 */
#include "jobs/cli_progress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace pelmar {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The rows cover the optional parts and the limits: a total of 0 drops the percentage just as a
// missing total does, 300 of 200 bytes stops at 100%, 1 of 3 is cut to 33%, and the largest 64-bit
// values neither wrap nor lose a comma.
TEST(CliProgress, LineShowsCountsPercentRejectedAndPhase) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto progress = [](std::uint64_t rows, std::uint64_t bytes, std::optional<std::uint64_t> total_bytes,
                           std::uint64_t rejected, std::string phase) {
    JobProgress made;
    made.rows = rows;
    made.bytes = bytes;
    made.total_bytes = total_bytes;
    made.rejected = rejected;
    made.phase = std::move(phase);
    return made;
  };
  const struct {
    JobProgress progress;
    std::string_view line;
  } cases[] = {
      {progress(1500, 50, 200, 3, "loading"), "1,500 rows \u00b7 25% \u00b7 3 rejected \u00b7 loading"},
      {progress(0, 0, {}, 0, ""), "0 rows"},
      {progress(999, 0, {}, 0, ""), "999 rows"},
      {progress(1234567, 0, {}, 1000, ""), "1,234,567 rows \u00b7 1,000 rejected"},
      {progress(1, 50, 0, 0, ""), "1 rows"},
      {progress(1, 300, 200, 0, ""), "1 rows \u00b7 100%"},
      {progress(1, kMax, 1, 0, ""), "1 rows \u00b7 100%"},
      {progress(1, 1, 3, 0, ""), "1 rows \u00b7 33%"},
      {progress(kMax, 0, {}, 0, ""), "18,446,744,073,709,551,615 rows"},
  };
  for (const auto& item : cases) EXPECT_EQ(cli_progress_line(item.progress), item.line);
}

// 2449 and 2450 sit on either side of a rounding step; 59960 makes the carry run from the tenths
// into the seconds.
TEST(CliProgress, SecondsHaveOneDecimalWithHalvesRoundedUp) {
  const struct {
    std::uint64_t milliseconds;
    std::string_view text;
  } cases[] = {
      {2460, "2.5"}, {2449, "2.4"}, {2450, "2.5"},    {250, "0.3"},
      {0, "0.0"},    {49, "0.0"},   {59'960, "60.0"}, {1'234'567, "1234.6"},
  };
  for (const auto& item : cases) EXPECT_EQ(format_seconds(item.milliseconds), item.text) << item.milliseconds;
}

// The callbacks capture this, so a probe has to stay where it was built. The printer is declared
// last, after the clock and buffers its callbacks use.
struct PrinterProbe {
  explicit PrinterProbe(bool terminal, bool quiet = false)
      : printer(CliProgressOutput{.quiet = quiet,
                                  .terminal = terminal,
                                  .log = [this](std::string_view line) { logged.emplace_back(line); },
                                  .write_error = [this](std::string_view text) { written += text; },
                                  .now = [this] { return now; }}) {}

  void progress(std::uint64_t rows, std::string_view phase) {
    printer.print_cli_progress("job:progress",
                               json{{"id", "cli"}, {"rows", rows}, {"bytes", 0}, {"rejected", 0}, {"phase", phase}});
  }

  JobClock::SteadyTime now = std::chrono::steady_clock::now();
  std::string written;
  std::vector<std::string> logged;
  CliProgressPrinter printer;
};

// The first line is due because nothing was written before. After that the clock decides within a
// phase, and a new phase is written at once.
TEST(CliProgress, PlainOutputWritesAtPhaseChangesAndEveryFiveSeconds) {
  PrinterProbe probe(false);
  probe.progress(1, "loading");
  // 4999 ms is four whole seconds, which is not more than four, so row 2 leaves no line.
  probe.now += 4999ms;
  probe.progress(2, "loading");
  // Row 2 did not reset the timer, so the gap is now 5000 ms since row 1 and row 3 is written.
  probe.now += 1ms;
  probe.progress(3, "loading");
  probe.progress(4, "indexing");
  // Same phase and no time passed since row 4, so this one is dropped.
  probe.progress(5, "indexing");
  EXPECT_EQ(probe.written, "1 rows \u00b7 loading\n3 rows \u00b7 loading\n4 rows \u00b7 indexing\n");
  EXPECT_EQ(probe.logged,
            (std::vector<std::string>{"1 rows \u00b7 loading", "3 rows \u00b7 loading", "4 rows \u00b7 indexing"}));
}

// Both updates share one clock reading and one phase, yet both are drawn: the terminal path skips
// the due test and the log.
TEST(CliProgress, TerminalOutputRewritesOneLine) {
  PrinterProbe probe(true);
  probe.progress(1, "");
  probe.progress(2, "");
  EXPECT_EQ(probe.written, "\r\x1b[K1 rows\r\x1b[K2 rows");
  EXPECT_TRUE(probe.logged.empty());
}

TEST(CliProgress, QuietRunsOtherEventsAndUnreadablePayloadsPrintNothing) {
  PrinterProbe quiet(false, true);
  quiet.progress(1, "loading");
  EXPECT_EQ(quiet.written, "");

  PrinterProbe probe(false);
  probe.printer.print_cli_progress("job:started",
                                   json{{"id", "cli"}, {"rows", 1}, {"bytes", 0}, {"rejected", 0}, {"phase", ""}});
  // Neither a wrongly typed field nor a payload that is not an object can be read as progress;
  // both are ignored without an error.
  probe.printer.print_cli_progress("job:progress", json{{"rows", "many"}});
  probe.printer.print_cli_progress("job:progress", json::array());
  EXPECT_EQ(probe.written, "");
  EXPECT_TRUE(probe.logged.empty());
}

TEST(CliProgress, CliContextPrintsItsProgress) {
  std::string written;
  CancelToken token;
  CliProgressOutput output;
  output.write_error = [&](std::string_view text) { written += text; };
  auto context = cli_job_context(token, std::move(output));
  EXPECT_EQ(context->id(), "cli");
  // As the context's first change this is sent at once; the phase change that follows bypasses the
  // throttle, so two lines appear however fast the test runs.
  context->add_rows(1500);
  context->set_phase("loading");
  EXPECT_EQ(written, "1,500 rows\n1,500 rows \u00b7 loading\n");
  // The context holds a copy of this token, and the copies share one signal.
  token.trigger();
  EXPECT_FALSE(context->check_cancelled());
}

}  // namespace
}  // namespace pelmar
