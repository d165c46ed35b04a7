// The lock of a state file: deleted only when no one holds it, and a locker
// whose file was deleted while it waited holds the file the path names.
#include "atomic_file/state_file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file/test_folder.hpp"
#include "support/eventually.hpp"

namespace pelmar::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing_support::TestFolder;

// Whether some descriptor holds the lock file at the path now.
bool held_at_path(const fs::path& file) {
  UniqueFd probe(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe.valid()) return false;
  return ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whether someone waits in flock on the file: the kernel lists each blocked
// waiter as a "->" line naming the file's inode.
bool waited_on(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST(StateFileLock, DeletedOnlyWhenNoOneHoldsItAndItsTargetIsUnused) {
  struct Case {
    std::string name;
    bool unused;
    // Holds the lock (or not) while the removal runs; the holding ends with the test's scope.
    std::function<std::function<void()>(const fs::path& target)> hold;
    bool removed;
  };
  const auto nobody = [](const fs::path&) { return std::function<void()>([] {}); };
  const std::vector<Case> cases = {
      {"no one holds it", true, nobody, true},
      {"its target still uses it", false, nobody, false},
      {"this process holds it", true,
       [](const fs::path& target) {
         auto lock = std::make_shared<std::optional<StateFileLock>>(lock_state_file(target).value());
         return std::function<void()>([lock] { lock->reset(); });
       },
       false},
      {"another process holds it", true,
       [](const fs::path& target) {
         int ready[2];
         int done[2];
         EXPECT_EQ(::pipe(ready), 0);
         EXPECT_EQ(::pipe(done), 0);
         const pid_t child = ::fork();
         if (child == 0) {
           ::close(done[1]);
           auto lock = lock_state_file(target);
           char byte = 1;
           if (!lock || ::write(ready[1], &byte, 1) != 1) ::_exit(2);
           (void)::read(done[0], &byte, 1);
           ::_exit(0);
         }
         ::close(ready[1]);
         ::close(done[0]);
         char byte = 0;
         EXPECT_EQ(::read(ready[0], &byte, 1), 1);
         ::close(ready[0]);
         return std::function<void()>([child, done = done[1]] {
           ::close(done);
           int status = 0;
           ::waitpid(child, &status, 0);
         });
       },
       false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TestFolder folder;
    const fs::path target = folder / "room.json";
    { ASSERT_TRUE(lock_state_file(target)); }
    const auto release = test_case.hold(target);
    bool asked = false;
    EXPECT_EQ(remove_state_file_lock(target,
                                     [&] {
                                       asked = true;
                                       return test_case.unused;
                                     }),
              test_case.removed);
    release();
    EXPECT_EQ(fs::exists(lock_path(target)), !test_case.removed);
    if (test_case.removed || !test_case.unused) {
      EXPECT_TRUE(asked) << "asked under the lock";
    }
  }
  TestFolder folder;
  EXPECT_FALSE(remove_state_file_lock(folder / "none.json", [] { return true; }));
  EXPECT_FALSE(fs::exists(lock_path(folder / "none.json"))) << "never made to be deleted";
}

TEST(StateFileLock, AWaiterWhoseFileWasDeletedHoldsTheFileThePathNames) {
  TestFolder folder;
  const fs::path target = folder / "room.json";
  std::optional<StateFileLock> first(lock_state_file(target).value());
  std::promise<void> locked;
  std::promise<void> checked;
  std::thread waiter([&] {
    auto lock = lock_state_file(target);
    ASSERT_TRUE(lock);
    locked.set_value();
    checked.get_future().wait();
  });
  // The waiter opens the file and waits on it; its holder then deletes it.
  EXPECT_TRUE(test::eventually([&] { return waited_on(lock_path(target)); }, std::chrono::seconds(10)));
  ASSERT_EQ(::unlink(lock_path(target).c_str()), 0);
  first.reset();
  locked.get_future().wait();
  EXPECT_TRUE(held_at_path(lock_path(target))) << "the waiter holds a file no other locker opens";
  checked.set_value();
  waiter.join();
}

}  // namespace
}  // namespace pelmar::atomic_file
