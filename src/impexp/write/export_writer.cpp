/*
 * Chooses and opens the writer for an export and holds the wording that several formats share.
 * open_export_writer refuses gzip for xlsx and parquet before it creates anything, hands those two
 * to their own writers, and gives the other formats an ExportFile owned by a TextExportWriter. The
 * base write_rows builds a batch call out of write_row for writers that don't override it. The
 * note functions build on each other, so the warnings describe a column's type in the same words.
 */
#include "impexp/write/export_writer.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "helpers/base64.hpp"
#include "impexp/write/parquet_writer.hpp"
#include "impexp/write/text_writer.hpp"
#include "impexp/write/xlsx_writer.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The size must match the entries: a spare one would have an empty name and the first format, so
// an empty input would be read as csv.
constexpr std::array<std::pair<std::string_view, ExportFormat>, 8> kFormatNames{{
    {"csv", ExportFormat::csv},
    {"tsv", ExportFormat::tsv},
    {"json", ExportFormat::json},
    {"ndjson", ExportFormat::ndjson},
    {"jsonl", ExportFormat::ndjson},
    {"xlsx", ExportFormat::xlsx},
    {"parquet", ExportFormat::parquet},
    {"sql", ExportFormat::sql},
}};

// tsv ignores the setting. The other formats that come here need one of the four characters or the
// word "tab"; an empty text is refused.
Result<char> export_delimiter(const ExportFormat format, const std::string& text) {
  if (format == ExportFormat::tsv) return '\t';
  if (text == "," || text == ";" || text == "|" || text == "\t") return text.front();
  if (text == "tab") return '\t';
  return fail(AppError::query("unsupported CSV delimiter " + json_quoted(text) + " (use , ; tab or |)"));
}

}  // namespace

std::string json_quoted(std::string_view text) {
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw while an error message is being built.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> ExportWriter::write_rows(const std::vector<std::vector<nlohmann::json>>& rows) {
  for (const auto& row : rows) {
    // Rows before the failing one have already gone to the writer.
    if (auto written = write_row(row); !written) return written;
  }
  return {};
}

bool holds_any_storage_class(std::string_view type_name) { return type_name == "NULL"; }

std::string declared_type_words(std::string_view type_name) {
  return holds_any_storage_class(type_name) ? "declared without a type" : "declared " + std::string(type_name);
}

// For a column c declared TEXT the note starts "column c: declared TEXT, its blobs are written as
// base64 text".
std::string blobs_as_text_note(std::string_view column, std::string_view type_name) {
  return "column " + std::string(column) + ": " + declared_type_words(type_name) +
         ", its blobs are written as base64 text and read back as that text" +
         (holds_any_storage_class(type_name) ? " into a column without a type" : "");
}

std::string marked_blob_text(const nlohmann::json& value) {
  // get_binary throws on other JSON types, so callers test is_binary first.
  const auto& bytes = value.get_binary();
  return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<ExportFormat> parse_export_format(std::string_view name) {
  // The comparison is exact, so "CSV" or " csv" is refused.
  for (const auto& [text, format] : kFormatNames)
    if (text == name) return format;
  return fail(AppError::query(std::string(kUnsupportedExportFormat)));
}

Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::filesystem::path& path,
                                                         const WriterOptions& options) {
  if (options.gzip && (options.format == ExportFormat::xlsx || options.format == ExportFormat::parquet)) {
    return fail(AppError::query(std::string(kGzipOnlyForText)));
  }
  if (options.format == ExportFormat::parquet) {
    auto writer = ParquetExportWriter::create(path);
    if (!writer) return fail(std::move(writer).error());
    // Moves the concrete writer into a pointer to the interface; the virtual destructor lets it be
    // destroyed through that.
    return std::unique_ptr<ExportWriter>(std::move(*writer));
  }
  if (options.format == ExportFormat::xlsx) {
    auto writer = XlsxExportWriter::create(path);
    if (!writer) return fail(std::move(writer).error());
    return std::unique_ptr<ExportWriter>(std::move(*writer));
  }
  auto file = ExportFile::create(path, options.gzip);
  if (!file) return fail(std::move(file).error());
  // The created file goes with `file` when the delimiter is refused.
  auto delimiter = export_delimiter(options.format, options.csv.delimiter);
  if (!delimiter) return fail(std::move(delimiter).error());
  TextWriterSetup setup;
  setup.format = options.format;
  setup.delimiter = *delimiter;
  setup.bom = options.csv.bom;
  setup.header = options.csv.header;
  setup.crlf = options.csv.crlf;
  setup.formula_guard = options.csv.formula_guard;
  setup.json_text = options.json_text;
  if (options.format == ExportFormat::sql) {
    setup.dialect = options.sql_dialect.value_or(SqlEngine::postgres);
    // Trimmed before the test for empty, so a name of blanks also falls back to exported_rows.
    // Quoting comes last, on the final name.
    std::string table(trim_unicode_white_space(options.sql_table.value_or(std::string())));
    if (table.empty()) table = kDefaultSqlTable;
    setup.quoted_table = quote_export_identifier(table, setup.dialect);
  }
  return std::unique_ptr<ExportWriter>(std::make_unique<TextExportWriter>(std::move(setup), std::move(*file)));
}

}  // namespace pelmar
