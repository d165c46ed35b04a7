#include "impexp/write/text_writer.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "sql_text/cell_text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char byte : text) {
    out += byte;
    if (byte == quote) out += quote;
  }
  return out;
}

}  // namespace

std::vector<std::string> export_json_keys(const std::vector<ColumnBrief>& columns) {
  std::map<std::string, int, std::less<>> seen;
  std::vector<std::string> keys;
  keys.reserve(columns.size());
  for (const ColumnBrief& column : columns) {
    const int count = ++seen[column.name];
    keys.push_back(count == 1 ? column.name : column.name + "_" + std::to_string(count));
  }
  return keys;
}

std::string quote_export_identifier(std::string_view name, SqlEngine dialect) {
  switch (dialect) {
    case SqlEngine::mysql: return "`" + doubled(name, '`') + "`";
    case SqlEngine::mssql: return "[" + doubled(name, ']') + "]";
    case SqlEngine::postgres:
    case SqlEngine::sqlite: break;
  }
  return "\"" + doubled(name, '"') + "\"";
}

TextExportWriter::TextExportWriter(TextWriterSetup setup, std::unique_ptr<ExportFile> file)
    : setup_(std::move(setup)), file_(std::move(file)) {}

void TextExportWriter::append_fields(std::string& line, const std::vector<nlohmann::json>& cells,
                                     const std::vector<bool>& numeric) const {
  const std::vector<std::string> fields = csv_row_fields(cells, numeric, setup_.formula_guard, setup_.delimiter);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += setup_.delimiter;
    line += fields[i];
  }
}

Result<void> TextExportWriter::begin(const std::vector<ColumnBrief>& columns) {
  numeric_.clear();
  for (const ColumnBrief& column : columns) numeric_.push_back(type_kind_of(column.data_type) == TypeKind::number);
  switch (setup_.format) {
    case ExportFormat::csv:
    case ExportFormat::tsv: {
      std::string head;
      if (setup_.bom && !begun_) head = "\xEF\xBB\xBF";
      begun_ = true;
      if (setup_.header) {
        std::vector<nlohmann::json> names;
        for (const ColumnBrief& column : columns) names.emplace_back(column.name);
        append_fields(head, names, {});
        head += setup_.crlf ? "\r\n" : "\n";
      }
      return file_->write(head);
    }
    case ExportFormat::json:
    case ExportFormat::ndjson: {
      keys_.clear();
      for (const std::string& key : export_json_keys(columns)) keys_.push_back(json_text(nlohmann::json(key)));
      return setup_.format == ExportFormat::json ? file_->write("[") : Result<void>{};
    }
    case ExportFormat::sql: {
      insert_head_ = "INSERT INTO " + setup_.quoted_table + " (";
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) insert_head_ += ", ";
        insert_head_ += quote_export_identifier(columns[i].name, setup_.dialect);
      }
      insert_head_ += ") VALUES";
      return {};
    }
    case ExportFormat::xlsx:
    case ExportFormat::parquet: break;
  }
  return {};
}

Result<void> TextExportWriter::write_row(const std::vector<nlohmann::json>& row) {
  std::string line;
  switch (setup_.format) {
    case ExportFormat::csv:
    case ExportFormat::tsv:
      append_fields(line, row, numeric_);
      line += setup_.crlf ? "\r\n" : "\n";
      break;
    case ExportFormat::json: {
      line = rows_ == 0 ? "\n  {" : ",\n  {";
      const std::size_t pairs = std::min(keys_.size(), row.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        line += i > 0 ? ",\n    " : "\n    ";
        line += keys_[i] + ": " + json_text(row[i]);
      }
      line += "\n  }";
      break;
    }
    case ExportFormat::ndjson: {
      line = "{";
      const std::size_t pairs = std::min(keys_.size(), row.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        if (i > 0) line += ',';
        line += keys_[i] + ":" + json_text(row[i]);
      }
      line += "}\n";
      break;
    }
    case ExportFormat::sql: {
      line = "(";
      const std::vector<std::string> literals = row_sql_literals(row, numeric_, setup_.dialect);
      for (std::size_t i = 0; i < literals.size(); ++i) {
        if (i > 0) line += ", ";
        line += literals[i];
      }
      line += ")";
      pending_.push_back(std::move(line));
      ++rows_;
      if (pending_.size() >= kInsertBatchRows) return finish_insert_batch();
      return {};
    }
    case ExportFormat::xlsx:
    case ExportFormat::parquet: break;
  }
  auto written = file_->write(line);
  if (written) ++rows_;
  return written;
}

Result<void> TextExportWriter::finish_insert_batch() {
  if (pending_.empty()) return {};
  std::string statement = insert_head_ + "\n";
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (i > 0) statement += ",\n";
    statement += pending_[i];
  }
  statement += ";\n";
  pending_.clear();
  return file_->write(statement);
}

Result<std::uint64_t> TextExportWriter::finish() {
  Result<void> closing;
  if (setup_.format == ExportFormat::sql) closing = finish_insert_batch();
  if (closing && setup_.format == ExportFormat::json) closing = file_->write(rows_ == 0 ? "]\n" : "\n]\n");
  if (closing) closing = file_->commit();
  if (!closing) return fail(std::move(closing).error());
  return rows_;
}

}  // namespace pelmar
