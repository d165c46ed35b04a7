// Hand-over to the GTK main thread, where every GTK and WebKit call must
// run. Internal to the desktop folder.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <glib.h>

namespace pelmar::gtk {

// Runs `work` on the main loop's thread: inline when called there, else soon
// after while this returns at once. No other thread runs it, not even while no
// loop holds the context (a late answer at the end): WebKit's values are the
// main thread's alone. The callable may be move-only; it is destroyed on the
// main thread.
template <class Work>
void post_to_main(Work work) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    work();
    return;
  }
  auto* boxed = new Work(std::move(work));  // owned by the main loop until it has run
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Work*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
}

// Runs `work` on the main thread and waits for its result. Called on the
// main thread itself, it runs inline. The main loop must be running.
template <class Work>
auto call_on_main(std::thread::id main_thread, Work work) -> std::invoke_result_t<Work&> {
  using Value = std::invoke_result_t<Work&>;
  if (std::this_thread::get_id() == main_thread) return work();
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  post_to_main([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<Value>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace pelmar::gtk
