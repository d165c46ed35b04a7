#include "desktop/window_fit.hpp"

#include <algorithm>

namespace pelmar {

namespace {

// The start of a span of `length` moved the least that keeps it inside [from, from + room], or at `from` when it
// can't fit.
double keep_inside(double start, double length, double from, double room) {
  return std::max(from, std::min(start, from + room - length));
}

}  // namespace

FittedWindow fit_into_work_area(WindowExtent inner, WindowExtent minimum, std::optional<WindowPoint> position,
                                WindowExtent frame, const WorkArea& area) {
  if (area.width <= 0 || area.height <= 0) return {inner, minimum, position};
  const WindowExtent room{std::max(1.0, area.width - frame.width), std::max(1.0, area.height - frame.height)};
  FittedWindow fitted{{std::min(inner.width, room.width), std::min(inner.height, room.height)},
                      {std::min(minimum.width, room.width), std::min(minimum.height, room.height)},
                      std::nullopt};
  if (position) {
    fitted.position =
        WindowPoint{keep_inside(position->x, fitted.inner_size.width + frame.width, area.x, area.width),
                    keep_inside(position->y, fitted.inner_size.height + frame.height, area.y, area.height)};
  }
  return fitted;
}

}  // namespace pelmar
