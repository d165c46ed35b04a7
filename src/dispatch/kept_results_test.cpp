#include "dispatch/kept_results.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using std::chrono::seconds;

class KeptResults : public ::testing::Test {
 protected:
  SteadyNow clock_ = [this] { return start_ + elapsed_; };
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(KeptResults, ImportSourcesAreCappedAndForgottenByTheirOwner) {
  ImportSources store(clock_);
  std::vector<std::string> tokens;
  for (int index = 0; index < 16; ++index) {
    elapsed_ = seconds(index);
    tokens.push_back(
        keep_import_source(store, index % 2 ? "a" : "b", ImportSource{"/f" + std::to_string(index), "csv"}));
  }
  EXPECT_EQ(tokens.front().size(), 32U);
  elapsed_ = seconds(20);
  const std::string seventeenth = keep_import_source(store, "a", ImportSource{"/g", "xlsx"});
  EXPECT_EQ(store.size(), 16U);
  EXPECT_FALSE(import_file_gone_error(store, "b", tokens.front()));
  EXPECT_EQ(import_file_gone_error(store, "a", seventeenth)->path, "/g");

  forget_import_source(store, "b", seventeenth);
  EXPECT_TRUE(import_file_gone_error(store, "a", seventeenth));
  forget_import_source(store, "a", seventeenth);
  EXPECT_EQ(import_file_gone_error(store, "a", seventeenth).error().message, kImportFileGone);

  elapsed_ = seconds(20 + 1800);
  (void)keep_import_source(store, "a", ImportSource{"/h", "csv"});
  EXPECT_EQ(store.size(), 1U);
}

}  // namespace
}  // namespace pelmar
