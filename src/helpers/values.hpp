// Small routines several commands share: the text of a loader value and of
// bytes, reading the start of a possibly gzip-compressed file, the error for
// malformed JSON input, the lookup of requested catalog columns and the key
// condition of grid edits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "helpers/typed_value.hpp"

namespace pelmar {

namespace json {
struct TextError;
}

using Bytes = std::vector<std::uint8_t>;

// One value handed to the bulk loader and the import writers; std::monostate
// is SQL NULL. A TypedValue stands for its text wherever a text would go.
using CellValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, Bytes, TypedValue>;

// The value as text; nothing for null. Doubles use the shortest round-trip
// digits without an exponent ("NaN", "Infinity", "-Infinity" for those);
// bytes are "\x" and their lower-case hex; a typed value its text.
std::optional<std::string> cell_text(const CellValue& value);

struct FileHead {
  Bytes bytes;
  bool gzipped = false;
};

// Largest head read_file_head ever returns, whatever the limit asked.
inline constexpr std::size_t kFileHeadCap = 262144;

// Up to min(limit, kFileHeadCap) bytes from the start of the file, after gzip
// decompression when the file begins with the gzip magic 1F 8B. I/O and
// decompression failures are kind internal with the system's or zlib's text.
Result<FileHead> read_file_head(const std::filesystem::path& path, std::size_t limit);

// Kind queryError: "invalid JSON at line L, column C: <reader message>".
AppError invalid_json_error(const json::TextError& error);

// Kind queryError with this message when a requested column is gone.
inline constexpr std::string_view kColumnNotInCatalog = "That column isn't in the catalog any more.";

// The catalog columns named by `names`, in that order: each name takes the
// first column whose `name` is byte-for-byte equal. Column is any record with
// a `name` member convertible to std::string_view.
template <class Column>
Result<std::vector<Column>> resolve_catalog_columns(const std::vector<std::string>& names,
                                                    const std::vector<Column>& columns) {
  std::vector<Column> resolved;
  resolved.reserve(names.size());
  for (const std::string& name : names) {
    auto found = std::find_if(columns.begin(), columns.end(),
                              [&](const Column& column) { return std::string_view(column.name) == name; });
    if (found == columns.end()) return fail(AppError::query(std::string(kColumnNotInCatalog)));
    resolved.push_back(*found);
  }
  return resolved;
}

// Supplied by the engine's statement builder: an identifier quoted for the
// dialect, and the right-hand side of "column = <value>" for a key value.
using QuoteIdentifier = std::function<std::string(std::string_view)>;
using KeyRightSide = std::function<std::string(const nlohmann::json&)>;

// "<quoted> = <right side>" or "<quoted> IS NULL" per key column, in the
// map's ascending column order, joined with " AND ".
std::string key_condition_text(const std::map<std::string, nlohmann::json>& key_values, const QuoteIdentifier& quote,
                               const KeyRightSide& right_side);

}  // namespace pelmar
