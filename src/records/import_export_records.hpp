// The records of the import wizard (open, preview, start), of loading an SQL
// script, and the options that the export, spreadsheet and backup commands
// take.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/operation_results.hpp"
#include "records/record_fields.hpp"
#include "records/request_options.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

// The custom properties of a workbook Pelmar wrote (written by the XLSX export, read by the XLSX import):
// "<continues><sheet>" names the sheet a full one goes on in; "<cut><column from 1> <sheet>" counts a column's
// texts that sheet holds cut to a cell's length.
inline constexpr std::string_view kXlsxContinuesProperty = "Pelmar: rows go on after sheet ";
inline constexpr std::string_view kXlsxCutCellsProperty = "Pelmar: texts cut in column ";

// ---------------------------------------------------------- reading files --

enum class ImportFormat { csv, json, ndjson, xlsx, parquet };
constexpr auto enum_names(ImportFormat) {
  return std::array<std::string_view, 5>{"csv", "json", "ndjson", "xlsx", "parquet"};
}

// The file readers' built-in limits. Never read from or written to JSON: every
// ReadOptions carries these defaults. The order is fixed because the readers
// copy the whole set.
struct ReadLimits {
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kGiB = 1024 * kMiB;

  std::uint64_t field_bytes = 16 * kMiB;          // one CSV field, XLSX text cell, Parquet value
  std::uint64_t record_bytes = 64 * kMiB;         // one CSV record, one JSON row
  std::uint64_t max_columns = 4096;               // fields of a record, columns of a file or sheet
  std::uint64_t header_bytes = 1 * kMiB;          // the CSV header row
  std::uint64_t json_sample_bytes = 32 * kMiB;    // JSON text read while sampling columns
  std::uint64_t gzip_max_bytes = 64 * kGiB;       // what a gzip file may expand to
  std::uint64_t gzip_max_ratio = 250;             // expansion ratio of a gzip file
  std::uint64_t gzip_ratio_floor = 64 * kMiB;     // output below which the ratio is not tested
  std::uint64_t xlsx_file_bytes = 512 * kMiB;     // an XLSX file
  std::uint64_t xlsx_member_bytes = 8 * kGiB;     // one unzipped XLSX member
  std::uint64_t xlsx_strings_bytes = 256 * kMiB;  // the unzipped shared-strings member
  std::uint64_t xlsx_max_ratio = 500;             // expansion ratio of one XLSX member
  std::uint64_t sheet_cells = 500000000;          // cells of one sheet
  std::uint64_t parquet_footer_bytes = 64 * kMiB;
  std::uint64_t parquet_row_group_bytes = 4 * kGiB;
  std::uint64_t parquet_batch_bytes = 32 * kMiB;  // memory budget of one batch of rows
  std::uint64_t json_depth = 64;                  // nesting depth of a JSON row

  bool operator==(const ReadLimits&) const = default;
};

// How an import file is read. A missing key keeps the default read options'
// value (`default_csv_options`); the limits never appear in the JSON form.
struct ReadOptions {
  std::optional<ImportFormat> format;  // none: decided from the file
  std::string delimiter = ",";
  std::string quote = "\"";
  std::string encoding = "utf-8";
  bool header = true;
  std::optional<std::string> null_token;
  bool empty_is_null = true;
  std::optional<std::string> sheet;
  std::optional<bool> gzip;  // none: decided from the file
  // CSV written with the formula guard: a text's leading "'" is dropped
  // where what follows would read as a formula. Set by the command line's
  // --csv-excel only, like the limits never read from a request.
  bool formula_guard = false;
  ReadLimits limits;

  static constexpr std::string_view kRecordName = "ReadOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("format", &ReadOptions::format),
                      record::defaulted("delimiter", &ReadOptions::delimiter),
                      record::defaulted("quote", &ReadOptions::quote),
                      record::defaulted("encoding", &ReadOptions::encoding),
                      record::defaulted("header", &ReadOptions::header),
                      record::defaulted("nullToken", &ReadOptions::null_token),
                      record::defaulted("emptyIsNull", &ReadOptions::empty_is_null),
                      record::defaulted("sheet", &ReadOptions::sheet),
                      record::defaulted("gzip", &ReadOptions::gzip)};
  }
  bool operator==(const ReadOptions&) const = default;
};

// ----------------------------------------------------------- the request --

struct ColumnMap {
  record::usize source = 0;  // position in the file (or copy source), from 0
  std::string target;        // the table column it fills

  static constexpr std::string_view kRecordName = "ColumnMap";
  static constexpr auto record_fields() {
    return std::tuple{record::required("source", &ColumnMap::source), record::required("target", &ColumnMap::target)};
  }
  bool operator==(const ColumnMap&) const = default;
};

// The reader checks the form only: whether a table is named, whether the
// mapping is empty and whether `keys` suits the mode are the import's calls.
struct ImportRequest {
  std::optional<TableInfo> table;
  std::optional<NewTable> create;
  ReadOptions read;
  std::vector<ColumnMap> mapping;
  ImportMode mode = ImportMode::insert;
  std::vector<std::string> keys;  // the columns an upsert matches on
  ImportErrorPolicy on_error = ImportErrorPolicy::abort;

  static constexpr std::string_view kRecordName = "ImportRequest";
  static constexpr auto record_fields() {
    return std::tuple{
        record::optional("table", &ImportRequest::table),      record::optional("create", &ImportRequest::create),
        record::defaulted("read", &ImportRequest::read),       record::required("mapping", &ImportRequest::mapping),
        record::defaulted("mode", &ImportRequest::mode),       record::defaulted("keys", &ImportRequest::keys),
        record::defaulted("onError", &ImportRequest::on_error)};
  }
  bool operator==(const ImportRequest&) const = default;
};

// ------------------------------------------------------ opening, preview --

struct ImportSourceInfo {
  std::string token;  // the handle that preview and start take
  std::string name;   // without its folder
  std::uint64_t bytes = 0;

  static constexpr std::string_view kRecordName = "ImportSourceInfo";
  static constexpr auto record_fields() {
    return std::tuple{record::required("token", &ImportSourceInfo::token),
                      record::required("name", &ImportSourceInfo::name),
                      record::required("bytes", &ImportSourceInfo::bytes)};
  }
  bool operator==(const ImportSourceInfo&) const = default;
};

// `empty`: only empty values were sampled.
enum class InferredKind { empty, boolean, integer, bigint, decimal, double_value, date, timestamp, text };
constexpr auto enum_names(InferredKind) {
  return std::array<std::string_view, 9>{"empty",  "boolean", "integer",   "bigint", "decimal",
                                         "double", "date",    "timestamp", "text"};
}

struct InferredType {
  InferredKind kind = InferredKind::empty;
  std::uint32_t precision = 0;  // digits in all
  std::uint32_t scale = 0;      // digits after the point
  std::uint64_t max_len = 0;
  bool nullable = false;  // empty values were sampled
  // Timestamps, each sampled one ending in its UTC offset. Left out of the
  // reply, whose keys are fixed: what it changes is the column's sqlType.
  bool with_offset = false;

  static constexpr std::string_view kRecordName = "InferredType";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("kind", &InferredType::kind), record::required("precision", &InferredType::precision),
        record::required("scale", &InferredType::scale), record::required("maxLen", &InferredType::max_len),
        record::required("nullable", &InferredType::nullable)};
  }
  bool operator==(const InferredType&) const = default;
};

struct InferredColumn {
  std::string name;
  InferredType inferred;
  std::optional<std::string> sql_type;  // key left out when none is proposed

  static constexpr std::string_view kRecordName = "InferredColumn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &InferredColumn::name),
                      record::required("inferred", &InferredColumn::inferred),
                      record::omitted("sqlType", &InferredColumn::sql_type)};
  }
  bool operator==(const InferredColumn&) const = default;
};

struct ImportPreview {
  ReadOptions options;  // the options the preview was read with
  std::vector<InferredColumn> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  std::uint64_t sampled = 0;
  bool more = false;
  std::vector<std::string> sheets;
  std::uint64_t file_bytes = 0;
  std::vector<std::string> warnings;
  // What a table the import creates from the inferred types should tell the
  // user (numbers only text holds, types a longer file did not decide);
  // empty when no target engine was given.
  std::vector<std::string> create_notes;
  // Why the file is read as windows-1252 (the line of its first byte that
  // isn't UTF-8), and how to have that byte refused instead.
  std::optional<std::string> encoding_note;

  static constexpr std::string_view kRecordName = "ImportPreview";
  static constexpr auto record_fields() {
    return std::tuple{record::required("options", &ImportPreview::options),
                      record::required("columns", &ImportPreview::columns),
                      record::required("rows", &ImportPreview::rows),
                      record::required("sampled", &ImportPreview::sampled),
                      record::required("more", &ImportPreview::more),
                      record::required("sheets", &ImportPreview::sheets),
                      record::required("fileBytes", &ImportPreview::file_bytes),
                      record::required("warnings", &ImportPreview::warnings),
                      record::required("createNotes", &ImportPreview::create_notes),
                      record::omitted("encodingNote", &ImportPreview::encoding_note)};
  }
  bool operator==(const ImportPreview&) const = default;
};

// One source column of a copy plan, with what the target would get.
struct PreviewColumn {
  std::string name;
  std::string source_type;
  std::string data_type;
  bool nullable = false;
  bool is_pk = false;
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "PreviewColumn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &PreviewColumn::name),
                      record::required("sourceType", &PreviewColumn::source_type),
                      record::required("dataType", &PreviewColumn::data_type),
                      record::required("nullable", &PreviewColumn::nullable),
                      record::required("isPk", &PreviewColumn::is_pk),
                      record::required("warnings", &PreviewColumn::warnings)};
  }
  bool operator==(const PreviewColumn&) const = default;
};

// ---------------------------------------------------------------- results --

// A finished import or copy: the bulk load's keys, then `table` and
// `created`, all in one flat object (its codec is in import_export_records_codec.cpp).
struct TableLoadResult {
  BulkImportResult load;
  std::string table;
  bool created = false;

  static constexpr std::string_view kRecordName = "TableLoadResult";
  bool operator==(const TableLoadResult&) const = default;
};

// A query or table written to a file: the rows written, and the values the
// format could not hold as they were, each naming its column and what was
// written instead.
struct ExportFileResult {
  std::uint64_t rows = 0;
  std::vector<std::string> warnings;

  static constexpr std::string_view kRecordName = "ExportFileResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("rows", &ExportFileResult::rows),
                      record::required("warnings", &ExportFileResult::warnings)};
  }
  bool operator==(const ExportFileResult&) const = default;
};

// What an SQL script import did; absent optional keys are left out.
struct ScriptImportResult {
  std::uint64_t inserted = 0;
  std::optional<std::uint64_t> statements;
  std::optional<bool> transactional;
  std::optional<std::string> note;

  static constexpr std::string_view kRecordName = "ScriptImportResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("inserted", &ScriptImportResult::inserted),
                      record::omitted("statements", &ScriptImportResult::statements),
                      record::omitted("transactional", &ScriptImportResult::transactional),
                      record::omitted("note", &ScriptImportResult::note)};
  }
  bool operator==(const ScriptImportResult&) const = default;
};

// -------------------------------------------------------- export options --

struct CsvOptions {
  bool bom = false;
  std::string delimiter = ",";
  bool header = true;
  bool crlf = false;
  bool formula_guard = false;  // quote text a spreadsheet would take for a formula

  static constexpr std::string_view kRecordName = "CsvOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("bom", &CsvOptions::bom),
                      record::defaulted("delimiter", &CsvOptions::delimiter),
                      record::defaulted("header", &CsvOptions::header), record::defaulted("crlf", &CsvOptions::crlf),
                      record::defaulted("formulaGuard", &CsvOptions::formula_guard)};
  }
  bool operator==(const CsvOptions&) const = default;
};

// Whether gzip suits the format and whether the dialect or table name is
// usable are checked when the export runs.
struct ExportExtras {
  bool gzip = false;
  std::optional<std::string> sql_table;
  std::optional<std::string> sql_dialect;  // none: the connection's own
  std::optional<std::string> job_id;

  static constexpr std::string_view kRecordName = "ExportExtras";
  static constexpr auto record_fields() {
    return std::tuple{
        record::defaulted("gzip", &ExportExtras::gzip), record::defaulted("sqlTable", &ExportExtras::sql_table),
        record::defaulted("sqlDialect", &ExportExtras::sql_dialect), record::defaulted("jobId", &ExportExtras::job_id)};
  }
  bool operator==(const ExportExtras&) const = default;
};

struct XlsxColumn {
  std::string name;
  std::string data_type;  // empty when unknown

  static constexpr std::string_view kRecordName = "XlsxColumn";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &XlsxColumn::name),
                      record::defaulted("dataType", &XlsxColumn::data_type)};
  }
  bool operator==(const XlsxColumn&) const = default;
};

struct BackupOptions {
  std::string format;  // the backup job gives it its meaning

  static constexpr std::string_view kRecordName = "BackupOptions";
  static constexpr auto record_fields() { return std::tuple{record::defaulted("format", &BackupOptions::format)}; }
  bool operator==(const BackupOptions&) const = default;
};

// One client tool found on this computer; `version` is the first line of its
// "--version" answer.
struct BackupTool {
  std::string name;
  std::string path;
  std::optional<std::string> version;

  static constexpr std::string_view kRecordName = "BackupTool";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &BackupTool::name), record::required("path", &BackupTool::path),
                      record::optional("version", &BackupTool::version)};
  }
  bool operator==(const BackupTool&) const = default;
};

// What the backup dialog can offer for one connection.
struct BackupTools {
  std::string engine;
  std::optional<std::string> unavailable;
  std::optional<BackupTool> dump;
  std::vector<BackupTool> restore;
  std::optional<std::string> builtin;

  static constexpr std::string_view kRecordName = "BackupTools";
  static constexpr auto record_fields() {
    return std::tuple{record::required("engine", &BackupTools::engine),
                      record::optional("unavailable", &BackupTools::unavailable),
                      record::optional("dump", &BackupTools::dump), record::required("restore", &BackupTools::restore),
                      record::optional("builtin", &BackupTools::builtin)};
  }
  bool operator==(const BackupTools&) const = default;
};

struct BackupResult {
  std::uint64_t bytes = 0;
  std::string file;
  std::string tool;

  static constexpr std::string_view kRecordName = "BackupResult";
  static constexpr auto record_fields() {
    return std::tuple{record::required("bytes", &BackupResult::bytes), record::required("file", &BackupResult::file),
                      record::required("tool", &BackupResult::tool)};
  }
  bool operator==(const BackupResult&) const = default;
};

}  // namespace pelmar
