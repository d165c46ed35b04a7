/*
 * Exercises the library's file functions directly on real folders, without the command layer. The
 * tests put files under root(), or under outside() for what lies beyond the library, call the
 * functions and compare both the answers and the bytes on disk. Between them they pin down what
 * the listing leaves out and where it stops, when a save is a conflict, and which charts follow a
 * renamed or deleted query.
 */
#include "library/library_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_test_support.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using library_test::read_bytes;
using library_test::write_file;

class LibraryFiles : public ::testing::Test, protected library_test::LibraryFixture {
 protected:
  // The functions for existing files take a full path, while creating and renaming take a name
  // relative to the root; this builds the former.
  std::string in_root(const std::string& rel) const { return (root() / rel).string(); }
};

// An entry without a rel shows up as "(none)", so it fails the comparison visibly.
std::vector<std::string> rels(const LibraryListing& listing) {
  std::vector<std::string> found;
  for (const LibraryEntry& entry : listing.entries) found.push_back(entry.rel.value_or("(none)"));
  return found;
}

TEST_F(LibraryFiles, ListingSkipsHiddenLinkedDeepAndUndecodableFiles) {
  // Starts without a root folder: the first listing has to make it and come back empty.
  fs::remove_all(root());
  Library library = make_library();
  auto empty = list_library_files(library);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->truncated);

  write_file(root() / "b.sql", "-- name: B\nselect 1");
  write_file(root() / "NOTES.SQL", "x");
  write_file(root() / ".draft.sql", "x");
  write_file(root() / ".git" / "x.sql", "x");
  write_file(root() / "daily.vl.json", "{}");
  // The byte E9 alone is "é" in Latin-1 but not valid UTF-8, so the file can't be decoded.
  write_file(root() / "legacy.sql", "caf\xE9");
  // 13 bytes of header line and 300,000 spaces make 300,013 bytes, above the 262,144 up to which
  // the listing reads a text.
  write_file(root() / "big.sql", "-- name: Big\n" + std::string(300'000, ' '));
  write_file(outside() / "o.sql", "x");
  // If the link were followed, o.sql would appear as an entry and "linked" as a folder.
  fs::create_directory_symlink(outside(), root() / "linked");
  fs::path deep = root();
  // Puts a query at each of the depths 1 to 8; the one at depth 8 is past the limit and must be
  // missing below.
  for (int depth = 1; depth <= 8; ++depth) {
    deep /= "d" + std::to_string(depth);
    write_file(deep / "q.sql", "x");
  }
  auto listing = list_library_files(library);
  ASSERT_TRUE(listing);
  // Capitals sort before small letters, and "d2/..." before "q.sql", so deeper queries come first.
  EXPECT_EQ(rels(*listing),
            (std::vector<std::string>{"NOTES.SQL", "b.sql", "big.sql", "d1/d2/d3/d4/d5/d6/d7/q.sql",
                                      "d1/d2/d3/d4/d5/d6/q.sql", "d1/d2/d3/d4/d5/q.sql", "d1/d2/d3/d4/q.sql",
                                      "d1/d2/d3/q.sql", "d1/d2/q.sql", "d1/q.sql"}));
  EXPECT_EQ(listing->folders.size(), 7u);
  EXPECT_EQ(listing->folders.back(), "d1/d2/d3/d4/d5/d6/d7");
  // Too big for the listing to read: the size is known, but the header stays empty although the
  // file has a name line.
  const LibraryEntry& big = listing->entries[2];
  EXPECT_EQ(big.text, std::nullopt);
  EXPECT_EQ(big.header, LibraryHeader{});
  EXPECT_EQ(big.size, 300'013u);
  EXPECT_EQ(listing->entries[1].text, "-- name: B\nselect 1");
  EXPECT_EQ(listing->entries[1].header.name, "B");
  // Opening the same file reads it whole, and now the name is found.
  auto whole = read_query_file(library, in_root("big.sql"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text.size(), 300'013u);
  EXPECT_EQ(whole->entry.header.name, "Big");
  // Left out of the listing without a word, the file does give a reason when it is opened.
  EXPECT_TRUE(
      read_query_file(library, in_root("legacy.sql")).error().message.starts_with("“legacy.sql” can't be opened"));
}

TEST_F(LibraryFiles, AQueryOverTheCapIsRefusedAndStillListed) {
  const Library library = make_library();
  write_file(root() / "huge.sql", "-- name: Huge\n");
  // Growing the file fills it with zero bytes, which gives the size without writing 16 MiB.
  fs::resize_file(root() / "huge.sql", kMaxQueryFileBytes + 1);
  auto refused = read_query_file(library, in_root("huge.sql"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "“huge.sql” is larger than 16 MiB, more than Pelmar opens as a saved query. Open it in a text editor, or "
            "split it into smaller files.");
  // The cap itself is still allowed; one byte more is not.
  fs::resize_file(root() / "huge.sql", kMaxQueryFileBytes);
  EXPECT_TRUE(read_query_file(library, in_root("huge.sql")));
  // The listing doesn't read a file of this size, so the cap for opening doesn't keep it out.
  auto listing = list_library_files(library);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].size, kMaxQueryFileBytes);
}

TEST_F(LibraryFiles, ListingStopsAtFiveThousandEntries) {
  // One file more than the limit, which is the smallest number that gives a truncated listing.
  for (int index = 0; index < 5001; ++index) write_file(root() / ("q" + std::to_string(index) + ".sql"), "");
  auto listing = list_library_files(make_library());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 5000u);
  EXPECT_TRUE(listing->truncated);
  // With exactly 5,000 left the count is the same, but the listing is now complete.
  fs::remove(root() / "q0.sql");
  listing = list_library_files(make_library());
  EXPECT_EQ(listing->entries.size(), 5000u);
  EXPECT_FALSE(listing->truncated);
}

TEST_F(LibraryFiles, SaveChecksTheModificationTime) {
  Library library = make_library();
  // The body ends in "\r\n", so the header line must too; ".sql" is added to the name.
  auto created = create_query_file(library, "reports/new", "select 1\r\n", LibraryHeader{"New", {}, {}, {}, {}, {}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->text, "-- name: New\r\nselect 1\r\n");
  EXPECT_EQ(created->entry.rel, "reports/new.sql");
  EXPECT_EQ(read_bytes(root() / "reports" / "new.sql"), created->text);
  auto again = create_query_file(library, "reports/new", "x", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(again.error().message, "“reports/new” already exists in the query library");
  // A header without fields adds nothing, not even an empty line.
  EXPECT_EQ(create_query_file(library, "plain", "body", LibraryHeader{})->text, "body");

  const std::string path = in_root("reports/new.sql");
  const std::int64_t mtime = created->entry.mtime_ms;
  // One millisecond off is enough for a conflict, in either direction, since the times are
  // compared for equality. The detail gives both values.
  auto conflict = write_query_file(library, path, "select 2", mtime + 1);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(conflict.error().message, "“new.sql” changed on disk since it was opened.");
  EXPECT_EQ(conflict.error().detail,
            "expected mtime " + std::to_string(mtime + 1) + ", found " + std::to_string(mtime));
  ASSERT_TRUE(write_query_file(library, path, "select 2", mtime));
  // Without an expected time the save goes ahead, although the file has changed since `mtime`.
  ASSERT_TRUE(write_query_file(library, path, "select 3", std::nullopt));
  EXPECT_EQ(read_bytes(root() / "reports" / "new.sql"), "select 3");
  // The folder goes as well. The save makes it again, and the outdated time doesn't matter because
  // there is no file to compare with.
  fs::remove_all(root() / "reports");
  ASSERT_TRUE(write_query_file(library, path, "select 4", mtime)) << "a deleted file is written anew";
  EXPECT_EQ(read_bytes(root() / "reports" / "new.sql"), "select 4");
}

TEST_F(LibraryFiles, RenameMovesTheChartAndNeverOverwrites) {
  Library library = make_library();
  write_file(root() / "q.sql", "-- name: q\n-- chart: q.vl.json\nselect 1\n");
  write_file(root() / "q.vl.json", "{}\n");
  write_file(root() / "taken.sql", "keep me");
  // The refusal has to come before anything moves: taken.sql keeps its text, and q.sql is still
  // there for the next steps.
  auto taken = rename_query_file(library, in_root("q.sql"), "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::conflictOnCommit);
  EXPECT_EQ(taken.error().message, "“taken” already exists in the query library");
  EXPECT_EQ(read_bytes(root() / "taken.sql"), "keep me");
  EXPECT_EQ(rename_query_file(library, in_root("q.sql"), "../x").error().message,
            "“../x” is not a valid name inside the query library");

  // Moving to another folder takes the chart along under its old name. In the text just the name
  // line changes, from q to p.
  auto moved = rename_query_file(library, in_root("q.sql"), "sub/p");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->rel, "sub/p.sql");
  EXPECT_EQ(read_bytes(root() / "sub" / "p.sql"), "-- name: p\n-- chart: q.vl.json\nselect 1\n");
  EXPECT_TRUE(fs::exists(root() / "sub" / "q.vl.json"));
  EXPECT_FALSE(fs::exists(root() / "q.sql"));

  auto same_folder = rename_query_file(library, in_root("sub/p.sql"), "sub/r");
  ASSERT_TRUE(same_folder);
  EXPECT_TRUE(fs::exists(root() / "sub" / "q.vl.json")) << "a rename within the folder keeps the chart in place";

  // Remembering the outside file lets it through authorize_query_path, so the refusals below come
  // from the rename's and the delete's own check for the library.
  write_file(outside() / "o.sql", "x");
  ASSERT_TRUE(library.remember_query_file(outside() / "o.sql", true));
  EXPECT_EQ(rename_query_file(library, (outside() / "o.sql").string(), "o").error().message,
            "Only files inside the query library can be renamed here.");
  EXPECT_EQ(delete_query_file(library, (outside() / "o.sql").string()).error().message,
            "Only files inside the query library can be deleted here.");
}

// q.sql names the chart that is its default, q.vl.json, and it is deleted too. s.sql names
// shared.vl.json, which other queries might use, so that file stays.
TEST_F(LibraryFiles, DeleteTakesOnlyTheDefaultChartAndMkdirAnswersItsRel) {
  Library library = make_library();
  write_file(root() / "q.sql", "-- chart: q.vl.json\n");
  write_file(root() / "q.vl.json", "{}");
  write_file(root() / "s.sql", "-- chart: shared.vl.json\n");
  write_file(root() / "shared.vl.json", "{}");
  ASSERT_TRUE(delete_query_file(library, in_root("q.sql")));
  ASSERT_TRUE(delete_query_file(library, in_root("s.sql")));
  EXPECT_FALSE(fs::exists(root() / "q.vl.json"));
  EXPECT_TRUE(fs::exists(root() / "shared.vl.json"));

  // Spaces around each part are dropped, and the answer shows the name actually used.
  EXPECT_EQ(*make_library_folder(library, " A / B "), "A/B");
  // Making a folder that exists is no error and gives the same answer.
  EXPECT_EQ(*make_library_folder(library, "A/B"), "A/B");
  // A plain file in the way is not taken for an existing folder.
  write_file(root() / "file", "");
  EXPECT_EQ(make_library_folder(library, "file").error().kind, ErrorKind::internal);
}

}  // namespace
}  // namespace pelmar
