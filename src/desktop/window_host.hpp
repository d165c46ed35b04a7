// The native windows as the window commands and the window teardown see
// them: build a window for a label, bring one forward, read where it is,
// destroy it. The desktop shell implements it on the GTK main thread (calls
// from other threads wait for it); tests use a fake. Every member may be
// called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

struct WindowPoint {
  double x = 0;
  double y = 0;
};

struct WindowExtent {
  double width = 0;
  double height = 0;
};

// A monitor's area in physical pixels and its scale factor.
struct MonitorArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// A window to build. Sizes and position are logical pixels; the inner size
// is the page's area.
struct WindowSpec {
  std::string label;
  std::string title;
  WindowExtent inner_size;
  WindowExtent min_inner_size;
  std::optional<WindowPoint> position;  // absent: the shell places it
  // Runs on the main thread once the window is destroyed.
  std::function<void()> on_destroyed;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Fails with the shell's text, for instance when the label is taken.
  virtual Result<void> build_window(WindowSpec spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Geometry of an existing window; nothing when the window is gone.
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;
  virtual std::optional<WindowPoint> outer_position(std::string_view label) const = 0;  // physical pixels
  virtual std::optional<WindowExtent> outer_size(std::string_view label) const = 0;     // physical pixels
  virtual std::optional<MonitorArea> current_monitor(std::string_view label) const = 0;

  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  // Destroys at once: the page gets no chance to refuse.
  virtual Result<void> destroy_window(std::string_view label) = 0;
};

}  // namespace pelmar
