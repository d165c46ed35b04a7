/*
 * Drives rename_with_retry with scripted errors in place of real renames. The attempt callback
 * hands out the next errno of the case, and the wait callback notes the length asked for without
 * sleeping, so the test takes no real time. Attempts, waits and the final error are then compared
 * with the case.
 */
#include "atomic_file/rename_retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace pelmar::atomic_file::detail {
namespace {

using std::chrono::milliseconds;

std::error_code os_error(int value) { return {value, std::generic_category()}; }

struct RetryCase {
  const char* name;
  // Needs at least as many entries as the attempts the case expects.
  std::vector<int> attempt_errors;  // errno of each attempt in turn; 0 is success
  int expected_attempts;
  std::vector<milliseconds> expected_waits;
  int expected_error;
};

TEST(RenameRetry, RetriesOnlyContentionWithGrowingWaits) {
  const std::vector<milliseconds> all_waits = {milliseconds(50), milliseconds(100), milliseconds(150),
                                               milliseconds(200)};
  // Success or an error of another kind ends the run without a further wait: {EBUSY, ENOENT} makes
  // two attempts, waits 50 ms once and answers ENOENT, not the earlier EBUSY.
  const RetryCase cases[] = {
      {"first attempt succeeds", {0}, 1, {}, 0},
      {"four busy then success", {EBUSY, EBUSY, EBUSY, EBUSY, 0}, 5, all_waits, 0},
      {"each contention error is retried",
       {EACCES, EPERM, ETXTBSY, 0},
       4,
       {all_waits.begin(), all_waits.begin() + 3},
       0},
      {"fifth failure is final", {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY}, 5, all_waits, EBUSY},
      {"other error fails at once", {EXDEV}, 1, {}, EXDEV},
      {"other error after contention", {EBUSY, ENOENT}, 2, {milliseconds(50)}, ENOENT},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    int attempts = 0;
    std::vector<milliseconds> waits;
    const auto error = rename_with_retry(
        [&] {
          // at() throws when the code under test makes more attempts than were scripted, so a
          // surplus one can't pass unnoticed.
          const int value = test_case.attempt_errors.at(static_cast<std::size_t>(attempts++));
          return value == 0 ? std::error_code() : os_error(value);
        },
        [&](milliseconds wait) { waits.push_back(wait); });
    EXPECT_EQ(attempts, test_case.expected_attempts);
    EXPECT_EQ(waits, test_case.expected_waits);
    EXPECT_EQ(error.value(), test_case.expected_error);
  }
}

}  // namespace
}  // namespace pelmar::atomic_file::detail
