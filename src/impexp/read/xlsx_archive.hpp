// The check an XLSX workbook passes before the spreadsheet reader opens it:
// the file size and, per archive member, the unzipped size and expansion
// ratio that the zip directory records. The reader must still count what it
// inflates: the directory may lie.
#pragma once

#include <filesystem>

#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

Result<void> check_xlsx_archive(const std::filesystem::path& path, const ReadLimits& limits);

}  // namespace pelmar
