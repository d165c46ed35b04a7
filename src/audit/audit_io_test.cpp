// A file's state without its times must name the file as stat(2) does: the
// device and inode of a month file are shared, in ".flush", with writers
// that take them from fstat(2).
#include "audit/audit_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "audit/audit_test_support.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

void expect_same_state(const struct stat& got, const struct stat& want) {
  EXPECT_EQ(got.st_dev, want.st_dev);
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_EQ(got.st_mode, want.st_mode);
  EXPECT_EQ(got.st_nlink, want.st_nlink);
  EXPECT_EQ(got.st_size, want.st_size);
  EXPECT_EQ(got.st_mtim.tv_sec, 0);
}

TEST(AuditFileState, WithoutTimesNamesTheFileAsStatDoes) {
  TestFolder folder;
  write_bytes(folder / "2024-05.jsonl", std::string(1234, 'x'));
  ASSERT_EQ(::link((folder / "2024-05.jsonl").c_str(), (folder / "linked").c_str()), 0);
  fs::create_symlink(folder / "2024-05.jsonl", folder / "symlink");
  for (const char* name : {"2024-05.jsonl", "symlink", ""}) {
    SCOPED_TRACE(name);
    const fs::path path = folder / name;
    struct stat want {};
    ASSERT_EQ(::stat(path.c_str(), &want), 0);
    struct stat by_path {};
    ASSERT_EQ(stat_without_times(path.c_str(), &by_path), 0);
    expect_same_state(by_path, want);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat by_fd {};
    EXPECT_EQ(fstat_without_times(fd, &by_fd), 0);
    ::close(fd);
    expect_same_state(by_fd, want);
  }
  struct stat missing {};
  EXPECT_EQ(stat_without_times((folder / "none").c_str(), &missing), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace pelmar::audit
