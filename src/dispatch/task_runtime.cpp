#include "dispatch/task_runtime.hpp"

#include <algorithm>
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

TaskRuntime::TaskRuntime(std::size_t threads)
    : impl_(std::make_unique<Impl>(threads == 0 ? default_threads() : threads)) {}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

void TaskRuntime::shutdown() { impl_->pool.join(); }

}  // namespace pelmar
