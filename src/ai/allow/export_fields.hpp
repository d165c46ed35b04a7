// The per-row step of the export writer: a row's values as CSV or TSV
// fields (with the spreadsheet formula guard) or as SQL literals of the
// target dialect. Pure functions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

enum class Engine;

struct CsvSettings {
  bool formula_guard = false;
  char delimiter = ',';
};

// One field per value; `numeric[i]` says whether column i is numeric.
std::vector<std::string> csv_fields(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                    const CsvSettings& settings);
// Header names: no column counts as numeric.
std::vector<std::string> csv_header_fields(const std::vector<std::string>& names, const CsvSettings& settings);

// One literal per value; MySQL also stands for MariaDB, Redis for no SQL
// target (the PostgreSQL rules).
std::vector<std::string> sql_literals(const std::vector<nlohmann::json>& values, const std::vector<bool>& numeric,
                                      Engine dialect);

// An optional sign, digits, optionally "." and digits; trimmed first.
bool is_plain_decimal(std::string_view text);

}  // namespace pelmar
