/*
 * Opens an import file with the reader for its format, which is either given in the options or
 * detected from the file's name and first bytes. Default batch methods let a reader implement
 * whichever of two ways of handing out rows suits it. The remaining helpers build column names,
 * word limits and options for messages, and compare decimal texts by value, so that a double can
 * be checked against the text it was parsed from.
 */
#include "impexp/read/row_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "impexp/read/csv_reader.hpp"
#include "impexp/read/json_reader.hpp"
#include "impexp/read/parquet_reader.hpp"
#include "impexp/read/xlsx_reader.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar {

// Calls `refill_batch`, whose default calls `next_batch`. A reader that builds `next_batch` on
// this must therefore override `refill_batch`, or the two call each other without end.
Result<std::vector<ImportRow>> RowSource::refilled_batch(std::size_t max) {
  std::vector<ImportRow> batch;
  // The cap keeps a very large `max` from reserving memory for rows that may not exist; the batch
  // can still grow past it.
  batch.reserve(std::min(max, kRowBatchReserveCap));
  auto filled = refill_batch(batch, max);
  if (!filled) return fail(std::move(filled).error());
  return batch;
}

Result<void> RowSource::refill_batch(std::vector<ImportRow>& rows, std::size_t max) {
  auto batch = next_batch(max);
  if (!batch) return fail(std::move(batch).error());
  // Replaces the caller's rows altogether, so nothing of the former batch remains. On failure they
  // are left as they were.
  rows = std::move(*batch);
  return {};
}
namespace {

// Blanks that may come before the first character of a JSON text.
std::string_view skip_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of("\t\n\f\r ");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// The view borrows the head's bytes, so the head must outlive it.
std::string_view head_text(const FileHead& head) {
  return {reinterpret_cast<const char*>(head.bytes.data()), head.bytes.size()};
}

}  // namespace

// Units are powers of 1024 and the division rounds down, so a limit of 1.5 GiB reads "1 GB".
std::string limit_text(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kGiB = 1073741824;
  if (limit < kMiB) return fmt::format("{} bytes", limit);
  if (limit < kGiB) return fmt::format("{} MB", limit / kMiB);
  return fmt::format("{} GB", limit / kGiB);
}

std::string quoted_option_text(std::string_view text) { return json::escaped(text); }

// With a header, its own length decides and `count` is ignored. The header " id ", "", "id" gives
// "id", "column2", "id_2".
std::vector<std::string> make_column_names(const std::optional<std::vector<std::string>>& header, std::size_t count) {
  std::vector<std::string> names;
  if (!header) {
    for (std::size_t index = 1; index <= count; ++index) names.push_back(fmt::format("column{}", index));
    return names;
  }
  std::map<std::string, std::size_t, std::less<>> seen;
  for (std::size_t index = 0; index < header->size(); ++index) {
    std::string name(trim_unicode_white_space((*header)[index]));
    // Blanks are named before the counting, so a generated name also counts as a use of that name.
    if (name.empty()) name = fmt::format("column{}", index + 1);
    const std::size_t occurrence = ++seen[name];
    names.push_back(occurrence == 1 ? std::move(name) : fmt::format("{}_{}", name, occurrence));
  }
  return names;
}

Result<ImportFormat> detect_import_format(const std::filesystem::path& path) {
  std::string name = ascii_lowered(path.filename().string());
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (is_one_of(extension, {"pq", "parquet"})) return ImportFormat::parquet;
  if (is_one_of(extension, {"csv", "tsv", "txt", "psv", "tab"})) return ImportFormat::csv;
  if (is_one_of(extension, {"xlsx", "xlsm"})) return ImportFormat::xlsx;
  if (is_one_of(extension, {"jsonl", "ndjson"})) return ImportFormat::ndjson;
  // The extension alone does not tell an array from one object per line, so the first character
  // after any byte order mark and blanks decides. Anything but "{" is read as an array document.
  if (extension == "json") {
    auto head = read_file_head(path, 4096);
    if (!head) return fail(std::move(head).error());
    std::string_view text = head_text(*head);
    if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
    return skip_blanks(text).starts_with('{') ? ImportFormat::ndjson : ImportFormat::json;
  }
  auto head = read_file_head(path, 8);
  if (!head) return fail(std::move(head).error());
  std::string_view text = head_text(*head);
  if (text.starts_with("PAR1")) return ImportFormat::parquet;
  // This is the signature of any zip file, which is what an xlsx workbook is.
  if (text.starts_with("PK\x03\x04")) return ImportFormat::xlsx;
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  text = skip_blanks(text);
  if (text.starts_with('[')) return ImportFormat::json;
  if (text.starts_with('{')) return ImportFormat::ndjson;
  return ImportFormat::csv;
}

Result<std::unique_ptr<RowSource>> read_import_rows(const std::filesystem::path& path, const ReadOptions& options) {
  std::optional<ImportFormat> format = options.format;
  if (!format) {
    auto detected = detect_import_format(path);
    if (!detected) return fail(std::move(detected).error());
    format = *detected;
  }
  switch (*format) {
    case ImportFormat::csv: return open_csv_source(path, options);
    case ImportFormat::json: return open_json_source(path, options, JsonMode::array);
    case ImportFormat::ndjson: return open_json_source(path, options, JsonMode::lines);
    case ImportFormat::xlsx: return open_xlsx_source(path, options);
    case ImportFormat::parquet: return open_parquet_source(path, options.limits);
  }
  return fail(AppError::internal("unknown import format"));
}

// Reduces a number to one normal form, so equal values compare equal however they are written. For
// "-1.50e3" the digits are 150 and the exponent 3 - 2 = 1; dropping the trailing zero gives 15 and
// 2, that is -15 * 10^2.
std::optional<DecimalDigits> decimal_digits(std::string_view text) {
  DecimalDigits out;
  if (text.starts_with('-')) {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t mark = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, mark);
  if (mark != std::string_view::npos) {
    std::string_view power = text.substr(mark + 1);
    // `std::from_chars` does not accept a leading plus sign.
    if (power.starts_with('+')) power.remove_prefix(1);
    const auto [end, error] = std::from_chars(power.data(), power.data() + power.size(), out.exponent);
    // Refuses an empty exponent, one with trailing characters and one too large for the type.
    if (error != std::errc() || end != power.data() + power.size()) return std::nullopt;
  }
  for (const char byte : mantissa) {
    if (byte == '.') continue;
    if (!is_ascii_digit(byte)) return std::nullopt;
    out.digits += byte;
  }
  if (const std::size_t point = mantissa.find('.'); point != std::string_view::npos)
    out.exponent -= static_cast<long long>(mantissa.size() - point - 1);
  // When all digits are zeros the search returns npos, and the minimum turns that into erasing the
  // whole string.
  out.digits.erase(0, std::min(out.digits.find_first_not_of('0'), out.digits.size()));
  while (!out.digits.empty() && out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  // A fresh value drops the sign and exponent, so "-0", "0.00" and "0e5" are all the same zero.
  if (out.digits.empty()) return DecimalDigits{};
  return out;
}

bool double_holds_text(double value, std::string_view text) {
  // `std::to_chars` writes the shortest text that reads back as the same double. For
  // "9007199254740993" the nearest double is 9007199254740992, so the digits differ and the answer
  // is false, while "0.10" matches 0.1. Infinity and NaN yield no digits and so never match.
  std::array<char, 40> shortest{};
  const auto written = std::to_chars(shortest.data(), shortest.data() + shortest.size(), value);
  const auto held = decimal_digits(std::string_view(shortest.data(), written.ptr));
  const auto wanted = decimal_digits(text);
  return held && wanted && *held == *wanted;
}

}  // namespace pelmar
