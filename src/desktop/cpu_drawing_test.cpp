/*
 * Checks the choice of CPU drawing in three steps: the decision on plain values, the search for a
 * device in a temporary folder, and the environment variables that result. The first two neither
 * read nor change the environment, and their results do not depend on the machine's GPU. The last
 * one changes the process environment and unsets its variables at the end.
 */
#include "desktop/cpu_drawing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace pelmar {
namespace {

// Stands for a variable that is not set, which differs from one set to an empty text.
constexpr std::nullopt_t kUnset = std::nullopt;

TEST(CpuDrawing, ChosenOnlyWithoutAGpuAndWithoutTheUsersSetting) {
  // The user's own setting is looked at first and wins by being present, even when empty. Next
  // comes Mesa's variable, where only a true word counts, and last the device.
  const struct {
    const char* name;
    DrawingSetup setup;
    bool cpu;
  } cases[] = {
      {"no GPU", {kUnset, kUnset, false}, true},
      {"a GPU", {kUnset, kUnset, true}, false},
      {"a GPU, Mesa in software", {kUnset, "1", true}, true},
      {"a GPU, Mesa in software (a word)", {kUnset, "Yes", true}, true},
      {"a GPU, Mesa told not to", {kUnset, "0", true}, false},
      {"a GPU, Mesa's variable empty", {kUnset, "", true}, false},
      {"a GPU, Mesa's variable no boolean", {kUnset, "maybe", true}, false},
      {"no GPU, Mesa told not to", {kUnset, "false", false}, true},
      {"no GPU, the user chose GL", {"0", kUnset, false}, false},
      {"no GPU, the user chose the CPU", {"1", kUnset, false}, false},
      {"no GPU, the user's setting empty", {"", "1", false}, false},
      {"Mesa in software, the user chose GL", {"0", "1", true}, false},
  };
  for (const auto& [name, setup, cpu] : cases) EXPECT_EQ(wants_cpu_drawing(setup), cpu) << name;
}

TEST(CpuDrawing, AGpuIsARenderNodeOrNvidiasDeviceTheUserMayOpen) {
  const auto dev = std::filesystem::temp_directory_path() /
                   ("pelmar-dev-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Ordinary files serve as device nodes, because has_gpu_device looks at names and access rights
  // and not at the file type.
  const struct {
    std::initializer_list<const char*> files;
    bool gpu;
  } cases[] = {
      {{}, false},
      {{"dri/card0"}, false},  // a display-only driver
      {{"dri/card0", "dri/renderD128"}, true},
      {{"dri/renderD129"}, true},
      {{"nvidia0"}, true},
      {{"nvidiactl"}, false},
  };
  for (const auto& [files, gpu] : cases) {
    // Each row starts from a fresh folder; a renderD128 left from an earlier row would make the
    // nvidiactl row find a GPU. The dri folder exists even in the row without files, so a missing
    // one is checked after the loop.
    std::filesystem::create_directories(dev / "dri");
    for (const char* file : files) std::ofstream(dev / file).put('\0');
    EXPECT_EQ(has_gpu_device(dev.string()), gpu) << (files.size() > 0 ? *files.begin() : "nothing");
    std::filesystem::remove_all(dev);
  }
  EXPECT_FALSE(has_gpu_device(dev.string())) << "no folder";

  // One this user may only read (root may open anything).
  std::filesystem::create_directories(dev / "dri");
  std::ofstream(dev / "dri/renderD128").put('\0');
  // The search asks for read and write access together, so a node with read permission alone does
  // not count.
  std::filesystem::permissions(dev / "dri/renderD128", std::filesystem::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_FALSE(has_gpu_device(dev.string())) << "read-only render node";
  }
  std::filesystem::remove_all(dev);
}

// The variables as the user left them, or unset; Mesa told to draw in software, so a GPU here changes nothing.
TEST(CpuDrawing, WithoutAGpuTheLayersAreNotCompositedUnlessTheUserChose) {
  // A nullptr before the call means unset, which the columns after it spell "(unset)". In the last
  // row the choice of GL ends the call early, so compositing is left alone too.
  const struct {
    const char* name;
    const char* cpu_rendering;
    const char* no_compositing;
    const char* cpu_rendering_after;
    const char* no_compositing_after;
  } cases[] = {
      {"nothing set", nullptr, nullptr, "1", "1"},
      {"the user composites", nullptr, "0", "1", "0"},
      {"the user chose GL drawing", "0", nullptr, "0", "(unset)"},
  };
  // Overwrites or removes whatever the previous row left, so rows do not affect one another.
  const auto set = [](const char* name, const char* value) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's only thread
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  const auto value = [](const char* name) -> std::string {
    const char* found = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return found != nullptr ? found : "(unset)";
  };
  for (const auto& one : cases) {
    set("LIBGL_ALWAYS_SOFTWARE", "1");
    set(kCpuDrawingVariable, one.cpu_rendering);
    set(kNoCompositingVariable, one.no_compositing);
    draw_with_cpu_without_gpu();
    EXPECT_EQ(value(kCpuDrawingVariable), one.cpu_rendering_after) << one.name;
    EXPECT_EQ(value(kNoCompositingVariable), one.no_compositing_after) << one.name;
  }
  for (const char* name : {"LIBGL_ALWAYS_SOFTWARE", kCpuDrawingVariable, kNoCompositingVariable}) set(name, nullptr);
}

}  // namespace
}  // namespace pelmar
