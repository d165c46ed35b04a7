// Crash safety: a writer process killed at random moments never leaves a
// state file (or its copy) that is not one whole save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/test_folder.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TestFolder;

constexpr int kRounds = 50;
constexpr std::size_t kDocumentSize = 256 * 1024;

std::string large_document(const std::string& generation, char filler) {
  nlohmann::json document = {{"generation", generation}, {"padding", std::string(kDocumentSize, filler)}};
  return document.dump(2);
}

Result<std::string> parse_compact(std::string_view text) {
  try {
    return nlohmann::json::parse(text).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(AppError::internal(error.what()));
  }
}

// Runs in the forked child until killed; never returns into the test runner.
[[noreturn]] void save_alternately(const fs::path& target, const std::string& first, const std::string& second) {
  for (bool use_first = true;; use_first = !use_first) {
    if (!write_atomic_with_backup(target, use_first ? first : second)) ::_exit(2);
  }
}

TEST(AtomicFileCrash, KilledWriterAlwaysLeavesOneWholeSave) {
  TestFolder folder;
  const fs::path target = folder / "state.json";
  const std::string first = large_document("first", 'a');
  const std::string second = large_document("second", 'b');
  const std::function<Result<std::string>(std::string_view)> parser = parse_compact;
  const std::string first_value = *parse_compact(first);
  const std::string second_value = *parse_compact(second);

  // One timed save scales the kill delays to this machine's disk, so kills
  // land before, during and after saves rather than always in one place.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_atomic_with_backup(target, first));
  const auto save_time = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - started,
                                                                       std::chrono::milliseconds(1));
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> delay_ticks(0, 3 * save_time.count());

  int rounds_with_change = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool holds_first = read_bytes(target) == first;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      save_alternately(target, holds_first ? second : first, holds_first ? first : second);
    }
    std::this_thread::sleep_for(std::chrono::steady_clock::duration(delay_ticks(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed a save before it was killed";

    const std::string on_disk = read_bytes(target);
    ASSERT_TRUE(on_disk == first || on_disk == second) << "target holds " << on_disk.size() << " other bytes";
    const std::string copy = read_bytes(backup_path(target));
    ASSERT_TRUE(copy == first || copy == second) << "copy holds " << copy.size() << " other bytes";
    if ((on_disk == first) != holds_first) ++rounds_with_change;

    const auto loaded = load_json_with_backup<std::string>(target, parser);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(loaded->value(), on_disk == first ? first_value : second_value);
  }
  // Guards the test itself: some kills must have come after a finished save.
  EXPECT_GT(rounds_with_change, 0);
}

}  // namespace
}  // namespace pelmar::atomic_file
