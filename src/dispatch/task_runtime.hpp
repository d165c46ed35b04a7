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
  // Waits for posted work to finish and stops the threads.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
