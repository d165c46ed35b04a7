#include "commands/database_dump.hpp"

#include "atomic_file/target_notes.hpp"
#include "conn_io/connection_store.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "audit/audit_event.hpp"
#include "commands/command_guards.hpp"
#include "commands/dump_table_kinds.hpp"
#include "commands/export_commands.hpp"
#include "commands/export_run.hpp"
#include "conn_io/text_rules.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/copy_out.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "gate/read_tx/watchdog.hpp"
#include "helpers/base64.hpp"
#include "impexp/write/export_file.hpp"
#include "jobs/run_job.hpp"
#include "shell_commands/grants.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

std::string_view bare_name(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::string referenced_key(const DumpTable& from, const StructForeignKey& foreign_key,
                           const std::vector<std::string>& keys) {
  const std::optional<std::string>& schema = foreign_key.ref_schema ? foreign_key.ref_schema : from.table.schema;
  std::string candidate = schema ? *schema + "." + foreign_key.ref_table : foreign_key.ref_table;
  for (const std::string& key : keys)
    if (key == candidate) return candidate;
  for (const std::string& key : keys)
    if (bare_name(key) == foreign_key.ref_table) return key;
  return candidate;
}

}  // namespace

std::string dump_table_key(const TableInfo& table) {
  return table.schema ? *table.schema + "." + table.name : table.name;
}

std::vector<std::string> dump_table_keys(const std::vector<DumpTable>& tables) {
  std::vector<std::string> keys;
  keys.reserve(tables.size());
  for (const DumpTable& table : tables) keys.push_back(dump_table_key(table.table));
  return keys;
}

TableOrder dump_table_order(const std::vector<DumpTable>& tables) {
  const std::vector<std::string> keys = dump_table_keys(tables);
  std::vector<std::pair<std::string, std::string>> edges;
  for (std::size_t index = 0; index < tables.size(); ++index) {
    for (const StructForeignKey& foreign_key : tables[index].structure.foreign_keys) {
      edges.emplace_back(keys[index], referenced_key(tables[index], foreign_key, keys));
    }
  }
  return order_tables_by_dependencies(keys, edges);
}

namespace {

constexpr std::string_view kExportTitle = "database export";
constexpr std::string_view kIncludesWithData =
    "tables, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views";
constexpr std::string_view kIncludesWithoutData =
    "tables, primary keys, indexes, comments, foreign keys and views (no data)";
// A PostgreSQL script creates the sequences its serial columns draw from.
constexpr std::string_view kSerialSequencesIncluded = "the sequences of serial columns";
constexpr std::string_view kPartitionsIncluded = "partitions (their rows loaded through the partitioned table)";
constexpr std::string_view kNotIncludedBesideSerials =
    "other sequences, user-defined types, functions, triggers, grants";
static_assert(kIncludesWithData.starts_with("tables, ") && kIncludesWithoutData.starts_with("tables, "));
constexpr std::string_view kCopyNote = "-- Load with psql (COPY \u2026 FROM stdin).\n\n";

AppError export_write_error(const AppError& error) {
  if (error.message.starts_with(kExportWriteFailed)) return error;
  return AppError::internal(std::string(kExportWriteFailed) + error.message);
}

std::string upper(std::string_view text) { return ascii_uppered(text); }

bool insertable(const StructColumn& column) { return !column.is_computed && !column.generated; }

// How a column's cells are written besides their JSON kind.
enum class CellForm { plain, binary, pg_array, pg_box_array, sqlite_tagged };

// A SQLite column of no declared type (or a STRICT table's ANY) holds any
// kind in any row, and the cells can't tell a blob's base64 from text: its
// read tags the two.
bool is_untyped_sqlite(const StructColumn& column, SqlEngine engine) {
  return engine == SqlEngine::sqlite && (is_blank(column.data_type) || ascii_lowered(column.data_type) == "any");
}

// Cells arrive as the drivers' JSON: bytes as base64 text, PostgreSQL arrays
// as JSON arrays; both need the engine's own literal to load back as they were.
CellForm cell_form(const StructColumn& column, SqlEngine engine) {
  if (is_untyped_sqlite(column, engine)) return CellForm::sqlite_tagged;
  if (std::holds_alternative<family::Blob>(normalize_column_type(column.data_type, engine))) return CellForm::binary;
  if (engine != SqlEngine::postgres) return CellForm::plain;
  // A box holds commas, so its arrays are the one built-in kind that separates elements with ";".
  if (ascii_lowered(column.data_type).starts_with("box[")) return CellForm::pg_box_array;
  if (column.data_type.ends_with("[]") || upper(column.data_type) == "ARRAY") return CellForm::pg_array;
  return CellForm::plain;
}

bool is_pg_array_form(CellForm form) { return form == CellForm::pg_array || form == CellForm::pg_box_array; }

ValueForm array_form(CellForm form) {
  return form == CellForm::pg_box_array ? ValueForm::pg_box_array : ValueForm::pg_array;
}

std::optional<std::string> decoded_bytes(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = decode_base64(value.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return hex_lower(*bytes);
}

// COPY's text form: the four bytes that would end a field or a line escaped,
// the runs between them copied whole.
void append_copy_text(std::string_view text, std::string& out) {
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char escaped = 0;
    switch (text[at]) {
      case '\t': escaped = 't'; break;
      case '\n': escaped = 'n'; break;
      case '\r': escaped = 'r'; break;
      case '\\': escaped = '\\'; break;
      default: continue;
    }
    out.append(text.substr(run, at - run));
    out += '\\';
    out += escaped;
    run = at + 1;
  }
  out.append(text.substr(run));
}

struct TableData {
  std::string qualified;
  std::string columns;             // quoted, joined by ", "
  std::vector<std::string> names;  // the columns written, unquoted
  std::vector<std::string> keys;   // the primary key's columns, the rows' order
  std::vector<bool> numeric;
  std::vector<CellForm> forms;
  std::vector<bool> money_arrays;  // PostgreSQL money[] columns
  std::string read;
  std::string head;
  std::string tail;  // after a COPY block: the staged rows moved into the table
  bool identity_insert = false;
};

// The replay reads a money text by its own lc_monetary (under de_DE 1234.56
// is 123456,00 €), so money goes as numeric, which the server casts alike
// under any: a literal of a money[] column with its cast, a COPY block into
// a staging table whose money columns are numeric.
constexpr std::string_view kMoneyStaging = "pelmar_money_load";

bool is_pg_money(const DumpTable& dumped, const StructColumn& column) {
  return std::ranges::find(dumped.money_columns, column.name) != dumped.money_columns.end();
}
bool is_pg_money_array(const DumpTable& dumped, const StructColumn& column) {
  return std::ranges::find(dumped.money_array_columns, column.name) != dumped.money_array_columns.end();
}

// A domain over money reads as money, whose amounts the cells give exactly, and then goes as money goes.
std::optional<std::string> money_read_expression(const DumpTable& dumped, const StructColumn& column,
                                                 QuoteIdent quote) {
  const std::string type = ascii_lowered(column.data_type);
  if (is_pg_money(dumped, column) && type != "money") return quote(column.name) + "::money AS " + quote(column.name);
  if (is_pg_money_array(dumped, column) && type != "money[]")
    return quote(column.name) + "::money[] AS " + quote(column.name);
  return std::nullopt;
}

// A json value comes back parsed, and so does MySQL text of a binary
// collation that reads as JSON; read as text it keeps the spacing, key
// order, repeated keys and quotes the column stored.
std::string read_expression(const StructColumn& column, SqlEngine engine, QuoteIdent quote, bool user_typed,
                            const std::optional<std::string>& table_collation) {
  const std::string type = ascii_lowered(column.data_type);
  if (engine == SqlEngine::postgres && (type == "json" || type == "jsonb")) return quote(column.name) + "::text";
  // A composite comes back as an object with its fields sorted by name: only
  // the server's text keeps their order.
  if (user_typed) return quote(column.name) + "::text AS " + quote(column.name);
  if (is_untyped_sqlite(column, engine)) {
    const std::string name = quote(column.name);
    return "CASE typeof(" + name + ") WHEN 'blob' THEN 'b' || hex(" + name + ") WHEN 'text' THEN 't' || " + name +
           " ELSE " + name + " END AS " + name;
  }
  const bool text = std::holds_alternative<family::Text>(normalize_column_type(column.data_type, engine)) ||
                    std::holds_alternative<family::Varchar>(normalize_column_type(column.data_type, engine)) ||
                    std::holds_alternative<family::Json>(normalize_column_type(column.data_type, engine));
  // A column of the table's own collation names none; a binary one reads as bytes too.
  const bool binary_collation =
      type.find("_bin") != std::string::npos ||
      (type.find(" collate ") == std::string::npos && table_collation && table_collation->ends_with("_bin"));
  if (engine == SqlEngine::mysql && text && (type.starts_with("json") || binary_collation))
    return "CAST(" + quote(column.name) + " AS CHAR) AS " + quote(column.name);
  return quote(column.name);
}

TableData table_data(const DumpTable& dumped, SqlEngine engine, bool copy_mode, std::vector<std::string>& sequences) {
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  TableData data;
  data.qualified = qualify_name(dumped.table, quote);
  std::string key_order;
  std::string selected;
  bool override_identity = false;
  for (const StructColumn& column : dumped.structure.columns) {
    const std::string extra = upper(column.extra.value_or(""));
    if (engine == SqlEngine::mssql && extra.find("IDENTITY") != std::string::npos) data.identity_insert = true;
    if (engine == SqlEngine::postgres && extra.find("GENERATED ALWAYS AS IDENTITY") != std::string::npos)
      override_identity = true;
    if (column.is_pk) {
      key_order += (key_order.empty() ? " ORDER BY " : ", ") + quote(column.name);
      data.keys.push_back(column.name);
    }
    if (!insertable(column)) continue;
    data.names.push_back(column.name);
    if (!data.columns.empty()) {
      data.columns += ", ";
      selected += ", ";
    }
    data.columns += quote(column.name);
    const std::optional<std::string> money_read = money_read_expression(dumped, column, quote);
    const bool user_typed =
        !money_read && std::ranges::find(dumped.user_typed_columns, column.name) != dumped.user_typed_columns.end();
    selected += money_read.value_or(read_expression(column, engine, quote, user_typed, dumped.collation));
    StructColumn as_read = column;
    if (money_read) as_read.data_type = is_pg_money(dumped, column) ? "money" : "money[]";
    data.numeric.push_back(!user_typed && type_kind_of(as_read.data_type) == TypeKind::number);
    data.forms.push_back(user_typed ? CellForm::plain : cell_form(as_read, engine));
    data.money_arrays.push_back(is_pg_money_array(dumped, column));
    const bool serial = ascii_lowered(column.default_value.value_or("")).starts_with("nextval(");
    if (engine == SqlEngine::postgres && (serial || extra.find("IDENTITY") != std::string::npos)) {
      sequences.push_back("SELECT setval(pg_get_serial_sequence(" + quote_sql_string(data.qualified, engine) + ", " +
                          quote_sql_string(column.name, engine) + "), COALESCE(MAX(" + quote(column.name) +
                          "), 1), MAX(" + quote(column.name) + ") IS NOT NULL) FROM " + data.qualified + ";");
    }
  }
  data.read = "SELECT " + selected + " FROM " + data.qualified + key_order;
  const bool money =
      engine == SqlEngine::postgres && std::ranges::any_of(dumped.structure.columns, [&](const auto& column) {
        return insertable(column) && (is_pg_money(dumped, column) || is_pg_money_array(dumped, column));
      });
  if (copy_mode && money) {
    std::string staged;
    for (const StructColumn& column : dumped.structure.columns) {
      if (!insertable(column)) continue;
      if (!staged.empty()) staged += ", ";
      const std::string name = quote(column.name);
      staged += is_pg_money(dumped, column)         ? name + "::numeric AS " + name
                : is_pg_money_array(dumped, column) ? name + "::numeric[] AS " + name
                                                    : name;
    }
    const std::string staging = quote(std::string(kMoneyStaging));
    data.head = "CREATE TEMP TABLE " + staging + " AS SELECT " + staged + " FROM " + data.qualified +
                " WITH NO DATA;\nCOPY " + staging + " (" + data.columns + ") FROM stdin;\n";
    data.tail = "INSERT INTO " + data.qualified + " (" + data.columns + ")" +
                (override_identity ? " OVERRIDING SYSTEM VALUE" : "") + " SELECT " + data.columns + " FROM " + staging +
                ";\nDROP TABLE " + staging + ";\n";
  } else if (copy_mode) {
    data.head = "COPY " + data.qualified + " (" + data.columns + ") FROM stdin;\n";
  } else {
    data.head = "INSERT INTO " + data.qualified + " (" + data.columns + ")" +
                (override_identity ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES";
  }
  return data;
}

// MariaDB and MySQL: each table's own character set and collation, or the
// replay gives it the target database's default (latin1 on many servers).
// A table whose collation can't be read keeps its script as it was.
Result<void> add_table_charsets(SqlDriver& driver, std::vector<DumpTable>& tables) {
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  for (DumpTable& dumped : tables) {
    if (dumped.script.starts_with(kManualScriptPrefix) || !dumped.script.starts_with("CREATE TABLE ")) continue;
    auto collation = read_one_value(**opened,
                                    "SELECT CAST(table_collation AS CHAR) FROM information_schema.tables WHERE "
                                    "table_schema = DATABASE() AND table_name = " +
                                        quote_sql_string(dumped.table.name, SqlEngine::mysql));
    if (!collation) return fail(std::move(collation).error());
    if (!*collation || (*collation)->empty()) continue;
    const std::string& name = **collation;
    const bool plain = std::ranges::all_of(name, is_ascii_word_byte);
    const std::size_t close = dumped.script.find("\n)");
    if (!plain || close == std::string::npos) continue;
    const std::string charset = name.substr(0, name.find('_'));
    dumped.script.insert(close + 2, " DEFAULT CHARSET=" + charset + " COLLATE=" + name);
    dumped.collation = name;
  }
  return {};
}

// The header says which sequences the file holds: those of serial columns
// when it creates any, none otherwise.
std::string export_header(const ScriptedSchema& scripted, bool data, SqlEngine engine) {
  const std::string_view includes = data ? kIncludesWithData : kIncludesWithoutData;
  const bool serials = std::ranges::any_of(
      scripted.tables, [engine](const DumpTable& dumped) { return has_serial_sequences(dumped, engine); });
  const bool partitioned = std::ranges::any_of(
      scripted.tables, [](const DumpTable& dumped) { return dumped.table.kind == TableKind::partitionedTable; });
  if (!serials && !partitioned)
    return sql_dump_header(scripted.tables.size(), scripted.views.size(), scripted.warnings, kExportTitle, includes);
  std::string listed = "tables, ";
  if (serials) listed += std::string(kSerialSequencesIncluded) + ", ";
  if (partitioned) listed += std::string(kPartitionsIncluded) + ", ";
  listed += includes.substr(std::string_view("tables, ").size());
  return sql_dump_header(scripted.tables.size(), scripted.views.size(), scripted.warnings, kExportTitle, listed,
                         serials ? kNotIncludedBesideSerials : kDumpNotIncluded);
}

// The schemas a replay into an empty database must create first: every one
// the tables and views name but the engine's default, in name order.
std::string schema_statements(const ScriptedSchema& scripted, const std::vector<TableInfo>& views, SqlEngine engine) {
  std::string_view fallback;
  switch (engine) {
    case SqlEngine::postgres: fallback = "public"; break;
    case SqlEngine::mssql: fallback = "dbo"; break;
    case SqlEngine::mysql:
    case SqlEngine::sqlite: return {};
  }
  std::vector<std::string> schemas;
  const auto note = [&](const TableInfo& table) {
    if (table.schema && *table.schema != fallback) schemas.push_back(*table.schema);
  };
  for (const DumpTable& dumped : scripted.tables) note(dumped.table);
  for (const TableInfo& view : views) note(view);
  std::ranges::sort(schemas);
  schemas.erase(std::unique(schemas.begin(), schemas.end()), schemas.end());
  std::string text;
  for (const std::string& schema : schemas) {
    if (engine == SqlEngine::postgres) {
      text += "CREATE SCHEMA IF NOT EXISTS " + quote_ident_double(schema) + ";\n";
    } else {
      // CREATE SCHEMA must open a batch of its own; EXEC gives it one.
      text += "IF SCHEMA_ID(" + quote_sql_string(schema, engine) + ") IS NULL EXEC(" +
              quote_sql_string("CREATE SCHEMA " + quote_ident_brackets(schema), engine) + ");\n";
    }
  }
  return text.empty() ? text : text + "\n";
}

class DumpWriter {
 public:
  DumpWriter(ExportFile& file, JobContext& job, SqlEngine engine, bool copy_mode)
      : file_(file), job_(job), engine_(engine), copy_mode_(copy_mode) {}

  Result<void> write(std::string_view text) {
    if (auto written = write_pending(); !written) return written;
    if (auto written = file_.write(text); !written) return fail(export_write_error(written.error()));
    return {};
  }

  // Consumes one read's events; answers the rows written.
  Result<std::uint64_t> write_rows(ResultReceiver& receiver, const TableData& data) {
    std::uint64_t rows = 0;
    batch_.clear();
    batch_rows_ = 0;
    while (std::optional<ResultEvent> event = receiver.receive()) {
      auto* batch = std::get_if<ResultEvent::Rows>(&event->value);
      if (!batch) continue;
      if (job_.cancel_token().triggered()) return fail(export_cancelled_error());
      for (const ResultRow& row : batch->rows) {
        ++rows;
        if (copy_mode_) {
          append_copy_line(row, data);
          if (pending_.size() < kExportBufferBytes) continue;
        } else {
          add_tuple(row, data);
          if (batch_rows_ < kDumpInsertRows) continue;
        }
        if (auto written = flush_batch(); !written) return fail(std::move(written).error());
      }
      receiver.give_back(std::move(batch->rows));
      job_.add_rows(0);
    }
    if (auto flushed = flush_batch(); !flushed) return fail(std::move(flushed).error());
    return rows;
  }

  // The INSERTs of a read whose rows come as literals (literal_rows): each
  // row's tuple is written by the session straight into the statement.
  class LiteralTuples final : public LiteralRowSink {
   public:
    LiteralTuples(DumpWriter& writer, const TableData& data) : writer_(writer), data_(data) {
      writer_.batch_.clear();
      writer_.batch_rows_ = 0;
    }

    std::string& row_text() override {
      if (writer_.batch_rows_ == 0) {
        writer_.batch_ += data_.head;
        writer_.batch_ += "\n(";
      } else {
        writer_.batch_ += ",\n(";
      }
      return writer_.batch_;
    }

    bool row_done() override {
      writer_.batch_ += ')';
      if (++writer_.batch_rows_ < kDumpInsertRows) return true;
      if (writer_.job_.cancel_token().triggered()) {
        stopped_ = fail(export_cancelled_error());
        return false;
      }
      stopped_ = writer_.flush_batch();
      writer_.job_.add_rows(0);
      return static_cast<bool>(stopped_);
    }

    // The cancel or the failed write that stopped the read, else success.
    Result<void> stopped() { return std::move(stopped_); }

   private:
    DumpWriter& writer_;
    const TableData& data_;
    Result<void> stopped_;
  };

  // Sends the INSERT being built, or the COPY lines gathered; what was
  // received before a failed read still goes out.
  Result<void> flush_batch() {
    if (batch_rows_ == 0) return write_pending();
    batch_ += ";\n";
    auto written = write(batch_);
    batch_.clear();
    batch_rows_ = 0;
    return written;
  }

 private:
  // COPY lines gather here and go to the file a buffer's worth at a time: a
  // row costs no write of its own.
  Result<void> write_pending() {
    if (pending_.empty()) return {};
    auto written = file_.write(pending_);
    pending_.clear();
    if (!written) return fail(export_write_error(written.error()));
    return {};
  }

  // The statement grows tuple by tuple and goes out whole at kDumpInsertRows.
  void add_tuple(const ResultRow& row, const TableData& data) {
    if (batch_rows_ == 0) {
      batch_ += data.head;
      batch_ += "\n(";
    } else {
      batch_ += ",\n(";
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) batch_ += ", ";
      append_literal(row[i], i, data);
    }
    batch_ += ')';
    ++batch_rows_;
  }

  void append_literal(const nlohmann::json& value, std::size_t index, const TableData& data) {
    const CellForm form = index < data.forms.size() ? data.forms[index] : CellForm::plain;
    if (form == CellForm::binary) {
      if (auto hex = decoded_bytes(value)) {
        batch_ += binary_literal_of_hex(*hex, engine_);
        return;
      }
    }
    const bool money_array = index < data.money_arrays.size() && data.money_arrays[index] && !value.is_null();
    if (is_pg_array_form(form) && value.is_array()) {
      append_quoted_sql_string(pg_array_text(value, array_form(form)), engine_, batch_);
      if (money_array) batch_ += "::numeric[]";
      return;
    }
    if (money_array && value.is_string()) {
      append_quoted_sql_string(value.get_ref<const std::string&>(), engine_, batch_);
      batch_ += "::numeric[]";
      return;
    }
    if (form == CellForm::sqlite_tagged && value.is_string()) {
      append_tagged_literal(value.get_ref<const std::string&>());
      return;
    }
    append_sql_value_literal(value, index < data.numeric.size() && data.numeric[index], engine_, batch_);
  }

  // The tag of read_expression's text; an untagged text is an integer past
  // 2^53, which the cells give as its digits.
  void append_tagged_literal(std::string_view text) {
    if (text.starts_with('b')) {
      batch_ += "X'";
      batch_ += text.substr(1);
      batch_ += '\'';
    } else if (text.starts_with('t')) {
      append_quoted_sql_string(text.substr(1), engine_, batch_);
    } else if (is_plain_number_text(text)) {
      batch_ += text;
    } else {
      append_quoted_sql_string(text, engine_, batch_);
    }
  }

  void append_copy_line(const ResultRow& row, const TableData& data) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) pending_ += '\t';
      append_copy_cell(row[i], i < data.forms.size() ? data.forms[i] : CellForm::plain);
    }
    pending_ += '\n';
  }

  void append_copy_cell(const nlohmann::json& value, CellForm form) {
    if (value.is_null()) {
      pending_ += "\\N";
    } else if (value.is_boolean()) {
      pending_ += value.get<bool>() ? 't' : 'f';
    } else if (value.is_number_integer()) {
      append_json_text(value, pending_);  // digits and a sign need no escape
    } else if (value.is_string()) {
      std::optional<std::string> hex;
      if (form == CellForm::binary) hex = decoded_bytes(value);
      if (hex) {
        pending_ += "\\\\x";  // the bytea escape's backslash, itself escaped for COPY
        pending_ += *hex;
      } else {
        append_copy_text(value.get_ref<const std::string&>(), pending_);
      }
    } else if (value.is_array() && is_pg_array_form(form)) {
      append_copy_text(pg_array_text(value, array_form(form)), pending_);
    } else {
      scratch_.clear();
      append_json_text(value, scratch_);
      append_copy_text(scratch_, pending_);
    }
  }

  ExportFile& file_;
  JobContext& job_;
  const SqlEngine engine_;
  const bool copy_mode_;
  std::string batch_;
  std::size_t batch_rows_ = 0;
  std::string pending_;
  std::string scratch_;  // a JSON cell's text before its COPY escapes
};

// PostgreSQL types whose text COPY writes every value byte for byte as the
// cells' COPY lines do (bytea as \\x hex, json as its text), once the read
// has pinned bytea_output and the encoding: bool, bytea, name, int8, int2,
// int4, text, json, bpchar, varchar, uuid. Dates, times, floats, numerics
// (a zero), jsonb and arrays are written otherwise by the cells.
constexpr std::array<std::uint32_t, 11> kServerTextAsCells{16, 17, 19, 20, 21, 23, 25, 114, 1042, 1043, 2950};
constexpr std::uint32_t kByteaOid = 17;

bool server_text_as_cells(const CopyOutColumn& column, CellForm form) {
  if (!column.built_in || std::ranges::find(kServerTextAsCells, column.type_id) == kServerTextAsCells.end())
    return false;
  return form == (column.type_id == kByteaOid ? CellForm::binary : CellForm::plain);
}

// The server's text COPY also escapes backspace, form feed and vertical tab,
// which the cells' lines keep as they are.
void append_cells_escapes(std::string_view data, std::string& out) {
  std::size_t at = 0;
  for (std::size_t slash = data.find('\\'); slash != std::string_view::npos && slash + 1 < data.size();
       slash = data.find('\\', at)) {
    out.append(data.substr(at, slash - at));
    const char escaped = data[slash + 1];
    switch (escaped) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      default: out.append(data.substr(slash, 2));
    }
    at = slash + 2;
  }
  out.append(data.substr(at));
}

// The server's COPY text of a table straight into the file, for tables whose
// every column it writes as the cells would; the others are declined and
// take the cells' way.
class ServerCopySink final : public CopyOutSink {
 public:
  ServerCopySink(DumpWriter& writer, JobContext& job, const TableData& data)
      : writer_(writer), job_(job), data_(data) {}

  bool accept(const CopyOutDescription& description) override {
    // Without an encoding the server's bytes are not checked as UTF-8, where the cells are.
    if (description.server_encoding == "SQL_ASCII" || description.columns.size() != data_.forms.size()) return false;
    for (std::size_t index = 0; index < description.columns.size(); ++index) {
      if (!server_text_as_cells(description.columns[index], data_.forms[index])) return false;
    }
    return true;
  }

  Result<void> write(std::string_view data, std::uint64_t rows) override {
    if (job_.cancel_token().triggered()) return fail(export_cancelled_error());
    if (data.find('\\') == std::string_view::npos) {
      if (auto written = writer_.write(data); !written) return written;
    } else {
      scratch_.clear();
      append_cells_escapes(data, scratch_);
      if (auto written = writer_.write(scratch_); !written) return written;
    }
    rows_ += rows;
    job_.add_rows(0);
    return {};
  }

  std::uint64_t rows() const { return rows_; }

 private:
  DumpWriter& writer_;
  JobContext& job_;
  const TableData& data_;
  std::string scratch_;
  std::uint64_t rows_ = 0;
};

struct DataRun {
  TaskRuntime& runtime;
  SqlSession& session;
  DumpWriter& writer;
  JobContext& job;
  SqlEngine engine;
  bool copy_mode;
  bool server_copy;  // COPY blocks may take the server's own text
};

Result<std::uint64_t> close_table_rows(DataRun& run, const TableData& data, std::uint64_t rows) {
  std::string closing;
  if (run.copy_mode) closing += "\\.\n" + data.tail;
  if (data.identity_insert) closing += "SET IDENTITY_INSERT " + data.qualified + " OFF;\n";
  closing += '\n';
  if (auto written = run.writer.write(closing); !written) return fail(std::move(written).error());
  return rows;
}

// The rows as the session's literals, read on this thread: no cells made,
// nothing handed between threads.
Result<std::uint64_t> literal_table_rows(DataRun& run, const TableData& data) {
  std::vector<LiteralColumn> columns;
  columns.reserve(data.forms.size());
  for (std::size_t i = 0; i < data.forms.size(); ++i)
    columns.push_back(LiteralColumn{data.numeric[i], data.forms[i] == CellForm::binary});
  DumpWriter::LiteralTuples tuples(run.writer, data);
  Result<std::uint64_t> rows = run.session.literal_rows(data.read, columns, tuples);
  if (auto stopped = tuples.stopped(); !stopped) return fail(std::move(stopped).error());
  if (!rows) {
    (void)run.writer.flush_batch();
    return rows;
  }
  if (auto flushed = run.writer.flush_batch(); !flushed) return fail(std::move(flushed).error());
  return rows;
}

// The rows as cells: read on a thread of their own, written here.
Result<std::uint64_t> read_cells(DataRun& run, const TableData& data) {
  ResultChannel channel = make_result_channel(kDumpChannelEvents);
  Result<void> read;
  std::future<Result<void>> reading =
      run.runtime.spawn_blocking([&run, &read, sql = data.read, sender = std::move(channel.sender)]() mutable {
        read = run.session.run(sql, std::move(sender));
      });
  Result<std::uint64_t> rows = run.writer.write_rows(channel.receiver, data);
  if (!rows) channel.receiver.cancel();
  if (auto task = reading.get(); !task) return fail(AppError::internal("the export stopped: " + task.error().message));
  if (!rows) return rows;
  if (!read) {
    (void)run.writer.flush_batch();
    return fail(std::move(read).error());
  }
  return rows;
}

// The server's COPY text of the table, when it writes every column as the
// cells would; none when the table is declined.
Result<std::optional<std::uint64_t>> copy_server_text(DataRun& run, const DumpTable& dumped, const TableData& data) {
  CopyOutRequest request{dumped.table.schema, dumped.table.name, data.names, data.keys, CopyOutFormat::text};
  ServerCopySink sink(run.writer, run.job, data);
  Result<CopyOutRead> read = run.session.copy_out(request, sink);
  if (!read) return fail(std::move(read).error());
  if (read->declined) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(sink.rows());
}

Result<std::uint64_t> dump_table_rows(DataRun& run, const std::string& key, const DumpTable& dumped,
                                      std::vector<std::string>& sequences) {
  if (run.job.cancel_token().triggered()) return fail(export_cancelled_error());
  run.job.set_phase("exporting " + dumped.table.name);
  const bool any_column = std::ranges::any_of(dumped.structure.columns, insertable);
  if (!any_column) return std::uint64_t{0};
  const TableData data = table_data(dumped, run.engine, run.copy_mode, sequences);
  std::string opening = "-- data: ";
  push_blank_control_chars(key, opening);
  opening += '\n';
  if (data.identity_insert) opening += "SET IDENTITY_INSERT " + data.qualified + " ON;\n";
  if (run.copy_mode) opening += data.head;
  if (auto written = run.writer.write(opening); !written) return fail(std::move(written).error());
  // A cancel asked before the read reaches the server finds no statement to stop.
  if (run.job.cancel_token().triggered()) return fail(export_cancelled_error());

  if (!run.copy_mode && run.session.offers_literal_rows()) {
    auto rows = literal_table_rows(run, data);
    if (!rows) return rows;
    run.job.add_rows(*rows);
    return close_table_rows(run, data, *rows);
  }

  std::optional<std::uint64_t> copied;
  if (run.copy_mode && run.server_copy) {
    Result<std::optional<std::uint64_t>> server = copy_server_text(run, dumped, data);
    if (!server) return fail(std::move(server).error());
    copied = *server;
  }
  Result<std::uint64_t> rows = copied ? Result<std::uint64_t>(*copied) : read_cells(run, data);
  if (!rows) return rows;
  run.job.add_rows(*rows);
  return close_table_rows(run, data, *rows);
}

Result<void> dump_data(TaskRuntime& runtime, SqlDriver& driver, DumpWriter& writer, JobContext& job,
                       const std::vector<std::string>& order, const std::vector<DumpTable>& tables, SqlEngine engine,
                       bool copy_mode, CopyText copy_text, DumpResult& result) {
  auto opened = driver.open_session();
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<SqlSession> session = std::move(*opened);
  // The script never takes the window's stand-in for a value.
  session->read_exact_values();
  const TransactionWords words = transaction_words(engine);
  if (auto begun = run_for_effect(*session, words.begin); !begun) return fail(std::move(begun).error());
  auto on_cancel = cancel_session_on_job_cancel(runtime, driver, *session, job);
  if (!on_cancel) {
    spawn_rollback(runtime, std::move(session), std::nullopt);
    return fail(std::move(on_cancel).error());
  }

  const std::vector<std::string> keys = dump_table_keys(tables);
  std::vector<std::string> sequences;
  Result<void> outcome;
  DataRun run{runtime, *session, writer, job, engine, copy_mode, copy_text == CopyText::server_where_same};
  for (const std::string& key : order) {
    if (!outcome) break;
    const auto found = std::ranges::find(keys, key);
    if (found == keys.end()) continue;
    const DumpTable& dumped = tables[static_cast<std::size_t>(found - keys.begin())];
    if (dumped.script.starts_with(kManualScriptPrefix)) continue;
    auto rows = dump_table_rows(run, key, dumped, sequences);
    if (!rows) {
      outcome = fail(std::move(rows).error());
      break;
    }
    result.rows += *rows;
  }
  if (outcome && !sequences.empty()) {
    std::string text = "-- sequences continue after the loaded keys\n";
    for (std::size_t i = 0; i < sequences.size(); ++i) text += (i > 0 ? "\n" : "") + sequences[i];
    outcome = writer.write(text + "\n\n");
  }
  if (*on_cancel && (*on_cancel)->finish()) {
    // A server's cancel must not reach the connection's next user; the
    // read it stopped failed with the server's own words.
    session->set_flag();
    outcome = fail(export_cancelled_error());
  }
  if (!run_for_effect(*session, words.end)) spawn_rollback(runtime, std::move(session), std::nullopt);
  return outcome;
}

bool is_word_byte(char byte) { return is_ascii_word_byte(byte) || (static_cast<unsigned char>(byte) & 0x80) != 0; }

// The text names the view as a whole word (bare, quoted or qualified).
bool mentions(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !is_word_byte(text[at - 1]);
    const bool ends = at + name.size() == text.size() || !is_word_byte(text[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// Past "AS" and the white space after it, so the view's own name and its
// schema are not read as references; the whole text when there is none.
std::size_t view_body_start(std::string_view text) {
  for (std::size_t at = text.find(" AS"); at != std::string_view::npos; at = text.find(" AS", at + 1)) {
    const std::size_t after = at + 3;
    if (after < text.size() && (text[after] == ' ' || text[after] == '\n' || text[after] == '\r')) return after;
  }
  return 0;
}

// One view may read another: each comes after the views its text names;
// what can't be ordered keeps name order at the end.
std::vector<std::string> views_in_dependency_order(const std::vector<TableInfo>& views,
                                                   const std::vector<std::string>& texts) {
  std::vector<std::string> keys;
  for (const TableInfo& view : views) keys.push_back(dump_table_key(view));
  std::vector<std::pair<std::string, std::string>> edges;
  for (std::size_t from = 0; from < views.size(); ++from) {
    const std::size_t body = view_body_start(texts[from]);
    const std::string_view text = std::string_view(texts[from]).substr(body);
    for (std::size_t to = 0; to < views.size(); ++to) {
      if (from != to && mentions(text, views[to].name)) edges.emplace_back(keys[from], keys[to]);
    }
  }
  const TableOrder order = order_tables_by_dependencies(keys, edges);
  std::vector<std::string> ordered;
  std::vector<bool> taken(views.size(), false);
  for (const std::string& key : order.order) {
    for (std::size_t index = 0; index < keys.size(); ++index) {
      if (taken[index] || keys[index] != key) continue;
      taken[index] = true;
      ordered.push_back(texts[index]);
    }
  }
  return ordered;
}

// Planning a table's read runs what its indexes, constraints and policies
// hold: on a read-only connection each table's read goes through the read
// gate before the file is opened or any row is read.
Result<void> confirm_table_reads_stay_inside(TaskRuntime& runtime, SqlDriver& driver,
                                             const std::vector<DumpTable>& tables, SqlEngine engine, bool copy_mode) {
  for (const DumpTable& dumped : tables) {
    if (dumped.script.starts_with(kManualScriptPrefix) || !std::ranges::any_of(dumped.structure.columns, insertable))
      continue;
    std::vector<std::string> sequences;
    const TableData data = table_data(dumped, engine, copy_mode, sequences);
    if (auto inside =
            confirm_read_stays_inside(runtime, driver, dialect_for(engine).engine, kReadCheckLimit, data.read, {});
        !inside)
      return fail(std::move(inside).error());
  }
  return {};
}

Result<DumpResult> write_dump(TaskRuntime& runtime, SqlDriver& driver, const SchemaScripting& scripting,
                              const DumpOptions& options, const std::filesystem::path& target,
                              const std::filesystem::path& working, JobContext& job, CopyText copy_text,
                              bool read_only_connection) {
  const SqlEngine engine = driver.engine();
  const bool copy_mode = engine == SqlEngine::postgres && options.copy;
  job.set_phase("reading the schema");
  std::vector<std::string> left_out;
  auto objects = dump_objects(driver, left_out);
  if (!objects) return fail(std::move(objects).error());
  if (auto writable = refuse_unwritable_tables(driver, *objects); !writable) return fail(std::move(writable).error());
  auto scripted = script_schema(driver, scripting, engine, *objects);
  if (!scripted) return fail(std::move(scripted).error());
  scripted->warnings.insert(scripted->warnings.begin(), left_out.begin(), left_out.end());
  if (auto noted = note_extension_types(driver, scripted->tables, scripted->warnings); !noted)
    return fail(std::move(noted).error());
  if (auto noted = note_money_columns(driver, scripted->tables); !noted) return fail(std::move(noted).error());
  if (auto marked = add_pg_unlogged(driver, scripted->tables); !marked) return fail(std::move(marked).error());
  if (engine == SqlEngine::sqlite) {
    if (auto added = add_sqlite_table_options(driver, scripted->tables); !added) return fail(std::move(added).error());
  }
  const std::vector<TableInfo> views = partition_objects_by_kind(*objects).second;

  DumpResult result;
  const TableOrder order = dump_table_order(scripted->tables);
  result.order = order.order;
  result.cycles = order.cycles;
  if (!order.cycles.empty()) {
    std::string joined;
    for (const std::string& key : order.cycles) joined += (joined.empty() ? "" : ", ") + key;
    result.warnings.push_back("Foreign keys form a cycle between " + joined +
                              ": their data is loaded by name, before the foreign keys are added.");
  }

  if (options.data && read_only_connection) {
    if (auto inside = confirm_table_reads_stay_inside(runtime, driver, scripted->tables, engine, copy_mode); !inside)
      return fail(std::move(inside).error());
  }
  auto assumptions = dump_script_assumptions(driver);
  if (!assumptions) return fail(std::move(assumptions).error());
  auto opened = ExportFile::create_at(target, working, options.gzip);
  if (!opened) return fail(export_write_error(opened.error()));
  ExportFile& file = **opened;
  DumpWriter writer(file, job, engine, copy_mode);

  // Each table's character set goes into its script before the scripts are taken.
  if (engine == SqlEngine::mysql) {
    if (auto added = add_table_charsets(driver, scripted->tables); !added) return fail(std::move(added).error());
  }
  auto sequence_types = serial_sequence_types(driver, scripted->tables);
  if (!sequence_types) return fail(std::move(sequence_types).error());
  // Partitions are scripted before the header, which carries their warnings.
  std::vector<std::string> table_scripts;
  for (const DumpTable& dumped : scripted->tables) {
    auto text =
        script_with_partitions(driver, scripting, dumped, with_serial_sequences(dumped, engine, *sequence_types),
                               scripted->warnings, scripted->foreign_keys);
    if (!text) return fail(std::move(text).error());
    table_scripts.push_back(std::move(*text));
  }

  std::string head = export_header(*scripted, options.data, engine);
  if (options.data && scripted->tables.size() >= 2) {
    std::string joined;
    for (const std::string& key : order.order) joined += (joined.empty() ? "" : ", ") + key;
    head += "-- Data order: ";
    push_blank_control_chars(joined, head);
    head += "\n\n";
  }
  if (copy_mode) head += kCopyNote;
  head += script_assumption_lines(engine, *assumptions);
  head += schema_statements(*scripted, views, engine);
  if (auto written = writer.write(head); !written) return fail(std::move(written).error());
  for (const std::string& text : table_scripts) {
    if (auto written = writer.write(text + "\n\n"); !written) return fail(std::move(written).error());
  }
  if (options.data) {
    if (auto data = dump_data(runtime, driver, writer, job, order.order, scripted->tables, engine, copy_mode, copy_text,
                              result);
        !data)
      return fail(std::move(data).error());
  }
  if (!scripted->foreign_keys.empty()) {
    std::string text = "-- foreign keys\n";
    for (std::size_t i = 0; i < scripted->foreign_keys.size(); ++i)
      text += (i > 0 ? "\n" : "") + scripted->foreign_keys[i];
    if (auto written = writer.write(text + "\n\n"); !written) return fail(std::move(written).error());
  }
  for (const std::string& view : views_in_dependency_order(views, scripted->views)) {
    if (auto written = writer.write(view_script_text(view, engine)); !written) return fail(std::move(written).error());
  }
  job.set_phase("finishing the file");
  if (auto committed = file.commit(); !committed) return fail(export_write_error(committed.error()));
  for (std::string& warning : scripted->warnings) result.warnings.push_back(std::move(warning));
  result.tables = scripted->tables.size();
  return result;
}

}  // namespace

Result<DumpResult> export_database(TaskRuntime& runtime, SqlDriver& driver, const SchemaScripting& scripting,
                                   const DumpOptions& options, const std::filesystem::path& target,
                                   const std::filesystem::path& working, JobContext& job, CopyText copy_text,
                                   bool read_only_connection) {
  Result<DumpResult> result =
      write_dump(runtime, driver, scripting, options, target, working, job, copy_text, read_only_connection);
  // The file removes itself when it was not committed; this covers a failure before it was opened.
  if (!result) {
    std::error_code ignored;
    std::filesystem::remove(working, ignored);
  }
  return result;
}

namespace {

std::string dump_file_name(std::string_view path) {
  const std::filesystem::path file(path);
  return file.has_filename() ? file.filename().string() : std::string();
}

std::string fresh_job_id() {
  std::string id = new_connection_id();
  std::erase(id, '-');
  return id;
}

Result<DumpResult> export_database_cmd(std::string id, std::string path, std::optional<DumpOptions> options,
                                       std::optional<std::string> job_id, CallingWindow window, AppHandle& app,
                                       ConnectionStore& store, ConnectionRegistry& registry, SaveGrants& grants,
                                       JobRegistry& jobs, SchemaScripting& scripting) {
  auto picked = check_write_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  if (job_id && !is_valid_job_id(*job_id)) return fail(AppError::internal(std::string(kInvalidJobIdMessage)));
  const std::string job = job_id ? *job_id : fresh_job_id();
  const DumpOptions effective = options.value_or(DumpOptions{});
  // The audit record names the saved connection.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto audit = audit_action(*profile, app.states(), "export_database", AuditClass::export_, std::nullopt,
                            "database \u2192 file " + dump_file_name(path), AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());
  const std::filesystem::path target = *picked;
  const std::filesystem::path working = target.string() + ".part";
  atomic_file::TargetNote note;
  if (auto noted = atomic_file::note_target(atomic_file::target_notes_folder(store.connections_file().parent_path()),
                                            target, true)) {
    note = std::move(*noted);
  }
  SqlDriver& driver = *connection->driver;
  Result<DumpResult> outcome =
      run_window_job(app.shell(), jobs, window, job, "export", export_job_label(path),
                     [&](const std::shared_ptr<JobContext>& context) -> Result<DumpResult> {
                       return export_database(app.runtime(), driver, scripting, effective, target, working, *context,
                                              CopyText::server_where_same, profile->read_only);
                     });
  finish_audit_record(std::move(*audit), outcome, outcome ? std::optional<std::uint64_t>(outcome->rows) : std::nullopt);
  return outcome;
}

}  // namespace

CommandSpec export_database_command() {
  using namespace command;
  return task("export_database_cmd", &export_database_cmd, arg<std::string>("id"), arg<std::string>("path"),
              opt<DumpOptions>("options"), opt<std::string>("jobId"), window(), app(), state<ConnectionStore>("store"),
              state<ConnectionRegistry>("registry"), state<SaveGrants>("grants"), state<JobRegistry>("jobs"),
              state<SchemaScripting>("scripting"));
}

}  // namespace pelmar
