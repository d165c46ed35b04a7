// The folders of src/ depend only downward. Each row of kLayers is one layer,
// lowest first; a file may include its own folder and the folders of lower
// rows, never a folder of its own row or of a higher one. A folder missing
// from the table fails, so a new subsystem is placed on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {
namespace {

namespace fs = std::filesystem;

using LayerTable = std::vector<std::vector<std::string_view>>;

const LayerTable& layers() {
  static const LayerTable kLayers = {
      {"errors"},
      {"text"},
      {"records"},
      {"helpers", "resp", "redis_guard"},
      {"atomic_file", "credentials"},
      {"sql_text", "ssh_config", "history", "rooms/wire"},  // rooms/wire: the room endpoint's framing and signatures
      // ai/cli: the outside agent program; datamap: the data map's ids, files and cache
      {"params", "gate/readonly", "ai/secrets", "audit", "ddl/guard", "ai/cli", "datamap", "rooms/client"},
      {"dispatch", "gate/redact"},
      // the driver framework; the agents' allow-lists; the assistant's saved conversations and attached files
      {"drivers/mod", "gate/allow", "ai/store", "ai/files"},
      {"drivers/catalog", "gate/read_tx", "typemap", "ddl", "ai/prompt"},  // ai/prompt: the agent's system prompt
      {"drivers/postgres", "drivers/sqlite", "drivers/mysql", "drivers/redis", "drivers/mssql"},  // the engines
      {"gate/policy"},           // the policy's catalog reads and gate, over any engine
      {"drivers/catalog/code"},  // the code objects' catalog reads per engine
      // a turn's attached context under the policy
      {"ai/context"},
      {"tunnel", "registry", "sessions", "script", "ai/turns"},
      {"diff"},  // snapshots and the structural diff, pure computation
      {"connect"},
      {"jobs", "shell_commands", "impexp", "impexp/read", "impexp/write", "storymap", "library"},
      // the bulk loader (row feed, load targets); the engines' client tools; the assistant's kept workbooks
      {"impexp/bulk", "backup", "ai/spreadsheet"},
      {"connurl", "impexp/wizard"},
      {"conn_io"},
      {"commands", "desktop", "ai/mod"},  // ai/mod: the assistant's state and commands
      {"rooms"},                          // the agent rooms: codes, rules, hub, sealed files, commands
      {"audit_cmd", "roles", "code_objects", "ops"},
      {"datamap/build"},  // the data map's build from the catalog and its loading
      {"datamap_cmd"},    // the data-map commands: frame, gate, notes, links, domains, impact
      {"ai/tools"},       // the assistant's tool calls, over the commands, the grant listings and the server reads
      {"mcp"},            // the outside agents' server, with the map tools it shares with the assistant
      {"ai/bridge"},      // the turn start, the turn commands and the assistant's tool server
      {"migrate", "datasync", "cli"},  // migrations; data compare and copy; the command line on the MCP services
      {"lib"},                         // composition
      {"main"},
  };
  return kLayers;
}

// tests/support: the test servers' environment, for test sources only.
constexpr std::string_view kTestSupportFolder = "support";

std::optional<std::size_t> rank_of(const LayerTable& table, std::string_view folder) {
  for (std::size_t rank = 0; rank < table.size(); ++rank) {
    if (std::ranges::find(table[rank], folder) != table[rank].end()) return rank;
  }
  return std::nullopt;
}

// Tests, fuzz targets and the helpers they share ("..._support.hpp").
bool is_test_source(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.find("test") != std::string::npos || name.find("fuzz") != std::string::npos ||
         name.ends_with("_support.hpp");
}

std::vector<std::string> quoted_includes(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<std::string> includes;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) includes.push_back(match[1]);
  }
  return includes;
}

// One message per include that breaks the order, and per folder without a layer.
std::vector<std::string> include_order_faults(const fs::path& source_root, const LayerTable& table) {
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(source_root)) {
    const fs::path& file = entry.path();
    if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp")) continue;
    const fs::path relative = fs::relative(file, source_root);
    const std::string folder = relative.parent_path().generic_string();
    if (folder.empty()) continue;
    const auto own_rank = rank_of(table, folder);
    if (!own_rank) {
      faults.push_back(folder + " has no layer (add it to the layer table)");
      continue;
    }
    for (const std::string& include : quoted_includes(file)) {
      const std::string target = fs::path(include).parent_path().generic_string();
      if (target.empty() || target == folder) continue;
      if (target == kTestSupportFolder && is_test_source(file)) continue;
      const auto target_rank = rank_of(table, target);
      if (!target_rank || *target_rank >= *own_rank) {
        faults.push_back(relative.generic_string() + " includes " + include);
      }
    }
  }
  std::ranges::sort(faults);
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  return faults;
}

TEST(IncludeOrder, SourceTreeIncludesOnlyDownward) {
  const auto faults = include_order_faults(PELMAR_SOURCE_DIR "/src", layers());
  std::string listed;
  for (const auto& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "includes against the layer order:" << listed;
}

class IncludeOrderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pelmar-include-order-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, std::initializer_list<std::string_view> includes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (std::string_view include : includes) out << "#include \"" << include << "\"\n";
  }

  fs::path root_;
};

TEST_F(IncludeOrderFixture, ReportsUpwardSiblingAndUnplacedIncludes) {
  const LayerTable table = {{"low"}, {"mid", "peer"}, {"high"}};
  write("low/a.hpp", {"low/b.hpp", "b.hpp"});
  write("mid/c.cpp", {"low/a.hpp", "mid/c.hpp"});
  write("mid/d.cpp", {"high/e.hpp"});
  write("mid/f.cpp", {"peer/g.hpp"});
  write("mid/h_test.cpp", {"support/service_env.hpp"});
  write("high/i.cpp", {"support/service_env.hpp", "nowhere/j.hpp"});
  write("stray/k.cpp", {});
  EXPECT_EQ(
      include_order_faults(root_, table),
      (std::vector<std::string>{"high/i.cpp includes nowhere/j.hpp", "high/i.cpp includes support/service_env.hpp",
                                "mid/d.cpp includes high/e.hpp", "mid/f.cpp includes peer/g.hpp",
                                "stray has no layer (add it to the layer table)"}));
}

}  // namespace
}  // namespace pelmar
