// Connection candidates in a .env file: URL variables (DATABASE_URL and
// friends) and the DB_* and REDIS_* variable groups. The line reader follows
// the usual dotenv rules: export prefixes, comments, quoting and $ references.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/connection_scans.hpp"

namespace pelmar::connurl {

struct EnvEntry {
  std::string name;
  std::string value;       // after quote processing, before expansion
  bool expandable = true;  // false for single-quoted values
};

using EnvPair = std::pair<std::string, std::string>;
using EnvTable = std::map<std::string, std::string, std::less<>>;

// Never fails: lines that are no variable are skipped.
std::vector<EnvEntry> read_env_entries(std::string_view text);
// Each name's last value as read (not expanded), so that a reference may
// name a variable defined further down.
EnvTable build_env_table(const std::vector<EnvEntry>& entries);
std::vector<EnvPair> expand_env_entries(const std::vector<EnvEntry>& entries, const EnvTable& table);
// read_env_entries, then both steps above.
std::vector<EnvPair> parse_env_lines(std::string_view text);

// ${NAME}, ${NAME:-default} and $NAME; an inserted value is not expanded again.
std::string expand_env_value(std::string_view value, const EnvTable& table);
// The last entry of the name; absent when it is empty or "null" in any case.
std::optional<std::string> lookup_env_value(const std::vector<EnvPair>& entries, std::string_view name);

EnvScan parse_env_text(std::string_view text);

}  // namespace pelmar::connurl
