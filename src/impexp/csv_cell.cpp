#include "impexp/csv_cell.hpp"

#include "sql_text/cell_text.hpp"

namespace pelmar {

std::string csv_escape_cell(std::string_view text) {
  // An empty cell stays empty here: these files have no nulls to tell apart.
  if (text.empty()) return {};
  return quote_csv_field(looks_like_formula(text) ? "'" + std::string(text) : std::string(text), ',');
}

}  // namespace pelmar
