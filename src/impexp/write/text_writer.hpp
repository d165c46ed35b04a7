// The writer of the five text formats: CSV and TSV (quoting, header, BOM,
// line ends, formula guard), a JSON array, NDJSON, and SQL INSERT scripts of
// 500 rows per statement.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impexp/write/export_file.hpp"
#include "impexp/write/export_writer.hpp"
#include "sql_text/value_forms.hpp"

namespace pelmar {

inline constexpr std::size_t kInsertBatchRows = 500;

struct TextWriterSetup {
  ExportFormat format = ExportFormat::csv;
  char delimiter = ',';
  bool bom = false;
  bool header = true;
  bool crlf = false;
  bool formula_guard = false;
  SqlEngine dialect = SqlEngine::postgres;
  std::string quoted_table;  // sql only
  bool json_text = false;    // WriterOptions::json_text
};

class TextExportWriter final : public ExportWriter {
 public:
  TextExportWriter(TextWriterSetup setup, std::unique_ptr<ExportFile> file);
  Result<void> begin(const std::vector<ColumnBrief>& columns) override;
  Result<void> write_row(const std::vector<nlohmann::json>& row) override;
  Result<void> write_rows(const std::vector<std::vector<nlohmann::json>>& rows) override;
  Result<std::uint64_t> finish() override;
  std::vector<std::string> warnings() const override;

 private:
  Result<void> finish_insert_batch();
  Result<void> write_pending();
  // Renders the row; answers whether a buffer or a statement is due to go out.
  bool render_row(const std::vector<nlohmann::json>& row);
  bool render_cells(const std::vector<nlohmann::json>& row);
  // The row with each JSON binary cell as its base64 text, its column noted.
  std::vector<nlohmann::json> blobs_as_text(const std::vector<nlohmann::json>& row);
  Result<void> write_due();
  void append_fields(std::string& line, const std::vector<nlohmann::json>& cells,
                     const std::vector<bool>& numeric) const;
  void note_untyped_numbers(const std::vector<nlohmann::json>& row);
  // sql: what the script's target engine makes of the cell otherwise than it is.
  void note_script_cell(std::size_t column, const nlohmann::json& value);
  void note_shape_as_text(std::size_t column);
  void append_document_or_value(const nlohmann::json& value, std::size_t column, std::string& out);

  TextWriterSetup setup_;
  std::unique_ptr<ExportFile> file_;
  std::vector<bool> numeric_;
  std::vector<ValueForm> forms_;          // sql only: bytes and arrays by the column's type
  std::vector<std::string> keys_;         // JSON keys, already quoted
  std::vector<bool> documents_;           // json and ndjson: columns whose strings are JSON texts
  std::vector<bool> null_documents_;      // of those, columns that held the document null
  std::vector<bool> untyped_;             // csv and tsv: columns whose type keeps no storage class
  std::vector<bool> untyped_numbers_;     // of those, columns that held a number
  std::vector<bool> stamps_;              // sql for MySQL only: date and time columns, whose offsets MySQL refuses
  std::vector<bool> offsets_in_utc_;      // of those, columns that held a timestamp with an offset
  std::vector<bool> text_blobs_;          // columns whose blobs went as base64 text
  std::vector<bool> script_zeros_;        // sql for MySQL and SQLite: columns that held a double's -0
  std::vector<bool> script_blobs_;        // sql for PostgreSQL and MySQL: columns not of bytes that held a blob
  std::vector<bool> script_shape_texts_;  // sql for MySQL and SQL Server: shapes written as their text
  // sql for SQLite: per number column, the first number its numeric columns round, and the double it becomes
  std::vector<std::optional<std::pair<std::string, std::string>>> script_rounded_;
  bool any_untyped_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
  std::string insert_head_;
  std::string batch_;  // the INSERT statement being written, sql only
  std::size_t batch_rows_ = 0;
  std::string pending_;  // rendered rows not yet handed to the file
  std::uint64_t rows_ = 0;
  bool begun_ = false;
};

// The JSON keys of columns: a repeated name gets "_2", "_3", … by its count.
std::vector<std::string> export_json_keys(const std::vector<ColumnBrief>& columns);

}  // namespace pelmar
