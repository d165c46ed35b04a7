#include "impexp/write/export_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "impexp/write/export_write_test_support.hpp"

namespace pelmar {
namespace {

using atomic_file::testing_support::write_bytes;
using export_write_test::gunzip;
using export_write_test::read_bytes;
using export_write_test::TestFolder;

// Bytes past the 256 KiB buffer, some in one write larger than the buffer.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (int i = 0; i < 40000; ++i) out.push_back("row " + std::to_string(i) + ",value\n");
  out.push_back(std::string(kExportBufferBytes + 17, 'x'));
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
    EXPECT_EQ(temp.parent_path(), folder.path());
    for (const std::string& piece : pieces()) ASSERT_TRUE((*file)->write(piece));
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(read_bytes(target), "old contents\n");
    file->reset();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(read_bytes(target), "old contents\n");
  }
  auto file = ExportFile::create(target, false);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("new\n"));
  ASSERT_TRUE((*file)->commit());
  file->reset();
  EXPECT_EQ(read_bytes(target), "new\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(ExportFile, CreationFailureIsTheSystemText) {
  TestFolder folder;
  auto file = ExportFile::create(folder / "missing" / "out.csv", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "No such file or directory");
}

}  // namespace
}  // namespace pelmar
