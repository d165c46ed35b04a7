// Crash safety: a writer process killed at random moments never loses a save
// it finished, never leaves a state file (or its copy) that is not one whole
// save, and the next save sweeps what the killed one left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/test_folder.hpp"
#include "helpers/unique_fd.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::temp_names_in;
using testing_support::TestFolder;

constexpr int kRounds = 50;
constexpr std::size_t kDocumentSize = 256 * 1024;

std::string document_of(std::uint64_t generation) {
  nlohmann::json document = {{"generation", generation}, {"padding", std::string(kDocumentSize, 'a')}};
  return document.dump(2);
}

// The generation a whole save holds; none for anything else.
std::optional<std::uint64_t> generation_in(const std::string& bytes) {
  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object() || !document.contains("generation")) return std::nullopt;
  if (bytes != document_of(document["generation"].get<std::uint64_t>())) return std::nullopt;
  return document["generation"].get<std::uint64_t>();
}

// Runs in the forked child until killed; never returns into the test runner.
// Each finished save is reported by its generation, written after the save.
[[noreturn]] void save_and_report(const fs::path& target, std::uint64_t first_generation, int report_fd) {
  for (std::uint64_t generation = first_generation;; ++generation) {
    if (!write_atomic_with_backup(target, document_of(generation))) ::_exit(2);
    if (::write(report_fd, &generation, sizeof generation) != sizeof generation) ::_exit(3);
  }
}

// The last generation the child reported before it died; none if it reported none.
std::optional<std::uint64_t> last_reported(int read_fd) {
  std::optional<std::uint64_t> last;
  std::uint64_t generation = 0;
  while (::read(read_fd, &generation, sizeof generation) == sizeof generation) last = generation;
  return last;
}

void age_temps(const fs::path& folder) {
  for (const std::string& name : temp_names_in(folder)) {
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
}

TEST(AtomicFileCrash, KilledWriterKeepsEveryReportedSaveAndTheNextSaveSweeps) {
  TestFolder folder;
  const fs::path target = folder / "state.json";

  // One timed save scales the kill delays to this machine's disk, so kills
  // land before, during and after saves rather than always in one place.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_atomic_with_backup(target, document_of(0)));
  const auto save_time = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - started,
                                                                       std::chrono::milliseconds(1));
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // A child's save can be much slower than the parent's (fork, sanitizers):
  // until a kill comes after a finished save, the delays grow.
  auto max_delay = 3 * save_time;
  constexpr auto kLongestDelay =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(2));

  std::uint64_t on_disk = 0;
  int rounds_with_reports = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_and_report(target, on_disk + 1, write_end.get());
    write_end.close();
    std::uniform_int_distribution<long long> delay_ticks(0, max_delay.count());
    std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay_ticks(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed a save before it was killed";

    // At most one save was under way at the kill: the one after the last report.
    const std::uint64_t reported = last_reported(read_end.get()).value_or(on_disk);
    if (reported > on_disk) {
      ++rounds_with_reports;
    } else if (rounds_with_reports == 0) {
      max_delay = std::min(2 * max_delay, kLongestDelay);
    }
    const auto target_generation = generation_in(read_bytes(target));
    const auto copy_generation = generation_in(read_bytes(backup_path(target)));
    ASSERT_TRUE(target_generation) << "the target is not one whole save";
    ASSERT_TRUE(copy_generation) << "the copy is not one whole save";
    EXPECT_GE(*target_generation, reported) << "a reported save was lost";
    EXPECT_LE(*target_generation, reported + 1);
    EXPECT_GE(*copy_generation, *target_generation);
    EXPECT_LE(*copy_generation, reported + 1);

    // The killed save's temporaries, once stale, are gone after the next save.
    age_temps(folder.path());
    on_disk = *copy_generation + 1;
    ASSERT_TRUE(write_atomic_with_backup(target, document_of(on_disk)));
    EXPECT_THAT(temp_names_in(folder.path()), ::testing::IsEmpty());
  }
  // Guards the test itself: some kills must have come after a finished save.
  EXPECT_GT(rounds_with_reports, 0);
}

}  // namespace
}  // namespace pelmar::atomic_file
