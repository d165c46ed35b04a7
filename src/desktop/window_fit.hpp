// Where a new window goes on its screen: inside the monitor's work area (the screen less its panels and docks), at
// the size asked for where the area holds it, smaller where it doesn't.
#pragma once

#include <optional>

#include "desktop/window_host.hpp"

namespace pelmar {

// A monitor's work area in logical pixels.
struct WorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct FittedWindow {
  WindowExtent inner_size;
  WindowExtent min_inner_size;
  std::optional<WindowPoint> position;  // absent: the shell places it, as asked
};

// `frame` is what the window manager's title bar and borders add to the inner size (nothing without them). A
// position asked for is moved the least that keeps the whole window in the area; without one, only the sizes change.
FittedWindow fit_into_work_area(WindowExtent inner, WindowExtent minimum, std::optional<WindowPoint> position,
                                WindowExtent frame, const WorkArea& area);

}  // namespace pelmar
