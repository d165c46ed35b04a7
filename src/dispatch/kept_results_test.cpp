/*
 * Checks the import file store against a clock the tests move by hand, so that expiry after 1800
 * seconds needs no waiting. Files are kept and looked up through the free functions, and the
 * store's size shows what was evicted.
 */
#include "dispatch/kept_results.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using std::chrono::seconds;

class KeptResults : public ::testing::Test {
 protected:
  // Reads both members at each call, so changing elapsed_ ages the entries of a store already
  // built on this clock.
  SteadyNow clock_ = [this] { return start_ + elapsed_; };
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(KeptResults, ImportSourcesAreCappedAndForgottenByTheirOwner) {
  ImportSources store(clock_);
  std::vector<std::string> tokens;
  for (int index = 0; index < 16; ++index) {
    // One second apart, so the first entry, owned by "b", is clearly the oldest.
    elapsed_ = seconds(index);
    tokens.push_back(
        keep_import_source(store, index % 2 ? "a" : "b", ImportSource{"/f" + std::to_string(index), "csv"}));
  }
  EXPECT_EQ(tokens.front().size(), 32U);
  // No entry is near 1800 seconds old yet, so only the cap can evict: the new entry of "a" pushes
  // out the oldest one, although it belongs to "b".
  elapsed_ = seconds(20);
  const std::string seventeenth = keep_import_source(store, "a", ImportSource{"/g", "xlsx"});
  EXPECT_EQ(store.size(), 16U);
  EXPECT_FALSE(import_file_gone_error(store, "b", tokens.front()));
  EXPECT_EQ(import_file_gone_error(store, "a", seventeenth)->path, "/g");

  // Forgetting with the wrong owner does nothing.
  forget_import_source(store, "b", seventeenth);
  EXPECT_TRUE(import_file_gone_error(store, "a", seventeenth));
  forget_import_source(store, "a", seventeenth);
  EXPECT_EQ(import_file_gone_error(store, "a", seventeenth).error().message, kImportFileGone);

  // The 15 entries left were created at seconds 1 to 15, so at 1820 even the youngest is 1805
  // seconds old and only the new one remains.
  elapsed_ = seconds(20 + 1800);
  (void)keep_import_source(store, "a", ImportSource{"/h", "csv"});
  EXPECT_EQ(store.size(), 1U);
}

// The lookup of a kept file: its own owner only, up to 1,799 whole seconds
// after it was opened, and it removes nothing.
TEST_F(KeptResults, ImportFileLookupByOwnerAndAge) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* owner;
    bool known_token;
    std::chrono::steady_clock::duration age;
    bool found;
  };
  const Case cases[] = {
      {"just opened", "a", true, seconds(0), true},
      {"1799 s", "a", true, seconds(1799), true},
      {"just short of 1800 s", "a", true, seconds(1800) - milliseconds(1), true},
      {"1800 s", "a", true, seconds(1800), false},
      {"another window's owner", "b", true, seconds(1), false},
      {"a token never given", "a", false, seconds(1), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ImportSources store(clock_);
    // Back to zero before keeping the file, so its age at lookup is exactly test.age and not the
    // difference from the previous case.
    elapsed_ = {};
    const std::string token = keep_import_source(store, "a", ImportSource{"/data/people.csv", "csv"});
    elapsed_ = test.age;
    const std::string asked = test.known_token ? token : new_import_token();
    // The second round would fail if the first lookup had taken the entry out.
    for (int lookup = 0; lookup < 2; ++lookup) {
      const Result<ImportSource> found = import_file_gone_error(store, test.owner, asked);
      if (test.found) {
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, (ImportSource{"/data/people.csv", "csv"}));
      } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, ErrorKind::queryError);
        EXPECT_EQ(found.error().message,
                  "This import file is no longer available \u2014 choose it again in the Open dialog.");
      }
    }
    EXPECT_EQ(store.size(), 1U) << "the lookup removes nothing";
  }
}

}  // namespace
}  // namespace pelmar
