// An agent reads a database's schema snapshot only through
// agent_schema_snapshot, which passes it through the schema-text mask of
// the connection it is read from: no other source of the folders that
// answer agents (the assistant's tools and bridge, the MCP server, rooms)
// calls the snapshot reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgentFolders[] = {"ai/tools", "ai/bridge", "ai/context", "ai/turns", "mcp", "rooms"};
// The one reader and its header.
constexpr std::string_view kMaskedReader[] = {"ai/tools/schema_diff_tool.cpp", "ai/tools/schema_diff_tool.hpp"};

bool is_test_file(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.find("test") != std::string::npos || name.find("fuzz") != std::string::npos;
}

TEST(AgentSchemaReads, OnlyTheMaskedReaderCallsTheSnapshotReads) {
  const fs::path root = PELMAR_SOURCE_DIR "/src";
  static const std::regex kSnapshotCall(R"re(\bsnapshot_(schema|tables|objects)\s*\()re");
  std::vector<std::string> faults;
  for (const std::string_view folder : kAgentFolders) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& file = entry.path();
      if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp")) continue;
      const std::string relative = fs::relative(file, root).generic_string();
      if (is_test_file(file) || std::ranges::find(kMaskedReader, relative) != std::end(kMaskedReader)) continue;
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (std::regex_search(text.str(), kSnapshotCall)) faults.push_back(relative);
    }
  }
  std::string listed;
  for (const std::string& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "read the snapshot through agent_schema_snapshot instead:" << listed;
}

}  // namespace
}  // namespace pelmar
