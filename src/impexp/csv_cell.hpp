// The CSV cell rule of written CSV files (reject files, the audit export):
// a cell a spreadsheet would read as a formula gets "'" in front, then the
// usual quoting.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// "'" before a text beginning with "=", "+", "-", "@", a tab or a carriage
// return; then, when it holds a comma, a double quote, a carriage return or
// a line feed, enclosed in double quotes with each double quote doubled.
std::string csv_escape_cell(std::string_view text);

}  // namespace pelmar
