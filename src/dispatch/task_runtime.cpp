#include "dispatch/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace pelmar {

namespace {
// Commands block on database and file I/O, so the pool is wider than the
// core count; a handful of slow statements must not starve quick commands.
std::size_t default_threads() { return std::max<std::size_t>(8, 4 * std::thread::hardware_concurrency()); }
}  // namespace

struct TaskRuntime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

// The threads of spawn_blocking. Shared with each of them, so that a thread
// finishing after shutdown() returned still finds its counter.
struct TaskRuntime::Spawned {
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;  // guarded by mutex
  bool stopped = false;     // guarded by mutex
};

TaskRuntime::TaskRuntime(std::size_t threads)
    : impl_(std::make_unique<Impl>(threads == 0 ? default_threads() : threads)),
      spawned_(std::make_shared<Spawned>()) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) {
  {
    std::lock_guard lock(spawned_->mutex);
    if (spawned_->stopped) return;
    ++spawned_->running;
  }
  auto finish = [spawned = spawned_] {
    std::lock_guard lock(spawned->mutex);
    --spawned->running;
    spawned->finished.notify_all();
  };
  try {
    std::thread([work, finish] {
      work();
      finish();
    }).detach();
  } catch (const std::system_error&) {
    post([work = std::move(work), finish] {
      work();
      finish();
    });
  }
}

void TaskRuntime::shutdown() {
  impl_->pool.join();
  std::unique_lock lock(spawned_->mutex);
  spawned_->stopped = true;
  spawned_->finished.wait(lock, [this] { return spawned_->running == 0; });
}

}  // namespace pelmar
