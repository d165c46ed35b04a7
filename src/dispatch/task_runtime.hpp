// The multi-threaded task runtime on which every asynchronous command, job
// and event forwarder runs. Work posted here may block (database clients,
// files); the pool is sized for that.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>

#include "errors/app_error.hpp"

namespace pelmar {

// Bounds the C library's malloc arenas for the whole process. Each thread that allocates takes an arena of its own,
// up to eight per core, and a query's statement and forwarder land on any of the blocking pool's threads, so without
// a bound the memory kept by those arenas grows query after query. Call once, before the runtimes start.
void bound_thread_arenas();

// Gives the pages that freed memory leaves in the malloc arenas back to the system. A stream's batches and event
// texts are freed in a different order from the one they were made in, so the arenas keep free holes the next
// query does not fill exactly, and the resident set would creep up query after query. Call once a stream has ended.
void release_freed_memory();

class DeadlineWatcher;

class TaskRuntime {
 public:
  // 0: a default for this machine. The blocking pool bounds how many
  // statement runs, forwarders and grace timers wait at once; more queue.
  explicit TaskRuntime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the work on a pool thread. Posting after shutdown() drops it.
  void post(std::function<void()> work);
  // Runs work that may block for as long as a server takes (a statement's
  // run, a grace timer) on the blocking pool, so that it never holds a
  // command thread. The future answers once the work ended: an exception
  // that escaped it becomes its error (kind internal) instead of ending the
  // program. After shutdown() the work is dropped and the future answers an
  // error at once. The future may be discarded: it never blocks on
  // destruction.
  std::future<Result<void>> spawn_blocking(std::function<void()> work);
  // The one thread that watches the deadlines of reads run on this runtime.
  DeadlineWatcher& deadlines();
  // Waits for posted and spawned work to finish and stops the threads.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
