#include "impexp/write/text_writer.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "text/text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool has_non_ascii(std::string_view text) {
  for (const char byte : text)
    if (static_cast<unsigned char>(byte) >= 0x80) return true;
  return false;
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

bool triggers_formula_guard(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  for (const char byte : text) {
    if (byte == ' ' || byte == '"' || byte == '\'') continue;
    return byte == '=' || byte == '+' || byte == '-' || byte == '@';
  }
  return false;
}

bool needs_quotes(std::string_view text, char delimiter) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return true;
  for (const char byte : text)
    if (byte == '"' || byte == '\r' || byte == '\n' || byte == delimiter) return true;
  return false;
}

std::string sql_string_literal(std::string_view text, SqlEngine dialect) {
  switch (dialect) {
    case SqlEngine::mysql: {
      std::string escaped;
      for (const char byte : text) {
        escaped += byte;
        if (byte == '\\') escaped += '\\';
      }
      return "'" + doubled(escaped, '\'') + "'";
    }
    case SqlEngine::mssql: return (has_non_ascii(text) ? "N'" : "'") + doubled(text, '\'') + "'";
    case SqlEngine::postgres:
    case SqlEngine::sqlite: break;
  }
  return "'" + doubled(text, '\'') + "'";
}

}  // namespace

bool is_plain_decimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  for (const std::string_view part : {whole, fraction})
    for (const char byte : part)
      if (!is_ascii_digit(byte)) return false;
  return true;
}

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

void TextExportWriter::append_cell(std::string& line, const nlohmann::json& value, std::size_t column) const {
  if (value.is_null()) return;
  std::string text = value.is_string() ? value.get<std::string>() : json_text(value);
  if (value.is_string() && setup_.formula_guard && triggers_formula_guard(text)) {
    const bool numeric = column < numeric_.size() && numeric_[column];
    if (!(numeric && is_plain_decimal(trim_unicode_white_space(text)))) text.insert(text.begin(), '\'');
  }
  if (needs_quotes(text, setup_.delimiter)) {
    line += '"';
    line += doubled(text, '"');
    line += '"';
  } else {
    line += text;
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
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (i > 0) head += setup_.delimiter;
          append_cell(head, nlohmann::json(columns[i].name), i);
        }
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
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += setup_.delimiter;
        append_cell(line, row[i], i);
      }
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
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += ", ";
        const nlohmann::json& value = row[i];
        if (value.is_null()) {
          line += "NULL";
        } else if (value.is_boolean()) {
          const bool on = value.get<bool>();
          line += setup_.dialect == SqlEngine::mssql ? (on ? "1" : "0") : (on ? "TRUE" : "FALSE");
        } else if (value.is_number()) {
          line += json_text(value);
        } else if (value.is_string()) {
          const std::string& text = value.get_ref<const std::string&>();
          const std::string_view trimmed = trim_unicode_white_space(text);
          const bool numeric = i < numeric_.size() && numeric_[i];
          line +=
              numeric && is_plain_decimal(trimmed) ? std::string(trimmed) : sql_string_literal(text, setup_.dialect);
        } else {
          line += sql_string_literal(json_text(value), setup_.dialect);
        }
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
