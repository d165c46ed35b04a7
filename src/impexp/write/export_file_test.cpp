/*
 * Drives ExportFile against real files in a fresh folder: what a commit leaves at the target, what
 * dropping the object leaves, and which error text comes back when creation or a write fails. The
 * long tests take their content from pieces(), and gunzip unpacks a compressed result for
 * comparison with the plain bytes. A successful run is create, writes, then commit; destroying the
 * object before the commit is the discard path.
 */
#include "impexp/write/export_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "impexp/write/export_write_test_support.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::write_bytes;
using export_write_test::gunzip;
using export_write_test::read_bytes;
using export_write_test::TestFolder;

// Bytes past the 256 KiB buffer and past the step of the write-back, some in
// one write larger than both.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  // A row is 12 to 16 bytes long and all of them come to 628,890 bytes, so small writes alone fill
  // the buffer more than twice.
  for (int i = 0; i < 40000; ++i) out.push_back("row " + std::to_string(i) + ",value\n");
  out.push_back(std::string(kExportWriteBackBytes + 17, 'x'));
  out.push_back("tail\n");
  return out;
}

TEST(ExportFile, GzipUnpacksToThePlainBytes) {
  TestFolder folder;
  std::string expected;
  for (const bool gzip : {false, true}) {
    auto file = ExportFile::create(folder / (gzip ? "out.gz" : "out"), gzip);
    ASSERT_TRUE(file);
    for (const std::string& piece : pieces()) {
      // Gathered on the plain pass alone, so the gzip pass is held against the same bytes, not
      // against twice as many.
      if (!gzip) expected += piece;
      ASSERT_TRUE((*file)->write(piece));
    }
    ASSERT_TRUE((*file)->commit());
  }
  EXPECT_EQ(read_bytes(folder / "out"), expected);
  const std::string packed = read_bytes(folder / "out.gz");
  ASSERT_GE(packed.size(), 2U);
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(packed.size(), expected.size() / 4);
  EXPECT_EQ(gunzip(packed), expected);
}

TEST(ExportFile, ReplacesTheTargetOnlyWhenCommitted) {
  TestFolder folder;
  const auto target = folder / "report.csv";
  write_bytes(target, "old contents\n");
  for (const bool gzip : {false, true}) {
    auto file = ExportFile::create(target, gzip);
    ASSERT_TRUE(file);
    const auto temp = (*file)->temp_path();
    // A rename replaces a file in one step only within one file system, so the temporary file has
    // to sit beside its target.
    EXPECT_EQ(temp.parent_path(), folder.path());
    for (const std::string& piece : pieces()) ASSERT_TRUE((*file)->write(piece));
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(read_bytes(target), "old contents\n");
    // Destroys the ExportFile inside the result without a commit.
    file->reset();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(read_bytes(target), "old contents\n");
  }
  auto file = ExportFile::create(target, false);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("new\n"));
  ASSERT_TRUE((*file)->commit());
  // Destruction after the commit must leave the new target alone.
  file->reset();
  EXPECT_EQ(read_bytes(target), "new\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// A child process under a file-size limit: the write past it fails with the
// system's text, told by a later write or the commit when a thread of its
// own writes the gzip stream, and the existing target stays as it was.
TEST(ExportFile, WriteFailureLeavesNoPartialFile) {
  struct Case {
    bool gzip;
    rlim_t limit;  // below the file's size either way
  };
  // The repetitive pieces pack to far less than their plain size, so the gzip case gets the lower
  // limit.
  for (const auto& [gzip, limit] : {Case{false, 65536}, Case{true, 4096}}) {
    TestFolder folder;
    const auto target = folder / "big.csv";
    write_bytes(target, "old\n");
    // The limit and the ignored signal belong to a process, so a child takes them and the test
    // runner keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
      // child.
      const rlimit limits{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &limits);
      // Exit codes: 0 for the expected error text, 10 for any other outcome of the writes, 11 when
      // the file couldn't be created.
      int code = 10;
      {
        // The inner scope destroys the file before _exit, which runs no destructors; otherwise the
        // temporary file would stay and the count of folder entries below would fail.
        auto file = ExportFile::create(target, gzip);
        if (!file) ::_exit(11);
        Result<void> written;
        for (const std::string& piece : pieces()) {
          written = (*file)->write(piece);
          if (!written) break;
        }
        if (written) written = (*file)->commit();
        if (!written && written.error().message == "couldn't write the export file: File too large") code = 0;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (gzip ? "gzip" : "plain");
    EXPECT_EQ(read_bytes(target), "old\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  }
}

TEST(ExportFile, CreationFailureIsTheSystemText) {
  TestFolder folder;
  auto file = ExportFile::create(folder / "missing" / "out.csv", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "No such file or directory");
}

}  // namespace
}  // namespace pelmar
