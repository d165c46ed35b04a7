// The multi-threaded task runtime on which every asynchronous command, job
// and event forwarder runs. Work posted here may block (database clients,
// files); the pool is sized for that.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace pelmar {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 0);  // 0: a default for this machine
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the work on a pool thread. Posting after shutdown() drops it.
  void post(std::function<void()> work);
  // Runs work that may block for as long as a server takes (a statement's
  // run, a grace timer) on a thread of its own, so that it never holds a pool
  // thread; on the pool when no thread can be started. Dropped after
  // shutdown().
  void spawn_blocking(std::function<void()> work);
  // Waits for posted and spawned work to finish and stops the threads.
  void shutdown();

 private:
  struct Impl;
  struct Spawned;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Spawned> spawned_;
};

}  // namespace pelmar
