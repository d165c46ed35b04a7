/*
 * Checks the two decisions taken at program start: which mode an argument list selects, and which
 * data directory the environment yields. The mode cases are a plain table run through
 * choose_mode(). The directory cases change the process environment, so their fixture puts the
 * variable back afterwards.
 */
#include "lib/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelmar {
namespace {

// Puts a program path in front, because choose_mode() starts looking at index 1.
std::vector<std::string> with_program(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/pelmar");
  return arguments;
}

TEST(ModeChoice, ExactArgumentMatching) {
  const std::pair<std::vector<std::string>, Mode> cases[] = {
      {{}, Mode::desktop},
      {{"export"}, Mode::command_line},
      {{"import", "--format", "csv"}, Mode::command_line},
      {{"import", "--mcp"}, Mode::command_line},
      {{"export", "--mcp"}, Mode::command_line},
      {{"Export"}, Mode::desktop},
      {{"EXPORT"}, Mode::desktop},
      {{"--export"}, Mode::desktop},
      {{"file.sql", "export"}, Mode::desktop},
      {{"--mcp"}, Mode::mcp},
      {{"x", "--mcp"}, Mode::mcp},
      {{"--mcp", "x"}, Mode::mcp},
      {{"--MCP"}, Mode::desktop},
      {{"--mcp=1"}, Mode::desktop},
      {{"-mcp"}, Mode::desktop},
  };
  for (const auto& [arguments, mode] : cases) {
    EXPECT_EQ(choose_mode(with_program(arguments)), mode) << ::testing::PrintToString(arguments);
  }
  // The program path itself is never an argument.
  EXPECT_EQ(choose_mode({"--mcp"}), Mode::desktop);
  // The same words that select a mode at index 1 have no effect at index 0.
  EXPECT_EQ(choose_mode({"export"}), Mode::desktop);
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("PELMAR_DATA_DIR")) saved_ = value;
  }
  void TearDown() override {
    // Tells a variable that was unset from one that was empty: the first is removed again, the
    // second set back to "".
    if (saved_)
      setenv("PELMAR_DATA_DIR", saved_->c_str(), 1);
    else
      unsetenv("PELMAR_DATA_DIR");
  }
  std::optional<std::string> saved_;
};

TEST_F(DataDirTest, EnvironmentVariableRule) {
  setenv("PELMAR_DATA_DIR", "/tmp/pelmar-data", 1);
  EXPECT_EQ(data_dir_from_env(), "/tmp/pelmar-data");
  EXPECT_EQ(data_dir_from_env(std::filesystem::path("/explicit")), "/explicit");
  // Empty must act like unset, not as an empty path.
  setenv("PELMAR_DATA_DIR", "", 1);
  EXPECT_EQ(data_dir_from_env(), default_data_dir());
  unsetenv("PELMAR_DATA_DIR");
  EXPECT_EQ(data_dir_from_env(), default_data_dir());
  EXPECT_EQ(default_data_dir().filename(), kApplicationIdentifier);
}

}  // namespace
}  // namespace pelmar
