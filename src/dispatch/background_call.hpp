// Driver calls a command must be able to give up on (a deadline, a stop
// signal), and a command's file work, run on a thread of the runtime's
// spawn_blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

// Runs the work on a thread of its own and waits for it, the deadline or the
// stop signal, whichever comes first: none unless the work ended first. A
// call given up on keeps running; its late result is dropped on its own
// thread when it ends.
template <class T>
std::optional<T> call_in_background(TaskRuntime& runtime, std::function<T()> work,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    std::stop_token stop = {}) {
  // Shared by the waiter and the task; whoever lets go last frees the value.
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<T> value;  // guarded by mutex
  };
  auto slot = std::make_shared<Slot>();
  runtime.spawn_blocking([slot, work = std::move(work)] {
    T value = work();
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  const auto finished = [&slot] { return slot->value.has_value(); };
  if (deadline) {
    slot->done.wait_until(lock, stop, *deadline, finished);
  } else {
    slot->done.wait(lock, stop, finished);
  }
  if (!slot->value) return std::nullopt;
  std::optional<T> value = std::move(slot->value);
  slot->value.reset();
  return value;
}

// File work of a command: run on the blocking pool and waited for.
template <class T>
Result<T> on_blocking_pool(AppHandle& app, std::function<Result<T>()> work) {
  auto result = call_in_background<Result<T>>(app.runtime(), std::move(work), std::nullopt);
  if (!result) return fail(AppError::internal("the blocking task was cancelled"));
  return std::move(*result);
}

}  // namespace pelmar
