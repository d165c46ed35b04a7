#include "dispatch/task_runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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

struct TaskRuntime::Impl {
  Impl(std::size_t threads, std::size_t blocking_threads) : pool(threads), blocking(blocking_threads) {}
  boost::asio::thread_pool pool;
  boost::asio::thread_pool blocking;
  std::mutex mutex;
  bool blocking_stopped = false;  // guarded by mutex
};

TaskRuntime::TaskRuntime(std::size_t threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(threads == 0 ? default_threads() : threads,
                                   blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

std::future<Result<void>> TaskRuntime::spawn_blocking(std::function<void()> work) {
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> future = outcome->get_future();
  std::lock_guard lock(impl_->mutex);
  if (impl_->blocking_stopped) {
    outcome->set_value(fail(AppError::internal("pelmar: the task runtime has shut down")));
    return future;
  }
  boost::asio::post(impl_->blocking, [work = std::move(work), outcome] { outcome->set_value(run_catching(work)); });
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
