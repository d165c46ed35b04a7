// A WindowHost for tests: windows are plain records with a scripted
// geometry; every request is recorded in order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window_host.hpp"

namespace pelmar {

// Stands in for the shell's windows without opening any. A test scripts windows and failures
// first, runs the code under test, then reads requests() and built(). One mutex guards all state,
// so calls may come from several threads.
class FakeWindowHost : public WindowHost {
 public:
  struct Window {
    WindowSpec spec;
    double scale = 1;
    // Empty means that the host cannot tell the position, which lets a test script that answer
    // too; size and monitor work the same way.
    std::optional<WindowPoint> position;  // physical pixels, as the test scripts them
    std::optional<WindowExtent> size;     // physical
    std::optional<MonitorArea> monitor;
  };

  // A window that exists before the test (the caller of a command).
  void add(std::string label, double scale = 1, std::optional<WindowPoint> position = std::nullopt,
           std::optional<WindowExtent> size = std::nullopt, std::optional<MonitorArea> monitor = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Adding a label again replaces the earlier window, whereas build_window refuses a taken
    // label. Nothing is recorded, as this is setup and not a request.
    Window window{WindowSpec{label, "", {}, {}, std::nullopt, nullptr}, scale, position, size, monitor};
    windows_.insert_or_assign(std::move(label), std::move(window));
  }
  // Works once: the next build_window uses the text up, and builds after it succeed again.
  void fail_next_build(std::string text) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(text);
  }
  // Stays in force for every later focus call, unlike the build failure.
  void fail_focus(std::string text) {
    std::lock_guard lock(mutex_);
    focus_failure_ = std::move(text);
  }
  // Returns a copy, so the result stays valid after the window is destroyed. Windows from add()
  // are found too, with a spec that holds little more than the label.
  std::optional<WindowSpec> built(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(std::string(label));
    if (found == windows_.end()) return std::nullopt;
    return found->second.spec;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Result<void> build_window(WindowSpec spec) override {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so a failed build shows in requests() as well.
    requests_.push_back("build " + spec.label);
    if (build_failure_) {
      auto text = std::move(*build_failure_);
      // Moving the text out leaves the optional engaged, so without the reset the next build would
      // fail too.
      build_failure_.reset();
      return fail(AppError::internal(text));
    }
    if (windows_.contains(spec.label)) return fail(AppError::internal("label taken: " + spec.label));
    // A built window has scale 1 and no position, size or monitor; a test that needs geometry
    // calls add() instead.
    Window window{spec, 1, std::nullopt, std::nullopt, std::nullopt};
    windows_.emplace(spec.label, std::move(window));
    return {};
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    // Labels come out in the map's sorted order, not in the order the windows were made.
    for (const auto& entry : windows_) labels.push_back(entry.first);
    return labels;
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    // The reader returns an optional rather than a plain double, because read() takes its return
    // type from it and must be able to return nullopt.
    return read(label, [](const Window& window) { return std::optional<double>(window.scale); });
  }
  std::optional<WindowPoint> outer_position(std::string_view label) const override {
    return read(label, [](const Window& window) { return window.position; });
  }
  std::optional<WindowExtent> outer_size(std::string_view label) const override {
    return read(label, [](const Window& window) { return window.size; });
  }
  std::optional<MonitorArea> current_monitor(std::string_view label) const override {
    return read(label, [](const Window& window) { return window.monitor; });
  }
  Result<void> unminimize(std::string_view label) override { return record("unminimize", label, std::nullopt); }
  Result<void> show(std::string_view label) override { return record("show", label, std::nullopt); }
  Result<void> focus(std::string_view label) override { return record("focus", label, focus_failure_); }

  // Destroys like the shell: the window's own callback runs after it is gone.
  Result<void> destroy_window(std::string_view label) override {
    // Declared outside the locked block so that the callback runs after the unlock. It may then
    // call this host again; under the lock, that would lock the same std::mutex twice.
    std::function<void()> on_destroyed;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back("destroy " + std::string(label));
      auto found = windows_.find(std::string(label));
      if (found == windows_.end()) return fail(AppError::internal("no window"));
      // Moved out before the erase, which destroys the spec that holds it.
      on_destroyed = std::move(found->second.spec.on_destroyed);
      windows_.erase(found);
    }
    if (on_destroyed) on_destroyed();
    return {};
  }

 private:
  // Looks up and reads under one lock, so the window cannot vanish in between. An unknown label
  // gives nullopt.
  template <class Reader>
  auto read(std::string_view label, Reader reader) const -> decltype(reader(std::declval<const Window&>())) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(std::string(label));
    if (found == windows_.end()) return std::nullopt;
    return reader(found->second);
  }
  Result<void> record(std::string_view what, std::string_view label, const std::optional<std::string>& failure) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::string(what) + " " + std::string(label));
    // The request is already recorded here. A missing window is reported ahead of a scripted
    // failure, so fail_focus shows only for windows that exist.
    if (!windows_.contains(std::string(label))) return fail(AppError::internal("no window"));
    if (failure) return fail(AppError::internal(*failure));
    return {};
  }

  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;     // guarded by mutex_
  std::vector<std::string> requests_;         // guarded by mutex_
  std::optional<std::string> build_failure_;  // guarded by mutex_
  std::optional<std::string> focus_failure_;  // guarded by mutex_
};

}  // namespace pelmar
