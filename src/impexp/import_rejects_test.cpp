/*
 * Checks that a remembered path is given to its owner alone, that storing a job again replaces its
 * path, and that the map empties itself past its limit.
 */
#include "impexp/import_rejects.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ImportRejects, RemembersRejectsForTheOwningWindowOnly) {
  ImportRejects rejects;
  store_import_rejects(rejects, "job-1", "main", "/tmp/rejects-1.csv");
  EXPECT_EQ(lookup_import_rejects(rejects, "job-1", "main"), std::filesystem::path("/tmp/rejects-1.csv"));
  // The repeated lookup shows that reading does not use up the entry.
  EXPECT_EQ(lookup_import_rejects(rejects, "job-1", "main"), std::filesystem::path("/tmp/rejects-1.csv"));
  EXPECT_EQ(lookup_import_rejects(rejects, "job-1", "other"), std::nullopt);
  EXPECT_EQ(lookup_import_rejects(rejects, "job-2", "main"), std::nullopt);

  store_import_rejects(rejects, "job-1", "main", "/tmp/again.csv");
  EXPECT_EQ(import_rejects_or_refusal(rejects, "job-1", "main").value(), std::filesystem::path("/tmp/again.csv"));
  auto refused = import_rejects_or_refusal(rejects, "job-1", "other");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "that import kept no rejected rows");
  EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
}

TEST(ImportRejects, ForgetsEverythingOnceMoreThan256JobsAreRemembered) {
  // With 256 jobs stored the limit is not yet exceeded, so "last" makes 257. With 257 stored, the
  // same call clears the map first and leaves only "last".
  for (const auto& [stored, after] : {std::pair{256, 257}, std::pair{257, 1}}) {
    ImportRejects rejects;
    for (int job = 0; job < stored; ++job) rejects.store("job-" + std::to_string(job), "main", "r.csv");
    rejects.store("last", "main", "last.csv");
    EXPECT_EQ(rejects.size(), static_cast<std::size_t>(after)) << stored;
    EXPECT_TRUE(rejects.lookup("last", "main").has_value());
  }
}

}  // namespace
}  // namespace pelmar
