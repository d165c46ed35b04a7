// The import wizard's look at a file before loading it: the detected read
// options, a type guessed for each column from up to 1,000 rows, the type a
// new table of the target engine would get, and the first 100 rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/read/row_source.hpp"
#include "records/catalog_details.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

inline constexpr std::size_t kPreviewSampleRows = 1000;
inline constexpr std::size_t kPreviewShownRows = 100;
inline constexpr std::size_t kPreviewShownChars = 500;

// Blocking file work: callers run it on the blocking pool. With `detect` the
// options are detected first; with an engine each column gets its `sqlType`.
Result<ImportPreview> build_import_preview(const std::filesystem::path& path, const ReadOptions& options, bool detect,
                                           std::optional<SqlEngine> engine);

// The options with format, gzip, encoding and, for CSV, delimiter and header
// replaced by what the first 64 KiB of the content suggest.
Result<ReadOptions> detect_import_options(const std::filesystem::path& path, const ReadOptions& options);

// ",", ";", TAB or "|": the one whose count per line most of the first 30
// lines share.
std::string detect_delimiter(std::string_view text);
bool looks_like_header_row(const std::vector<ImportValue>& cells);
bool is_timestamp_text(std::string_view text);
bool is_date_text(std::string_view text);
std::vector<InferredType> infer_column_types(const std::vector<ImportRow>& rows, std::size_t columns);

// Digits a decimal column gets before the point beyond the most seen.
inline constexpr std::uint32_t kDecimalHeadroom = 4;

// The most digits and digits after the point an engine's exact numeric type
// holds (SQLite: what its double keeps exactly).
struct DecimalLimits {
  std::uint32_t precision = 0;
  std::uint32_t scale = 0;
};
DecimalLimits decimal_limits(SqlEngine engine);
// Whether the engine's exact numeric type holds every digit of a decimal
// column's values; one that doesn't is created as text.
bool decimal_fits(const InferredType& type, SqlEngine engine);

// The column type a new table gets for the inferred type on the engine.
std::string translate_column_type(const InferredType& type, SqlEngine engine);

// What the user should know of the types a new table gets from the
// preview's inferred types: numbers that only text holds exactly, and types
// that a longer file's later rows did not decide.
std::vector<std::string> created_type_notes(const ImportPreview& preview, SqlEngine engine);

// For a text file read as windows-1252 whose head isn't UTF-8: which line
// made it so, and how to have the byte refused instead. None otherwise.
Result<std::optional<std::string>> encoding_note(const std::filesystem::path& path, const ReadOptions& options,
                                                 ImportFormat format);

}  // namespace pelmar
