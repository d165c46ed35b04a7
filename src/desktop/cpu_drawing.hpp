// Whether WebKit draws the pages with the CPU. It draws and composites their
// layers through GL, and on a machine without a GPU that GL is Mesa's software
// rasterizer, dearer than WebKit's own CPU drawing. No GTK or WebKit headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// WebKitGTK's switch: "1" draws with the CPU, "0" through GL.
inline constexpr const char* kCpuDrawingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// WebKitGTK's switch for composited layers: anything but "0" draws the page
// as one picture, with no layers for GL to blend.
inline constexpr const char* kNoCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

struct DrawingSetup {
  // WEBKIT_SKIA_ENABLE_CPU_RENDERING and LIBGL_ALWAYS_SOFTWARE, when set.
  std::optional<std::string_view> cpu_rendering;
  std::optional<std::string_view> always_software;
  // A GPU device this user may open (see has_gpu_device).
  bool gpu_device = false;
};

// True when the user has left the choice open and GL would be software: no
// GPU device, or Mesa told to draw in software.
bool wants_cpu_drawing(const DrawingSetup& setup);

// Whether `dev` (the device folder, "/dev") holds a DRM render node
// (dri/renderD*) or NVIDIA's own device (nvidia0) that this user may open for
// reading and writing. A card node alone is no GPU: display-only drivers
// (simpledrm, many virtual machines' screens) make one without a render node.
bool has_gpu_device(const std::string& dev);

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 and WEBKIT_DISABLE_COMPOSITING_MODE=1
// when wants_cpu_drawing says so, each unless the user set it. Call it before
// any other thread starts and before WebKit's web context is made: WebKit's
// processes inherit the environment.
void draw_with_cpu_without_gpu();

}  // namespace pelmar
