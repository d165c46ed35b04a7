// The icon of every window: a 32 × 32 rounded square drawn at start, so no
// image file ships beside the program.
#include <array>
#include <cstdint>
#include <vector>

#include "desktop/shell_impl.hpp"

namespace pelmar {

namespace {

// on_mark has its bars as plain coordinates for this size, so a change here needs new ones there.
constexpr int kIconSize = 32;
constexpr int kCornerRadius = 7;
constexpr std::array<std::uint8_t, 3> kFill{0x2f, 0x5b, 0xd6};
constexpr std::array<std::uint8_t, 3> kMark{0xf4, 0xf6, 0xfb};

// Measures from the nearest corner's centre, with 7 and 24 as the inner bounds. Pixel (2, 3) gives
// 25 + 16 = 41, within 49, and is drawn; (0, 0) gives 98 and is left out. Along a straight edge
// one distance is 0, so the pixel stays in.
bool inside_rounded_square(int x, int y) {
  const int inner_low = kCornerRadius;
  const int inner_high = kIconSize - 1 - kCornerRadius;
  const int dx = x < inner_low ? inner_low - x : (x > inner_high ? x - inner_high : 0);
  const int dy = y < inner_low ? inner_low - y : (y > inner_high ? y - inner_high : 0);
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

// Three stacked bars, like rows of a table.
bool on_mark(int x, int y) {
  if (x < 9 || x > 22) return false;
  return (y >= 9 && y <= 11) || (y >= 15 && y <= 17) || (y >= 21 && y <= 23);
}

}  // namespace

void install_window_icon() {
  // Zeroed, so the corner pixels skipped below stay fully transparent. On the heap because the
  // pixbuf uses these bytes without copying them; its destroy callback deletes the vector.
  auto* pixels = new std::vector<std::uint8_t>(static_cast<std::size_t>(kIconSize * kIconSize * 4), 0);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      if (!inside_rounded_square(x, y)) continue;
      const auto& colour = on_mark(x, y) ? kMark : kFill;
      auto* pixel = pixels->data() + static_cast<std::size_t>((y * kIconSize + x) * 4);
      pixel[0] = colour[0];
      pixel[1] = colour[1];
      pixel[2] = colour[2];
      pixel[3] = 0xff;
    }
  }
  auto icon = gtk::adopt(gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4,
      [](guchar* /*data*/, gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, pixels));
  // GTK holds its own reference to the default icon, so the pixels outlive `icon`.
  gtk_window_set_default_icon(icon.get());
}

}  // namespace pelmar
