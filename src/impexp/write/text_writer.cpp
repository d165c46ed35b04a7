/*
 * Renders result rows as CSV, TSV, JSON, NDJSON or a script of INSERT statements and hands the
 * text to an export file in larger pieces. begin() comes first: it sets up one flag per column in
 * parallel lists and writes what stands before the rows. Rows then gather in pending_, or in
 * batch_ for SQL, until rendering reports that a write is due. finish() writes the rest, closes
 * the format and commits the file. While cells are rendered, columns whose values had to change
 * form are marked, and warnings() turns the marks into sentences, so it is complete only after the
 * last row.
 */
#include "impexp/write/text_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "sql_text/cell_text.hpp"
#include "sql_text/geometry_text.hpp"
#include "sql_text/script_assumptions.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

// A document's text goes in as it is, its digits and its kind of value kept;
// a line break between tokens is white space, which one line per row can't
// hold, so it becomes a space.
void append_json_cell(const nlohmann::json& value, bool document, std::string& out) {
  if (!document || !value.is_string()) {
    append_json_text(value, out);
    return;
  }
  // Inside a JSON string a line break can stand only as an escape, so the raw ones replaced here
  // lie between tokens and no value changes.
  for (const char c : value.get_ref<const std::string&>()) out += c == '\n' || c == '\r' ? ' ' : c;
}

// Only the closing quote is passed in, so for SQL Server a]b becomes a]]b while an opening bracket
// stays single. The quotes used are ASCII, which never occurs inside a multi-byte UTF-8 character.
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

// One key per column, in column order, so a cell finds its key by index. Three columns named id
// give id, id_2 and id_3, because an object with a repeated key would lose values in many readers.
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
  // The header and the rows both pass through here, so they share the delimiter and the formula
  // guard.
  append_csv_row(cells, numeric, setup_.formula_guard, setup_.delimiter, line);
}

// The lists filled here are indexed by column position, and rows rely on their sizes. A second
// call for CSV or TSV starts another header in the same file.
Result<void> TextExportWriter::begin(const std::vector<ColumnBrief>& columns) {
  numeric_.clear();
  stamps_.clear();
  forms_.clear();
  documents_.clear();
  names_.clear();
  types_.clear();
  for (const ColumnBrief& column : columns) {
    names_.push_back(column.name);
    types_.push_back(column.data_type);
    numeric_.push_back(type_kind_of(column.data_type) == TypeKind::number);
    forms_.push_back(value_form_of(column.data_type));
    // Without json_text a document column is treated like any other, and its text is written as a
    // JSON string.
    documents_.push_back(setup_.json_text && is_json_document_type(column.data_type));
  }
  null_documents_.assign(columns.size(), false);
  untyped_.clear();
  // Numbers in untyped columns are tracked for CSV and TSV alone; the other formats leave these
  // flags false.
  const bool text_cells = setup_.format == ExportFormat::csv || setup_.format == ExportFormat::tsv;
  for (const ColumnBrief& column : columns) untyped_.push_back(text_cells && holds_any_storage_class(column.data_type));
  untyped_numbers_.assign(columns.size(), false);
  // Worked out once, so that rows of a fully typed result skip the scan for untyped numbers.
  any_untyped_ = std::find(untyped_.begin(), untyped_.end(), true) != untyped_.end();
  text_blobs_.assign(columns.size(), false);
  script_zeros_.assign(columns.size(), false);
  script_blobs_.assign(columns.size(), false);
  script_shape_texts_.assign(columns.size(), false);
  // Empty until a column meets its first number that SQLite would store differently.
  script_rounded_.assign(columns.size(), std::nullopt);
  switch (setup_.format) {
    case ExportFormat::csv:
    case ExportFormat::tsv: {
      std::string head;
      // The byte order mark belongs at the very start of the file, so a later header goes without
      // it.
      if (setup_.bom && !begun_) head = "\xEF\xBB\xBF";
      begun_ = true;
      // The header goes straight to the file, so rows still in the buffer have to be written first
      // or they would land below it.
      if (auto written = write_pending(); !written) return written;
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
      // Quoted and escaped once here, so rows append the keys unchanged.
      for (const std::string& key : export_json_keys(columns)) keys_.push_back(json_quoted(key));
      // NDJSON has no enclosing array, so nothing is written before its first row.
      return setup_.format == ExportFormat::json ? file_->write("[") : Result<void>{};
    }
    case ExportFormat::sql: {
      if (setup_.dialect == SqlEngine::mysql) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
          // Filled for MySQL only; for the other dialects the list stays empty, and the size check
          // in render_cells skips the timestamp step.
          stamps_.push_back(type_kind_of(columns[i].data_type) == TypeKind::dateTime);
          // A BIT takes the number, where a quoted text would be taken as its characters' bits.
          if (ascii_lowered(columns[i].data_type).starts_with("bit")) numeric_[i] = true;
        }
        offsets_in_utc_.assign(columns.size(), false);
      }
      // MariaDB: the timestamps go in UTC, and a key 0 stays the row's own.
      if ((setup_.dialect == SqlEngine::postgres || setup_.dialect == SqlEngine::mysql) && !begun_) {
        begun_ = true;
        // Written once per file and ahead of the first INSERT, since the statements depend on
        // these lines.
        if (auto written = file_->write(script_assumption_lines(setup_.dialect)); !written) return written;
      }
      // The table name goes in as given, so it has to arrive quoted, while the column names are
      // quoted here. Each statement of the script starts with this same text.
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
  // True from render_row means that enough has gathered; until then the row stays in memory and no
  // write error can show.
  if (!render_row(row)) return {};
  return write_due();
}

Result<void> TextExportWriter::write_rows(const std::vector<std::vector<nlohmann::json>>& rows) {
  return take_batch(
      rows, [this](const auto& row) { return render_row(row); }, [this] { return write_due(); });
}

Result<void> TextExportWriter::write_due() {
  // SQL goes out as whole statements from batch_, the other formats as whatever pending_ holds.
  return setup_.format == ExportFormat::sql ? finish_insert_batch() : write_pending();
}

bool TextExportWriter::render_row(const std::vector<nlohmann::json>& row) {
  // Only a column without a type holds JSON binary, and only where the session was asked to mark its blobs.
  const bool blobs = setup_.format != ExportFormat::sql &&
                     std::any_of(row.begin(), row.end(), [](const nlohmann::json& cell) { return cell.is_binary(); });
  // The row is copied only when it holds a blob. SQL is left out above because render_cells writes
  // blobs as literals of the dialect.
  return blobs ? render_cells(blobs_as_text(row)) : render_cells(row);
}

std::vector<nlohmann::json> TextExportWriter::blobs_as_text(const std::vector<nlohmann::json>& row) {
  std::vector<nlohmann::json> cells = row;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].is_binary()) continue;
    cells[i] = marked_blob_text(cells[i]);
    // A row may be longer than the column list; the extra cell is still converted but has no
    // column to mark.
    if (i < text_blobs_.size()) text_blobs_[i] = true;
  }
  return cells;
}

// Returns whether a write is due: at a full statement for SQL, at a full buffer for the others.
bool TextExportWriter::render_cells(const std::vector<nlohmann::json>& row) {
  // Rows gather in one buffer for the whole export, which goes to the file a
  // buffer's worth at a time: a row costs no allocation and no write of its own.
  std::string& line = pending_;
  switch (setup_.format) {
    case ExportFormat::csv:
    case ExportFormat::tsv:
      if (any_untyped_) note_untyped_numbers(row);
      append_fields(line, row, numeric_);
      line += setup_.crlf ? "\r\n" : "\n";
      break;
    case ExportFormat::json: {
      // The comma goes in front of each row but the first, so no trailing comma has to be removed
      // at the end. This relies on rows_ being raised only after the row is rendered.
      line += rows_ == 0 ? "\n  {" : ",\n  {";
      // Cells without a key are dropped, and keys without a cell are left out of the object.
      const std::size_t pairs = std::min(keys_.size(), row.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        line += i > 0 ? ",\n    " : "\n    ";
        line += keys_[i];
        line += ": ";
        append_document_or_value(row[i], i, line);
      }
      line += "\n  }";
      break;
    }
    case ExportFormat::ndjson: {
      line += '{';
      const std::size_t pairs = std::min(keys_.size(), row.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        if (i > 0) line += ',';
        line += keys_[i];
        line += ':';
        append_document_or_value(row[i], i, line);
      }
      line += "}\n";
      break;
    }
    case ExportFormat::sql: {
      // The statement grows tuple by tuple and goes out whole at 500.
      batch_ += batch_rows_ == 0 ? insert_head_ + "\n(" : ",\n(";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) batch_ += ", ";
        const bool numeric = i < numeric_.size() && numeric_[i];
        // note_script_cell indexes the column lists without a check, so cells beyond the known
        // columns are kept away from it.
        if (i < names_.size()) note_script_cell(i, row[i]);
        // Blobs are handled before the column's type is looked at, because the cell itself says
        // that it holds bytes.
        if (row[i].is_binary()) {
          const auto& bytes = row[i].get_binary();
          batch_ += binary_literal_of_hex(hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size())),
                                          setup_.dialect);
          continue;
        }
        // A timestamp text for which the helper gives a UTC form is written in that form, and the
        // column is marked for the warning; otherwise the cell goes on to the usual path.
        if (i < stamps_.size() && stamps_[i] && row[i].is_string()) {
          if (auto utc = utc_timestamp_text(row[i].get_ref<const std::string&>())) {
            offsets_in_utc_[i] = true;
            append_form_literal(*utc, ValueForm::plain, false, setup_.dialect, batch_);
            continue;
          }
        }
        ValueForm form = i < forms_.size() ? forms_[i] : ValueForm::plain;
        if (form == ValueForm::geometry && row[i].is_string()) {
          // On false the cell's text is appended in its place, so the call must not have left part
          // of a shape in the statement.
          if (append_geometry_literal(row[i].get_ref<const std::string&>(), setup_.dialect, batch_)) continue;
          // The index is within the column lists here, as only a known column can have the
          // geometry form.
          note_shape_as_text(i);
          form = ValueForm::plain;  // no shape this dialect writes: its text
        }
        append_form_literal(row[i], form, numeric, setup_.dialect, batch_);
      }
      batch_ += ')';
      ++batch_rows_;
      ++rows_;
      // SQL returns early because the size test below looks at pending_, which SQL rows don't
      // fill.
      return batch_rows_ >= kInsertBatchRows;
    }
    case ExportFormat::xlsx:
    case ExportFormat::parquet: break;
  }
  ++rows_;
  // The row that crosses the limit is kept whole, so a write can be somewhat larger than the
  // limit.
  return pending_.size() >= kExportBufferBytes;
}

void TextExportWriter::append_document_or_value(const nlohmann::json& value, std::size_t column, std::string& out) {
  const bool document = column < documents_.size() && documents_[column];
  // The text null, with or without white space around it, is the document null; the JSON string
  // "null" keeps its quotes and doesn't match. The document flag also proves that the column index
  // is in range.
  if (document && value.is_string() && trim_unicode_white_space(value.get_ref<const std::string&>()) == "null")
    null_documents_[column] = true;
  append_json_cell(value, document, out);
}

// Marks what a script's reader has to know about a column and leaves the output alone. The column
// must be one that begin() was given.
void TextExportWriter::note_script_cell(std::size_t column, const nlohmann::json& value) {
  switch (setup_.dialect) {
    case SqlEngine::postgres:
      // Only a SQLite column not declared BLOB holds JSON binary: its target column may be of any type.
      if (value.is_binary()) script_blobs_[column] = true;
      return;
    case SqlEngine::sqlite:
      // The first example per column is enough for the warning, so the conversion is no longer
      // tried once one is found.
      if (numeric_[column] && !script_rounded_[column] && (value.is_string() || value.is_number())) {
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (auto stored = sqlite_double_of_number_text(text)) script_rounded_[column].emplace(text, std::move(*stored));
      }
      break;
    case SqlEngine::mysql:
      if (value.is_binary()) script_blobs_[column] = true;
      break;
    case SqlEngine::mssql: return;
  }
  // Reached for SQLite and MySQL only; the other two dialects have returned above.
  if (!script_zeros_[column] && is_negative_zero(value)) script_zeros_[column] = true;
}

// PostgreSQL and SQLite take a shape's own text where the script can't
// write it as a shape; the others' shape columns need a shape.
void TextExportWriter::note_shape_as_text(std::size_t column) {
  if (setup_.dialect == SqlEngine::mysql || setup_.dialect == SqlEngine::mssql) script_shape_texts_[column] = true;
}

void TextExportWriter::note_untyped_numbers(const std::vector<nlohmann::json>& row) {
  const std::size_t cells = std::min(row.size(), untyped_.size());
  for (std::size_t i = 0; i < cells; ++i) {
    if (untyped_[i] && row[i].is_number()) untyped_numbers_[i] = true;
  }
}

// A JSON file has one null for SQL NULL and for the document null: both
// read back as SQL NULL, which the user is told where it happened.
std::vector<std::string> TextExportWriter::warnings() const {
  std::vector<std::string> out;
  for (std::size_t column = 0; column < null_documents_.size(); ++column) {
    if (!null_documents_[column]) continue;
    out.push_back("column " + names_[column] +
                  ": its JSON null documents are written as null, like SQL NULL; both read back as SQL NULL");
  }
  for (std::size_t column = 0; column < untyped_numbers_.size(); ++column) {
    if (!untyped_numbers_[column]) continue;
    out.push_back("column " + names_[column] + ": " + std::string(kUntypedNumbersAsText));
  }
  for (std::size_t column = 0; column < text_blobs_.size(); ++column) {
    if (text_blobs_[column]) out.push_back(blobs_as_text_note(names_[column], types_[column]));
  }
  for (std::size_t column = 0; column < script_zeros_.size(); ++column) {
    if (script_zeros_[column]) out.push_back(negative_zero_note(names_[column], setup_.dialect));
  }
  for (std::size_t column = 0; column < script_rounded_.size(); ++column) {
    if (const auto& rounded = script_rounded_[column]) {
      out.push_back(
          fmt::format("column {}: SQLite's numeric columns keep a number it can't hold as a 64-bit integer "
                      "as a double; {} becomes {} in one (a TEXT column keeps every digit)",
                      names_[column], rounded->first, rounded->second));
    }
  }
  // Only PostgreSQL and MySQL scripts set these marks, so the second wording below is the one for
  // MySQL.
  for (std::size_t column = 0; column < script_blobs_.size(); ++column) {
    if (!script_blobs_[column]) continue;
    out.push_back("column " + names_[column] + ": " + declared_type_words(types_[column]) +
                  (setup_.dialect == SqlEngine::postgres
                       ? ", its blobs are written as bytea literals: a bytea column takes them, a text column their "
                         "\\x text, a column of another type refuses the script"
                       : ", its blobs are written as hex literals: a binary column takes them, a text column their "
                         "bytes where they are valid text, a column of another type refuses the script"));
  }
  for (std::size_t column = 0; column < script_shape_texts_.size(); ++column) {
    if (!script_shape_texts_[column]) continue;
    out.push_back("column " + names_[column] +
                  ": its shapes with a third coordinate, a measure, a curve or nothing in them are written as their "
                  "text, which a text column keeps and a shape column may refuse");
  }
  // This list is sized for MySQL scripts alone; elsewhere it is empty and the loop does nothing.
  for (std::size_t column = 0; column < offsets_in_utc_.size(); ++column) {
    if (!offsets_in_utc_[column]) continue;
    out.push_back("column " + names_[column] +
                  ": MySQL takes no UTC offset in a timestamp; its timestamps are written as their UTC time and the "
                  "script sets the session's time zone to UTC (a DATETIME column keeps them without the offset)");
  }
  return out;
}

Result<void> TextExportWriter::write_pending() {
  if (pending_.empty()) return {};
  auto written = file_->write(pending_);
  // Cleared whether or not the write succeeded, so a failed piece isn't written again by a later
  // call; the caller has to act on the returned error.
  pending_.clear();
  return written;
}

Result<void> TextExportWriter::finish_insert_batch() {
  // With 500 rows to a statement, 1,000 rows written one by one leave nothing here, and a bare
  // semicolon must not follow them.
  if (batch_rows_ == 0) return {};
  batch_ += ";\n";
  auto written = file_->write(batch_);
  batch_.clear();
  batch_rows_ = 0;
  return written;
}

// Each step runs only if the one before it succeeded, so the file is committed only after its last
// byte was accepted. The first error is the one returned.
Result<std::uint64_t> TextExportWriter::finish() {
  Result<void> closing = write_pending();
  if (closing && setup_.format == ExportFormat::sql) closing = finish_insert_batch();
  // Without rows this completes "[" to "[]"; otherwise the last row ends without a line break,
  // which is added before the bracket.
  if (closing && setup_.format == ExportFormat::json) closing = file_->write(rows_ == 0 ? "]\n" : "\n]\n");
  if (closing) closing = file_->commit();
  if (!closing) return fail(std::move(closing).error());
  // Counts the rows rendered over the writer's whole life.
  return rows_;
}

}  // namespace pelmar
