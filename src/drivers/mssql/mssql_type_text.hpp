// The type of a SQL Server column or parameter as a declaration writes it,
// from the catalog's name, max_length, precision and scale. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar {

// The name keeps its case; only the match ignores it. Missing numbers are 0.
std::string format_mssql_type(std::string_view name, std::int16_t max_length, std::uint8_t precision,
                              std::uint8_t scale);

}  // namespace pelmar
