// The two sides of the bridge: every row of the composed command table must be a command of the page's catalogue
// (frontend/src/bridge/catalogue.expected.json, which the page's own tests hold its rows to) with the same
// argument keys. The catalogue may list commands this build does not have yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/command_table.hpp"

namespace pelmar {
namespace {

using Keys = std::vector<std::string>;
using Catalogue = std::map<std::string, Keys, std::less<>>;

// Sorted: the page sends an object, so only the set of keys crosses the bridge.
Keys sorted(Keys keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The page marks a key it leaves out when empty with a trailing "?"; the name on the wire has none.
std::string wire_key(std::string marked) {
  if (marked.ends_with('?')) marked.pop_back();
  return marked;
}

// The catalogue's commands, or a text saying why it could not be read.
std::variant<Catalogue, std::string> read_catalogue(const char* path) {
  std::ifstream file(path);
  if (!file) return std::string("cannot open ") + path;
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (!document.is_object()) return std::string(path) + " is not a JSON object";
  Catalogue catalogue;
  for (const auto& [command, keys] : document.items()) {
    if (!keys.is_array()) return command + ": the keys are not a list";
    Keys wire_keys;
    for (const nlohmann::json& key : keys) {
      if (!key.is_string()) return command + ": a key is not a string";
      wire_keys.push_back(wire_key(key.get<std::string>()));
    }
    catalogue.emplace(command, sorted(std::move(wire_keys)));
  }
  return catalogue;
}

std::string listed(const Keys& keys) {
  std::string text = "[";
  for (const std::string& key : keys) text += (text.size() > 1 ? ", " : "") + key;
  return text + "]";
}

// Keys of a second form of a command that the table takes and the page's catalogue, one row per command, can't
// list: diff_schema also takes two connection ids in place of its two sides.
const std::map<std::string_view, std::vector<std::string_view>> kSecondFormKeys{
    {"diff_schema", {"sourceId", "targetId"}}};

// One line per command whose row differs from the catalogue.
std::vector<std::string> differences(const std::vector<CommandSpec>& table, const Catalogue& catalogue) {
  std::vector<std::string> lines;
  for (const CommandSpec& row : table) {
    const auto entry = catalogue.find(row.name);
    if (entry == catalogue.end()) {
      lines.push_back(std::string(row.name) + ": not in the page's catalogue");
      continue;
    }
    Keys keys;
    const auto second = kSecondFormKeys.find(row.name);
    for (std::string_view key : row.argument_keys) {
      if (second == kSecondFormKeys.end() || std::ranges::find(second->second, key) == second->second.end())
        keys.emplace_back(key);
    }
    keys = sorted(std::move(keys));
    if (keys != entry->second) {
      lines.push_back(std::string(row.name) + ": the table takes " + listed(keys) + ", the page sends " +
                      listed(entry->second));
    }
  }
  return lines;
}

TEST(BridgeContract, EveryCommandRowMatchesThePageCatalogue) {
  auto read = read_catalogue(PELMAR_BRIDGE_CATALOGUE);
  ASSERT_TRUE(std::holds_alternative<Catalogue>(read)) << std::get<std::string>(read);
  const Catalogue& catalogue = std::get<Catalogue>(read);
  const std::vector<CommandSpec> table = application_commands();
  ASSERT_FALSE(table.empty());

  const std::vector<std::string> lines = differences(table, catalogue);
  std::string report;
  for (const std::string& line : lines) report += "\n  " + line;
  EXPECT_TRUE(lines.empty()) << lines.size() << " of " << table.size() << " commands differ:" << report;
}

TEST(BridgeContract, ReportsEachDifferingCommand) {
  const Catalogue catalogue{{"list_jobs", {}}, {"cancel_job", {"id"}}, {"connect", {"database", "id"}}};
  const auto row = [](std::string_view name, std::vector<std::string_view> keys) {
    return CommandSpec{name, Execution::task, std::move(keys), {}};
  };
  const std::vector<CommandSpec> table{row("list_jobs", {}), row("cancel_job", {"jobId"}),
                                       row("connect", {"id", "database"}), row("open_new_window", {})};
  EXPECT_EQ(differences(table, catalogue),
            (std::vector<std::string>{"cancel_job: the table takes [jobId], the page sends [id]",
                                      "open_new_window: not in the page's catalogue"}));
  EXPECT_EQ(wire_key("extraConnections?"), "extraConnections");
}

}  // namespace
}  // namespace pelmar
