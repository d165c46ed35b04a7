/*
 * Opens a workbook as a read-only zip and holds its recorded sizes to the limits before anything
 * is inflated. check_xlsx_archive looks at the file's size first, then opens the archive and walks
 * its directory, stopping at the first member that is too large or expands too much. The handle
 * sits in a ZipArchive, so leaving on an error closes it too. A file that can't be reached gives
 * an internal error, a refused workbook a query error.
 */
#include "impexp/read/xlsx_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "impexp/read/row_source.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Members of up to 1 MiB skip the ratio test: short repetitive XML can shrink a lot and still be
// harmless in size.
constexpr std::uint64_t kRatioFloor = 1048576;

}  // namespace

// Closes the archive without writing anything back.
void ZipCloser::operator()(zip_t* archive) const { zip_discard(archive); }

Result<ZipArchive> open_workbook_archive(const std::filesystem::path& path) {
  int code = 0;
  ZipArchive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (archive) return archive;
  zip_error_t reason;
  zip_error_init_with_code(&reason, code);
  // Copied before zip_error_fini, which frees the text that zip_error_strerror returns.
  const std::string text = zip_error_strerror(&reason);
  const bool system = zip_error_system_type(&reason) == ZIP_ET_SYS && code == ZIP_ER_OPEN;
  zip_error_fini(&reason);
  if (system) return fail(AppError::internal(text));
  return fail(AppError::query("couldn't open the workbook: " + text));
}

Result<void> check_xlsx_archive(const std::filesystem::path& path, const ReadLimits& limits) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::internal(error.message()));
  if (size > limits.xlsx_file_bytes) {
    return fail(AppError::query(
        fmt::format("the workbook is larger than the {} limit for Excel imports \u2014 save it as CSV and import that",
                    limit_text(limits.xlsx_file_bytes))));
  }
  auto opened = open_workbook_archive(path);
  if (!opened) return fail(std::move(opened).error());
  zip_t* archive = opened->get();
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < entries; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
      return fail(AppError::query(std::string("couldn't read the workbook: ") + zip_strerror(archive)));
    }
    const std::string name = stat.name != nullptr ? stat.name : "";
    const bool strings = ascii_lowered(name).ends_with("sharedstrings.xml");
    const std::uint64_t limit = strings ? limits.xlsx_strings_bytes : limits.xlsx_member_bytes;
    if (stat.size > limit) {
      return fail(AppError::query(
          fmt::format("the workbook's {} unzips to more than the {} limit \u2014 save the sheet as CSV and import that",
                      name, limit_text(limit))));
    }
    // A recorded packed size of zero would divide by zero. The division drops the fraction, so
    // with a limit of 500 a ratio of 500.9 still passes.
    const std::uint64_t packed = stat.comp_size == 0 ? 1 : stat.comp_size;
    if (stat.size > kRatioFloor && stat.size / packed > limits.xlsx_max_ratio) {
      return fail(AppError::query(
          fmt::format("the workbook's {} expands more than {}\u00d7 (a compression bomb?) \u2014 refusing to read it",
                      name, limits.xlsx_max_ratio)));
    }
  }
  return {};
}

}  // namespace pelmar
