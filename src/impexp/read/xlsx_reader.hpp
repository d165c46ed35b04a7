// XLSX workbooks: the sheet names, and one sheet as a RowSource. The archive
// passes check_xlsx_archive first; each member is then inflated in chunks
// that are counted against its recorded size, and parsed by expat with any
// document type declaration refused, so no entity is ever expanded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/read/row_source.hpp"

namespace pelmar {

// The sheet names in workbook order.
Result<std::vector<std::string>> list_workbook_sheets(const std::filesystem::path& path, const ReadLimits& limits);

Result<std::unique_ptr<RowSource>> open_xlsx_source(const std::filesystem::path& path, const ReadOptions& options);

// A spreadsheet serial day number as text: "%Y-%m-%d" at midnight, else with
// the time, and milliseconds when there are any; none when it is no
// calendar date.
std::optional<std::string> serial_date_text(double serial, bool date1904);

}  // namespace pelmar
