// The check an XLSX workbook passes before the spreadsheet reader opens it:
// the file size and, per archive member, the unzipped size and expansion
// ratio that the zip directory records. The reader must still count what it
// inflates: the directory may lie.
#pragma once

#include <filesystem>
#include <memory>

#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

struct zip;

namespace pelmar {

struct ZipCloser {
  void operator()(::zip* archive) const;
};
using ZipArchive = std::unique_ptr<::zip, ZipCloser>;

// The archive opened for reading; "couldn't open the workbook: ..." when it
// is no zip, kind internal when the file itself can't be opened.
Result<ZipArchive> open_workbook_archive(const std::filesystem::path& path);

Result<void> check_xlsx_archive(const std::filesystem::path& path, const ReadLimits& limits);

}  // namespace pelmar
