/*
 * Puts a table of window requests through fit_into_work_area and compares inner size, minimum size
 * and position with what each row expects. A row holds one whole call and its result, so another
 * rule needs just another row. The rows differ in whether a position is asked for, whether a frame
 * adds to the window, and where the area's corner lies.
 */
#include "desktop/window_fit.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

constexpr std::nullopt_t kShellPlaces = std::nullopt;

TEST(WindowFit, InsideTheWorkAreaAtTheSizeAskedOrSmaller) {
  const WorkArea screen{0, 0, 1280, 800};
  // The panel takes 27 from the top, and 27 + 773 = 800 keeps the bottom edge where `screen` has
  // it. With the 37-high title bar the inner height can be 773 - 37 = 736 at most, and y then has
  // to be 27.
  const WorkArea under_a_panel{0, 27, 1280, 773};
  // Begins at x = 1280, so a fit that measured from 0 would fail its row: the furthest x is 1280 +
  // 1920 - 1100 = 2100, the furthest y 1080 - 780 = 300.
  const WorkArea second_monitor{1280, 0, 1920, 1080};
  const struct {
    const char* name;
    WindowExtent inner;
    WindowExtent minimum;
    std::optional<WindowPoint> position;
    WindowExtent frame;
    WorkArea area;
    FittedWindow expected;
  } cases[] = {
      {"a map's window 60 below its owner on an 800-high screen moves up",
       {1100, 780},
       {640, 440},
       WindowPoint{80, 60},
       {},
       screen,
       {{1100, 780}, {640, 440}, WindowPoint{80, 20}}},
      {"a window that fits stays as asked",
       {960, 680},
       {480, 360},
       WindowPoint{60, 60},
       {},
       screen,
       {{960, 680}, {480, 360}, WindowPoint{60, 60}}},
      {"past the right edge: moved left",
       {1100, 780},
       {640, 440},
       WindowPoint{1000, 0},
       {},
       screen,
       {{1100, 780}, {640, 440}, WindowPoint{180, 0}}},
      {"above and left of the area: moved in",
       {560, 700},
       {380, 460},
       WindowPoint{-40, -10},
       {},
       screen,
       {{560, 700}, {380, 460}, WindowPoint{0, 0}}},
      {"the title bar counts, under a panel: smaller and at the panel's edge",
       {1100, 780},
       {640, 440},
       WindowPoint{80, 60},
       {2, 37},
       under_a_panel,
       {{1100, 736}, {640, 440}, WindowPoint{80, 27}}},
      {"a screen smaller than the window and its minimum: both made smaller",
       {1280, 800},
       {980, 620},
       kShellPlaces,
       {},
       WorkArea{0, 0, 1024, 600},
       {{1024, 600}, {980, 600}, kShellPlaces}},
      {"on a second monitor the area's own corner counts",
       {1100, 780},
       {640, 440},
       WindowPoint{2900, 500},
       {},
       second_monitor,
       {{1100, 780}, {640, 440}, WindowPoint{2100, 300}}},
      {"an area that can't be read changes nothing",
       {1100, 780},
       {640, 440},
       WindowPoint{80, 60},
       {},
       WorkArea{},
       {{1100, 780}, {640, 440}, WindowPoint{80, 60}}},
  };
  for (const auto& c : cases) {
    const FittedWindow got = fit_into_work_area(c.inner, c.minimum, c.position, c.frame, c.area);
    EXPECT_EQ(got.inner_size.width, c.expected.inner_size.width) << c.name;
    EXPECT_EQ(got.inner_size.height, c.expected.inner_size.height) << c.name;
    EXPECT_EQ(got.min_inner_size.width, c.expected.min_inner_size.width) << c.name;
    EXPECT_EQ(got.min_inner_size.height, c.expected.min_inner_size.height) << c.name;
    // Must stop the test: the lines below read the expected position whenever `got` has one, and
    // reading an empty optional is undefined.
    ASSERT_EQ(got.position.has_value(), c.expected.position.has_value()) << c.name;
    if (got.position) {
      EXPECT_EQ(got.position->x, c.expected.position->x) << c.name;
      EXPECT_EQ(got.position->y, c.expected.position->y) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmar
