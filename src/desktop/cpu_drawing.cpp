#include "desktop/cpu_drawing.hpp"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace pelmar {

namespace {

// Mesa reads its boolean variables this way: anything but these words is
// its default, false.
bool mesa_true(std::string_view value) {
  for (const char* word : {"1", "true", "y", "yes"}) {
    if (value.size() == std::char_traits<char>::length(word) && ::strncasecmp(value.data(), word, value.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool may_open(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before other threads start
  return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

bool wants_cpu_drawing(const DrawingSetup& setup) {
  if (setup.cpu_rendering) return false;
  if (setup.always_software && mesa_true(*setup.always_software)) return true;
  return !setup.gpu_device;
}

bool has_gpu_device(const std::string& dev) {
  if (may_open(dev + "/nvidia0")) return true;
  const std::string dri = dev + "/dri";
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dri.c_str()), ::closedir);
  if (!folder) return false;
  while (const dirent* entry = ::readdir(folder.get())) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    const std::string_view name = entry->d_name;
    if (name.starts_with("renderD") && may_open(dri + "/" + entry->d_name)) return true;
  }
  return false;
}

void draw_with_cpu_without_gpu() {
  const DrawingSetup setup{variable(kCpuDrawingVariable), variable("LIBGL_ALWAYS_SOFTWARE"), has_gpu_device("/dev")};
  if (!wants_cpu_drawing(setup)) return;
  ::setenv(kCpuDrawingVariable, "1", 0);  // NOLINT(concurrency-mt-unsafe)
  // Mesa compositing the layers held a dialog's first frame hundreds of milliseconds (shaders built on first use),
  // and each later frame longer than drawing the page whole.
  ::setenv(kNoCompositingVariable, "1", 0);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace pelmar
