// The column lists of generated DDL.
#pragma once

#include <string>
#include <vector>

#include "sql_text/quoting.hpp"

namespace pelmar {

// Each name quoted, joined by ", ".
inline std::string quoted_list(const std::vector<std::string>& names, QuoteIdent quote) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += quote(name);
  }
  return out;
}

}  // namespace pelmar
