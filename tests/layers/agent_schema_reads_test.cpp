// An agent reads a database's schema texts only through the readers of
// ai/tools/agent_schema_reads, which pass what they read through the
// schema-text mask of the connection it is read from: no other source of
// the folders that answer agents (the assistant's tools and bridge, the MCP
// server, rooms) calls the catalog's own readers of snapshots, structures
// and definitions.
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
constexpr std::string_view kMaskedReader[] = {"ai/tools/agent_schema_reads.cpp", "ai/tools/agent_schema_reads.hpp"};

bool is_test_file(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.find("test") != std::string::npos || name.find("fuzz") != std::string::npos;
}

// Each agent source outside the reader and `allowed` that calls one of the
// functions.
std::vector<std::string> sources_calling(const std::regex& calls, const std::vector<std::string_view>& allowed) {
  const fs::path root = PELMAR_SOURCE_DIR "/src";
  std::vector<std::string> found;
  for (const std::string_view folder : kAgentFolders) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& file = entry.path();
      if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp")) continue;
      const std::string relative = fs::relative(file, root).generic_string();
      if (is_test_file(file) || std::ranges::find(kMaskedReader, relative) != std::end(kMaskedReader) ||
          std::ranges::find(allowed, relative) != allowed.end()) {
        continue;
      }
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (std::regex_search(text.str(), calls)) found.push_back(relative);
    }
  }
  return found;
}

TEST(AgentSchemaReads, OnlyTheMaskedReaderCallsTheCatalogsReaders) {
  struct Readers {
    std::string_view what;
    const char* calls;
    std::vector<std::string_view> allowed{};
  };
  const Readers cases[] = {
      {"snapshots", R"re(\bsnapshot_(schema|tables|objects)\s*\()re"},
      {"table structures", R"re(\btable_(structure|snapshots)\s*\()re"},
      {"stored definitions", R"re(\b(object_definitions?|view_definition|function_definition)\s*\()re"},
      {"schema dumps and partitions",
       R"re(\b(schema_dump_text|script_schema|table_partitions|partition_statements)\s*\()re"},
      {"definition searches", R"re(\bsearch_definitions\s*\()re"},
      {"keys", R"re(\b(primary_key|incoming_foreign_keys)\s*\()re"},
      // The turn's prompt keeps only table and column names from it, and its
      // library sits below the reader's.
      {"tables' comments", R"re(\bschema_columns\s*\()re", {"ai/turns/turn_message.cpp"}},
  };
  for (const Readers& readers : cases) {
    const std::vector<std::string> faults = sources_calling(std::regex(readers.calls), readers.allowed);
    std::string listed;
    for (const std::string& fault : faults) listed += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << "read " << readers.what << " through ai/tools/agent_schema_reads instead:" << listed;
  }
}

}  // namespace
}  // namespace pelmar
