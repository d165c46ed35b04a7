// The one interface every import file is read through: the column names
// once, then rows in batches, with progress figures and warnings. Opening a
// file picks the reader by format (CSV, JSON, NDJSON, XLSX, Parquet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

// One cell of an imported row: Null, Text, Int, Float, Bool or Bytes.
using ImportValue = CellValue;
using ImportRow = std::vector<ImportValue>;

// A batch never reserves room for more rows than this up front.
inline constexpr std::size_t kRowBatchReserveCap = 16384;

// An opened file, owned by one task at a time; dropping it closes the file.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  // Up to `max` rows; an empty batch is the end of the file.
  virtual Result<std::vector<ImportRow>> next_batch(std::size_t max) = 0;
  // The same written over `rows`, which ends up holding just the batch. A reader that can keeps the rows' cells
  // and their strings for the next batch, so a caller that hands the same rows back reads without allocating.
  virtual Result<void> refill_batch(std::vector<ImportRow>& rows, std::size_t max);
  virtual std::uint64_t bytes_done() const = 0;
  virtual std::optional<std::uint64_t> total_bytes() const = 0;
  virtual std::optional<std::uint64_t> total_rows() const { return std::nullopt; }
  virtual std::vector<std::string> warnings() const { return {}; }
  // The file's columns (by position) that load into a json column: a reader whose values are typed gives their
  // cells as each value's own JSON text, so a string stays a string document. Others hold that text already.
  virtual void keep_document_text(const std::vector<bool>& /*columns*/) {}

 protected:
  // next_batch of a reader whose own way is refill_batch: a new batch refilled.
  Result<std::vector<ImportRow>> refilled_batch(std::size_t max);
};

// Blocking: callers run it, and every later call on the source, on the
// blocking pool.
Result<std::unique_ptr<RowSource>> read_import_rows(const std::filesystem::path& path, const ReadOptions& options);

// The format from the file name (a final ".gz" dropped) or, without a known
// extension, from the first bytes.
Result<ImportFormat> detect_import_format(const std::filesystem::path& path);

// Header names trimmed, blanks named "column<n>", repeats suffixed "_2",
// "_3"...; without a header "column1" to "column<count>".
std::vector<std::string> make_column_names(const std::optional<std::vector<std::string>>& header, std::size_t count);

// "1048575 bytes", "16 MB", "64 GB".
std::string limit_text(std::uint64_t limit);

// An option's text as a JSON string (quotes, backslashes and control
// characters escaped), for messages.
std::string quoted_option_text(std::string_view text);

// A decimal as its significant digits and the power of ten of the last one.
struct DecimalDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long long exponent = 0;
  bool operator==(const DecimalDigits&) const = default;
};

// Nothing for a text that is no plain JSON number (an optional "-", digits
// with an optional point, an optional exponent).
std::optional<DecimalDigits> decimal_digits(std::string_view text);

// Whether the double is the number its text wrote, digit for digit.
bool double_holds_text(double value, std::string_view text);

}  // namespace pelmar
