#include "dispatch/task_runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dispatch/deadline_watcher.hpp"

namespace pelmar {

namespace {
// Commands block on database and file I/O, so the pool is wider than the
// core count; a handful of slow statements must not starve quick commands.
std::size_t default_threads() { return std::max<std::size_t>(8, 4 * std::thread::hardware_concurrency()); }

// A query run holds two blocking threads (the statement and its forwarder)
// for as long as it runs, so the bound leaves room for many open tabs.
constexpr std::size_t kDefaultBlockingThreads = 64;

// Enough for the main thread, a query's statement and its forwarder to allocate side by side.
constexpr int kMallocArenas = 4;

Result<void> run_catching(const std::function<void()>& work) {
  try {
    work();
    return {};
  } catch (const std::exception& error) {
    return fail(AppError::internal(fmt::format("pelmar: background work failed: {}", error.what())));
  } catch (...) {
    return fail(AppError::internal("pelmar: background work failed"));
  }
}

}  // namespace

void bound_thread_arenas() { ::mallopt(M_ARENA_MAX, kMallocArenas); }

void release_freed_memory() { ::malloc_trim(0); }

struct TaskRuntime::Impl {
  // Threads started as work needs them, up to a bound. The thread that went idle last runs the next work, so a
  // program running one query at a time keeps to the same few threads: each thread's stack pages and malloc cache
  // stay with it, and handing work to the thread that waited longest would touch every thread of the pool in turn.
  class WorkerPool {
   public:
    explicit WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}
    ~WorkerPool() { join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Dropped once join() has returned.
    void post(std::function<void()> work) {
      std::unique_lock lock(mutex_);
      if (joined_) return;
      if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->work = std::move(work);
        // Woken after the unlock, so it doesn't wake only to wait for the
        // lock still held here; a worker is never destroyed before join().
        lock.unlock();
        worker->wake.notify_one();
      } else if (workers_.size() < max_threads_ && !stopping_) {
        Worker& worker = workers_.emplace_back();
        worker.work = std::move(work);
        worker.thread = std::thread([this, &worker] { serve(worker); });
      } else {
        queue_.push_back(std::move(work));
      }
    }

    // Waits for the work posted so far, and the work it posts, then stops the threads.
    void join() {
      {
        std::lock_guard lock(mutex_);
        if (joined_) return;
        stopping_ = true;
        for (Worker* worker : idle_) worker->wake.notify_one();
        idle_.clear();
      }
      // No thread starts once stopping: the list no longer changes.
      for (Worker& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
      }
      std::lock_guard lock(mutex_);
      joined_ = true;
      queue_.clear();
    }

   private:
    struct Worker {
      std::thread thread;
      std::condition_variable wake;
      std::function<void()> work;  // guarded by mutex_: handed over by post
    };

    void serve(Worker& self) {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!self.work && !queue_.empty()) {
          self.work = std::move(queue_.front());
          queue_.pop_front();
        }
        if (self.work) {
          std::function<void()> work = std::move(self.work);
          self.work = nullptr;
          lock.unlock();
          work();
          work = nullptr;  // its captures are let go of outside the lock
          lock.lock();
          continue;
        }
        if (stopping_) return;
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.work || stopping_; });
      }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::list<Worker> workers_;                // guarded by mutex_; a list, so that a worker never moves
    std::vector<Worker*> idle_;                // guarded by mutex_: the last one went idle last
    std::deque<std::function<void()>> queue_;  // guarded by mutex_: work no thread was free for
    bool stopping_ = false;                    // guarded by mutex_
    bool joined_ = false;                      // guarded by mutex_
  };

  Impl(std::size_t threads, std::size_t blocking_threads) : pool(threads), blocking(blocking_threads) {}
  // First, so that it outlives the work whose deadlines it watches.
  DeadlineWatcher deadlines;
  WorkerPool pool;
  WorkerPool blocking;
  std::mutex mutex;
  bool blocking_stopped = false;  // guarded by mutex
};

TaskRuntime::TaskRuntime(std::size_t threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(threads == 0 ? default_threads() : threads,
                                   blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

DeadlineWatcher& TaskRuntime::deadlines() { return impl_->deadlines; }

void TaskRuntime::post(std::function<void()> work) { impl_->pool.post(std::move(work)); }

std::future<Result<void>> TaskRuntime::spawn_blocking(std::function<void()> work) {
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> future = outcome->get_future();
  std::lock_guard lock(impl_->mutex);
  if (impl_->blocking_stopped) {
    outcome->set_value(fail(AppError::internal("pelmar: the task runtime has shut down")));
    return future;
  }
  impl_->blocking.post([work = std::move(work), outcome] { outcome->set_value(run_catching(work)); });
  return future;
}

void TaskRuntime::shutdown() {
  // Commands may still spawn blocking work until their pool is drained.
  impl_->pool.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->blocking_stopped = true;
  }
  impl_->blocking.join();
}

}  // namespace pelmar
