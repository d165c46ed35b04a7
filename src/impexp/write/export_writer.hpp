// The export file writers: the format names, the interface the export runner
// feeds (columns once, then one row per call, then finish), and the opening
// of a writer for a target path. A writer writes beside the target and puts
// the finished file in its place only at `finish`: a writer dropped without
// it leaves the target as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

enum class ExportFormat { csv, tsv, json, ndjson, xlsx, parquet, sql };

inline constexpr std::string_view kUnsupportedExportFormat =
    "unsupported export format (csv, tsv, json, ndjson, xlsx, parquet, sql)";
inline constexpr std::string_view kGzipOnlyForText =
    "gzip applies to CSV, TSV, JSON, NDJSON and SQL exports (Excel and Parquet files are compressed already)";
inline constexpr std::string_view kDefaultSqlTable = "exported_rows";

// Exact lower-case names; "jsonl" is ndjson.
Result<ExportFormat> parse_export_format(std::string_view name);

// SQLite names a result column "NULL" when its declared type fixes no
// storage class: its values are integers, reals, texts and blobs alike.
bool holds_any_storage_class(std::string_view type_name);
// The warning for such a column whose numbers a text format writes as text.
inline constexpr std::string_view kUntypedNumbersAsText =
    "declared without a type, its numbers are written as text and read back as text into a column without a type";

// A blob in a SQLite column not declared BLOB comes as JSON binary
// (SqlSession::mark_untyped_blobs); a format with no bytes of its own writes
// it as base64 text, as it writes a blob column's, and says so, since the
// text is what comes back: "column <name>: declared …, its blobs are …".
std::string blobs_as_text_note(std::string_view column, std::string_view type_name);
// "declared without a type" for SQLite's "NULL", else "declared <type>".
std::string declared_type_words(std::string_view type_name);
// The base64 text of JSON binary.
std::string marked_blob_text(const nlohmann::json& value);

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Errors of these two are the file's write errors, already worded
  // "couldn't write the export file: …".
  virtual Result<void> begin(const std::vector<ColumnBrief>& columns) = 0;
  virtual Result<void> write_row(const std::vector<nlohmann::json>& row) = 0;
  // What `write_row` does for each row in turn, stopping at the first error,
  // with one result for the batch: a result a row costs more than a narrow row.
  virtual Result<void> write_rows(const std::vector<std::vector<nlohmann::json>>& rows);
  // Completes the file, moves it over the target and answers the rows written.
  virtual Result<std::uint64_t> finish() = 0;
  // Values the format could not hold as they were, each naming its column
  // and what was written instead; complete after `finish`.
  virtual std::vector<std::string> warnings() const { return {}; }

 protected:
  // A batch for writers that hold rows before they write: `take` keeps a row
  // and answers whether output is due, which `send` then writes.
  template <class Take, class Send>
  static Result<void> take_batch(const std::vector<std::vector<nlohmann::json>>& rows, Take&& take, Send&& send) {
    for (const auto& row : rows) {
      if (!take(row)) continue;
      if (auto sent = send(); !sent) return sent;
    }
    return {};
  }
};

// What the writers need of an export's settings.
struct WriterOptions {
  ExportFormat format = ExportFormat::csv;
  CsvOptions csv{};
  bool gzip = false;
  std::optional<SqlEngine> sql_dialect;  // none: PostgreSQL
  std::optional<std::string> sql_table;  // none or blank: exported_rows
  // The cells of json and jsonb columns are documents' texts, which JSON
  // files take as they are (SqlSession::keep_json_text).
  bool json_text = false;
};

// Checks the gzip rule and the delimiter and creates the output. The
// delimiter is checked after the output was created; the failed writer's
// temporary file goes with it.
Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::filesystem::path& path,
                                                         const WriterOptions& options);

// The text as a JSON string, as the refusals quote what the user gave.
std::string json_quoted(std::string_view text);

// An identifier quoted for the dialect as one name (a dot is no separator).
std::string quote_export_identifier(std::string_view name, SqlEngine dialect);

}  // namespace pelmar
