/*
 * Finds a cell by column name, then gives its value if it has the wanted type; the readers all go
 * through cell(), whose nullptr becomes their absent result.
 */
#include "drivers/mssql/mssql_rows.hpp"

namespace pelmar {

std::optional<std::string> MssqlRowReader::text(std::string_view name) const {
  const MssqlValue* value = cell(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> MssqlRowReader::integer(std::string_view name) const {
  const MssqlValue* value = cell(name);
  if (value == nullptr) return std::nullopt;
  // get_if matches only the exact alternative, so each width is tried in turn; widening to 64 bits
  // loses nothing.
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number;
  if (const auto* number = std::get_if<std::int32_t>(value)) return *number;
  if (const auto* number = std::get_if<std::int16_t>(value)) return *number;
  if (const auto* number = std::get_if<std::uint8_t>(value)) return *number;
  return std::nullopt;
}

bool MssqlRowReader::flag(std::string_view name) const {
  const MssqlValue* value = cell(name);
  if (value == nullptr) return false;
  const auto* bit = std::get_if<MssqlBit>(value);
  return bit != nullptr && bit->value;
}

const MssqlValue* MssqlRowReader::cell(std::string_view name) const {
  for (std::size_t index = 0; index < rows_.columns.size(); ++index) {
    // Names match case-sensitively and the first match wins. A row shorter than the column list
    // reads as missing, but `row_` itself is unchecked and must be a valid index.
    if (rows_.columns[index].name == name && index < rows_.rows[row_].size()) return &rows_.rows[row_][index];
  }
  return nullptr;
}

}  // namespace pelmar
