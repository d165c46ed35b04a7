/*
 * Builds a declaration from the lowercased name, which decides which of the catalog's numbers go
 * in parentheses, if any.
 */
#include "drivers/mssql/mssql_type_text.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace pelmar {

std::string format_mssql_type(std::string_view name, std::int16_t max_length, std::uint8_t precision,
                              std::uint8_t scale) {
  const std::string lowered = ascii_lowered(name);
  if (is_one_of(lowered, {"char", "varchar", "binary", "varbinary", "nchar", "nvarchar"})) {
    if (max_length == -1) return fmt::format("{}(max)", name);
    // max_length counts bytes and these two types use two per character, so nvarchar with 100
    // gives nvarchar(50).
    const bool wide = lowered == "nchar" || lowered == "nvarchar";
    return fmt::format("{}({})", name, wide ? max_length / 2 : max_length);
  }
  if (is_one_of(lowered, {"decimal", "numeric"})) return fmt::format("{}({},{})", name, precision, scale);
  if (is_one_of(lowered, {"time", "datetime2", "datetimeoffset"})) return fmt::format("{}({})", name, scale);
  // 53 is float's default precision, so the bare name already means it.
  if (lowered == "float" && precision != 53) return fmt::format("{}({})", name, precision);
  return std::string(name);
}

}  // namespace pelmar
