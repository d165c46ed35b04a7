// The CSV cell rule of written CSV files (reject files, the audit export):
// a cell a spreadsheet would read as a formula gets "'" in front, then the
// usual quoting.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The one CSV rule (sql_text/cell_text.hpp) with the formula guard on and a
// comma as delimiter; an empty text gives an empty cell.
std::string csv_escape_cell(std::string_view text);

}  // namespace pelmar
