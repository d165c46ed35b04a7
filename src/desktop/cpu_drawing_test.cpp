#include "desktop/cpu_drawing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace pelmar {
namespace {

constexpr std::nullopt_t kUnset = std::nullopt;

TEST(CpuDrawing, ChosenOnlyWithoutAGpuAndWithoutTheUsersSetting) {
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
    std::filesystem::create_directories(dev / "dri");
    for (const char* file : files) std::ofstream(dev / file).put('\0');
    EXPECT_EQ(has_gpu_device(dev.string()), gpu) << (files.size() > 0 ? *files.begin() : "nothing");
    std::filesystem::remove_all(dev);
  }
  EXPECT_FALSE(has_gpu_device(dev.string())) << "no folder";

  // One this user may only read (root may open anything).
  std::filesystem::create_directories(dev / "dri");
  std::ofstream(dev / "dri/renderD128").put('\0');
  std::filesystem::permissions(dev / "dri/renderD128", std::filesystem::perms::owner_read);
  if (::geteuid() != 0) {
    EXPECT_FALSE(has_gpu_device(dev.string())) << "read-only render node";
  }
  std::filesystem::remove_all(dev);
}

}  // namespace
}  // namespace pelmar
