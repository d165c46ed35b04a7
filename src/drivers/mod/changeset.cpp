/*
 * Turns a changeset's updates, deletes and inserts into literal SQL for one engine and runs them
 * as a single transaction. A StatementWriter picks the literal for each cell and the comparison
 * for each old value, and changeset_statements wraps its output into ChangeStatement records that
 * say whether exactly one row must be hit. Those records then go either through
 * apply_change_statements, which checks affected rows after each execute, or through
 * mssql_changeset_batch, which writes the same check into the SQL. Both routes build their
 * conflict message with conflict_text, and mssql_changeset_failure recognises a conflict by that
 * wording.
 */
#include "drivers/mod/changeset.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "drivers/mod/cell_values.hpp"
#include "helpers/base64.hpp"
#include "helpers/values.hpp"
#include "records/catalog_details.hpp"
#include "records/grid_edits.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/cell_text.hpp"
#include "sql_text/geometry_text.hpp"
#include "sql_text/value_forms.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The braces take the column name. The text is formatted through fmt::runtime, so a changed
// placeholder is checked when it is used and not at compile time.
constexpr std::string_view kBinaryValueRefusal = "“{}” is a binary column: write its value as hex (0x0A1B…) or base64.";

// A MySQL value must read the same whether the session has
// NO_BACKSLASH_ESCAPES or not; PostgreSQL's E'' form already does.
std::string string_form(SqlEngine engine, std::string_view text) {
  // Text with a backslash comes out as bytes here: a\b becomes _utf8mb4 X'615c62', which no escape
  // setting can alter.
  if (engine == SqlEngine::mysql) return quote_sql_string(text, engine);
  return dialect_for(engine).literal(text);
}

bool is_hex_digit(char byte) {
  return is_ascii_digit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// Call only after is_hex_digit has accepted the byte; other input gives a meaningless number. 'B'
// is lowered to 'b' and yields 1 + 10 = 11.
std::uint8_t hex_value(char byte) {
  if (is_ascii_digit(byte)) return static_cast<std::uint8_t>(byte - '0');
  return static_cast<std::uint8_t>(ascii_lower(byte) - 'a' + 10);
}

bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X") || text.starts_with("\\x"));
}

// Expects text that has_hex_prefix accepted, since two characters are cut off unseen. A bare
// prefix such as "0x" gives an empty vector, which is a valid value of zero bytes and not a
// failure.
std::optional<std::vector<std::uint8_t>> decode_hex_digits(std::string_view text) {
  // The prefix is two characters long, so the whole text has the same parity as its digits:
  // "0x123" has length 5 and is refused. This check also keeps the offset + 1 read below inside
  // the digits.
  if (text.size() % 2 != 0) return std::nullopt;
  const std::string_view digits = text.substr(2);
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t offset = 0; offset < digits.size(); offset += 2) {
    // The first digit of a pair is the high half: "1b" gives 1 << 4 | 11 = 27.
    bytes.push_back(static_cast<std::uint8_t>(hex_value(digits[offset]) << 4 | hex_value(digits[offset + 1])));
  }
  return bytes;
}

// The digits are pasted in unchecked, which is what lets binary_literal pass ZZ.
std::string binary_template(SqlEngine engine, std::string_view digits) {
  switch (engine) {
    // Four backslashes in the C++ source are two in the SQL, and the E'' form reads those as one,
    // so bytea input sees \x0a for the digits 0a.
    case SqlEngine::postgres: return fmt::format("E'\\\\x{}'::bytea", digits);
    case SqlEngine::mssql: return fmt::format("0x{}", digits);
    case SqlEngine::mysql:
    case SqlEngine::sqlite: break;
  }
  return fmt::format("X'{}'", digits);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A money cell's amount as the text of a number (the grid's cells are texts).
std::string money_amount_text(const nlohmann::json& value) {
  // A string is taken raw because json_text would wrap it in double quotes, which are not part of
  // a number.
  if (value.is_string()) return value.get<std::string>();
  return json_text(value);
}

// An hstore's pairs as its own input text. The grid shows one as an object
// and its editor hands back the object's JSON text; text that isn't such an
// object is the user's own hstore input and goes as typed.
std::optional<std::string> hstore_text(const nlohmann::json& value) {
  nlohmann::json pairs = value;
  // Parsing without exceptions turns malformed text into a discarded value, which fails the
  // is_object test below like any other non-object.
  if (value.is_string()) pairs = nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
  if (!pairs.is_object()) return std::nullopt;
  // Inside hstore's double quotes, a quote and a backslash each need a backslash before them.
  const auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (const char byte : text) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += byte;
    }
    return out + '"';
  };
  std::vector<std::string> items;
  for (const auto& [key, element] : pairs.items()) {
    // An hstore value is text or NULL, so one nested object or array gives up on the whole
    // conversion, and the caller writes the value by the general rule instead.
    if (element.is_object() || element.is_array()) return std::nullopt;
    // NULL must stay unquoted, as "NULL" in quotes would be a four-letter text. Numbers and
    // booleans become quoted text: {"a": 1, "b": null} gives "a"=>"1", "b"=>NULL.
    const std::string shown = element.is_null()     ? "NULL"
                              : element.is_string() ? quoted(element.get_ref<const std::string&>())
                                                    : quoted(json_text(element));
    items.push_back(quoted(key) + "=>" + shown);
  }
  return fmt::format("{}", fmt::join(items, ", "));
}

bool acceptable_binary(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && decode_binary_text(value.get_ref<const std::string&>()));
}

// What changeset_statements needs at every step: the engine's writers and
// the changeset's column lists.
struct StatementWriter {
  QuoteIdent quote_ident;
  ValueLiteral literal;
  SqlEngine engine;
  // Held by reference, so a writer must not outlive the changeset it was built from.
  const Changeset& changeset;

  bool is_binary(std::string_view column) const { return contains(changeset.binary_columns, column); }

  // The order of the tests matters: binary columns come first on every engine, then PostgreSQL's
  // column kinds from the most specific to the plain array, then shapes, and last the general
  // literal. Null skips the PostgreSQL block, so it is written without casts.
  std::string cell_literal(std::string_view column, const nlohmann::json& value) const {
    if (is_binary(column)) return binary_literal(engine, value);
    if (engine == SqlEngine::postgres && !value.is_null()) {
      // PostgreSQL reads money text by the session's lc_monetary, while numeric input has one
      // fixed form. The amount 12.50 is therefore written as '12.50'::numeric::money.
      if (contains(changeset.money_columns, column))
        return literal(nlohmann::json(money_amount_text(value))) + "::numeric::money";
      if (contains(changeset.money_array_columns, column)) {
        // A JSON array is rewritten as PostgreSQL array input; a string is taken as array input
        // already typed by the user.
        const std::string text =
            value.is_array() ? pg_array_text(value, ValueForm::pg_array) : money_amount_text(value);
        return literal(nlohmann::json(text)) + "::numeric[]::money[]";
      }
      // The window's arrays are JSON arrays; the server reads its own array input, which casts to an enum's or a
      // domain's array where text[] would not. A document array's elements are the documents' texts.
      if (value.is_array() && contains(changeset.json_array_columns, column)) {
        // Each document becomes a string holding its JSON text, so pg_array_text quotes it as one
        // element. A null element stays null and does not turn into the text "null".
        nlohmann::json documents = nlohmann::json::array();
        for (const nlohmann::json& element : value)
          documents.push_back(element.is_null() ? nlohmann::json() : nlohmann::json(json_text(element)));
        return literal(nlohmann::json(pg_array_text(documents, ValueForm::pg_array)));
      }
      if (value.is_array()) return literal(nlohmann::json(pg_array_text(value, ValueForm::pg_array)));
      if (contains(changeset.hstore_columns, column)) {
        // Without a result the value falls through to the general literal below, which sends a
        // string just as it was typed.
        if (const auto text = hstore_text(value)) return literal(nlohmann::json(*text));
      }
    }
    std::string shape;
    // Text the geometry writer does not accept falls through to the plain string literal: 'not a
    // shape' is sent as it stands.
    if (value.is_string() && contains(changeset.shape_columns, column) &&
        append_geometry_literal(value.get_ref<const std::string&>(), engine, shape))
      return shape;
    return literal(value);
  }

  // The shared key-condition writer sees values only, so each non-null key
  // value is first replaced by its literal text.
  std::string key_conditions(const RowValues& pk) const {
    RowValues literals;
    for (const auto& [column, value] : pk) {
      // Null has to stay a JSON null and not the text NULL, so that the shared writer can produce
      // IS NULL for it.
      literals.emplace(column, value.is_null() ? nlohmann::json() : nlohmann::json(cell_literal(column, value)));
    }
    // The values handed back are already SQL, so the last callback returns them unchanged; quoting
    // them again would turn a literal into a string containing one.
    return key_condition_text(
        literals, [this](std::string_view column) { return compared_column(column); },
        [](const nlohmann::json& literal_text) { return literal_text.get<std::string>(); });
  }

  // An array of a domain over money has no = beside money[], its literal's type: the column is compared as money[].
  std::string compared_column(std::string_view column) const {
    if (engine == SqlEngine::postgres && contains(changeset.money_array_columns, column))
      return quote_ident(column) + "::money[]";
    return quote_ident(column);
  }

  // Builds the condition that the cell still holds what the grid showed. Null needs IS NULL in
  // each branch, because = NULL is not true even for a null cell.
  std::string old_value_condition(const CellChange& change) const {
    const std::string quoted = compared_column(change.column);
    const nlohmann::json& old_value = change.old_value;
    if (is_binary(change.column)) {
      if (old_value.is_null()) return quoted + " IS NULL";
      return quoted + " = " + binary_literal(engine, old_value);
    }
    if (old_value.is_null()) return quoted + " IS NULL";
    // These columns are compared with the same literal that would be written to them, casts and
    // constructors included, so both sides of the = have matching types.
    if (contains(changeset.shape_columns, change.column) || contains(changeset.money_columns, change.column) ||
        contains(changeset.money_array_columns, change.column) || contains(changeset.hstore_columns, change.column) ||
        (engine == SqlEngine::postgres && old_value.is_array()))
      return quoted + " = " + cell_literal(change.column, old_value);
    // An untyped literal beside a composite would be an anonymous record, which the server can't read.
    if (engine == SqlEngine::postgres && contains(changeset.record_columns, change.column))
      return quoted + "::text = " + literal(old_value);
    if (contains(changeset.json_columns, change.column)) {
      if (engine == SqlEngine::postgres) {
        // PostgreSQL's json type has no = operator. As jsonb, two documents are equal whatever
        // their key order or spacing.
        return fmt::format("{}::jsonb = {}::jsonb", quoted, literal(json_text(old_value)));
      }
      // A string is used as the document's own text, while other values are serialized first. The
      // cast makes MySQL compare documents and not a document with a plain string.
      if (engine == SqlEngine::mysql) {
        const std::string text = old_value.is_string() ? old_value.get<std::string>() : json_text(old_value);
        return fmt::format("{} = CAST({} AS JSON)", quoted, literal(text));
      }
    }
    return quoted + " = " + literal(old_value);
  }

  std::string empty_insert(std::string_view table) const {
    // MySQL has no DEFAULT VALUES clause; empty column and value lists do the same there.
    if (engine == SqlEngine::mysql) return fmt::format("INSERT INTO {} () VALUES ()", table);
    return fmt::format("INSERT INTO {} DEFAULT VALUES", table);
  }
};

// Writes the key for people to read, not as SQL: strings keep their JSON quotes, as in a=1, b="x".
std::string row_key_text(const RowValues& pk) {
  std::vector<std::string> parts;
  parts.reserve(pk.size());
  for (const auto& [column, value] : pk) parts.push_back(column + "=" + json_text(value));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Updates and deletes count one per statement, since their affected rows were already required to
// be 1. Inserts add the number passed in.
void add_to_counts(ChangeCounts& counts, ChangeKind kind, std::uint64_t inserted_rows) {
  switch (kind) {
    case ChangeKind::update: ++counts.updated; break;
    case ChangeKind::delete_: ++counts.deleted; break;
    case ChangeKind::insert: counts.inserted += inserted_rows; break;
  }
}

// mssql_changeset_failure searches for the opening words of this text, so the two must change
// together.
std::string conflict_text(std::string_view key_text) { return fmt::format("row changed externally ({})", key_text); }

}  // namespace

std::string value_literal(SqlEngine engine, const nlohmann::json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_number()) return json_text(value);
  if (value.is_string()) return string_form(engine, value.get_ref<const std::string&>());
  return string_form(engine, json_text(value));
}

std::optional<std::vector<std::uint8_t>> decode_binary_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // The prefix settles the format, with no second try as base64. "0x12" is also four legal base64
  // characters but is read as the single byte 0x12, and "0xzz" is refused.
  if (has_hex_prefix(trimmed)) return decode_hex_digits(trimmed);
  auto bytes = decode_base64(trimmed);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Has no way to report an error, so a number, a boolean or undecodable text still yields a
// literal, with ZZ for digits.
std::string binary_literal(SqlEngine engine, const nlohmann::json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_string()) {
    if (auto bytes = decode_binary_text(value.get_ref<const std::string&>())) {
      return binary_template(engine, hex_lower(*bytes));
    }
  }
  return binary_template(engine, "ZZ");
}

Result<void> check_binary_values(const Changeset& changeset) {
  std::optional<std::string> failing;
  // Each hit overwrites the one before, so the last failing column in scan order is reported. An
  // update's cells are scanned before its key, and a cell's new value before its old one.
  auto check = [&](const std::string& column, const nlohmann::json& value) {
    if (contains(changeset.binary_columns, column) && !acceptable_binary(value)) failing = column;
  };
  for (const RowUpdate& update : changeset.updates) {
    for (const CellChange& change : update.changes) {
      check(change.column, change.new_value);
      check(change.column, change.old_value);
    }
    for (const auto& [column, value] : update.pk) check(column, value);
  }
  for (const RowDelete& deleted : changeset.deletes) {
    for (const auto& [column, value] : deleted.pk) check(column, value);
  }
  for (const RowValues& row : changeset.inserts) {
    for (const auto& [column, value] : row) check(column, value);
  }
  if (failing) return fail(AppError::query(fmt::format(fmt::runtime(kBinaryValueRefusal), *failing)));
  return {};
}

std::vector<ChangeStatement> changeset_statements(const TableInfo& table, const Changeset& changeset,
                                                  QuoteIdent quote_ident, ValueLiteral literal, SqlEngine engine) {
  const StatementWriter writer{quote_ident, literal, engine, changeset};
  const std::string target = qualify_name(table, quote_ident);
  std::vector<ChangeStatement> statements;
  statements.reserve(changeset.updates.size() + changeset.deletes.size() + changeset.inserts.size());

  for (const RowUpdate& update : changeset.updates) {
    std::vector<std::string> assignments;
    std::vector<std::string> old_values;
    // Every change feeds both lists: the new value goes into SET and the old one into WHERE.
    for (const CellChange& change : update.changes) {
      assignments.push_back(quote_ident(change.column) + " = " + writer.cell_literal(change.column, change.new_value));
      old_values.push_back(writer.old_value_condition(change));
    }
    statements.push_back({fmt::format("UPDATE {} SET {} WHERE {} AND {}", target, fmt::join(assignments, ", "),
                                      writer.key_conditions(update.pk), fmt::join(old_values, " AND ")),
                          row_key_text(update.pk), true, ChangeKind::update});
  }
  for (const RowDelete& deleted : changeset.deletes) {
    statements.push_back({fmt::format("DELETE FROM {} WHERE {}", target, writer.key_conditions(deleted.pk)),
                          row_key_text(deleted.pk), true, ChangeKind::delete_});
  }
  for (const RowValues& row : changeset.inserts) {
    std::string sql;
    // A row without values has no column list to write, so the engine's all-defaults form is used.
    if (row.empty()) {
      sql = writer.empty_insert(target);
    } else {
      std::vector<std::string> columns;
      std::vector<std::string> values;
      for (const auto& [column, value] : row) {
        columns.push_back(quote_ident(column));
        values.push_back(writer.cell_literal(column, value));
      }
      sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", target, fmt::join(columns, ", "), fmt::join(values, ", "));
    }
    // An insert has no existing row to match, so it carries no key text and is exempt from the
    // one-row check.
    statements.push_back({std::move(sql), std::string(), false, ChangeKind::insert});
  }
  return statements;
}

std::vector<ChangeStatement> engine_changeset_statements(SqlEngine engine, const TableInfo& table,
                                                         const Changeset& changeset) {
  // The engine is captured by value, so the stored function does not depend on this call's
  // parameter.
  const ValueLiteral literal = [engine](const nlohmann::json& value) { return value_literal(engine, value); };
  return changeset_statements(table, changeset, dialect_for(engine).quote_ident, literal, engine);
}

std::vector<std::string> engine_changeset_sql(SqlEngine engine, const TableInfo& table, const Changeset& changeset) {
  std::vector<std::string> texts;
  // The loop keeps the returned vector alive until it ends, and the non-const reference allows
  // each text to be moved out.
  for (ChangeStatement& statement : engine_changeset_statements(engine, table, changeset)) {
    texts.push_back(std::move(statement.sql));
  }
  return texts;
}

AppError row_changed_error(const ChangeStatement& statement) {
  AppError error = AppError::conflict_on_commit(conflict_text(statement.key_text));
  error.detail = statement.sql;
  return error;
}

Result<ChangeCounts> apply_change_statements(ChangeTransaction& transaction,
                                             const std::vector<ChangeStatement>& statements) {
  // A failed begin returns straight away, without a rollback, because no transaction was opened.
  if (auto begun = transaction.begin(); !begun) return fail(std::move(begun).error());
  auto roll_back_with = [&transaction](AppError error) -> Result<ChangeCounts> {
    transaction.rollback();
    return fail(std::move(error));
  };
  ChangeCounts counts;
  for (const ChangeStatement& statement : statements) {
    auto affected = transaction.execute(statement.sql);
    if (!affected) return roll_back_with(std::move(affected).error());
    // Zero rows means the row is gone or a compared value differs; two or more means the key
    // conditions matched several rows. Either way the earlier statements are undone too.
    if (statement.expect_one_row && *affected != 1) return roll_back_with(row_changed_error(statement));
    add_to_counts(counts, statement.kind, *affected);
  }
  // A failed commit is also rolled back, and the caller gets the commit's own error.
  if (auto committed = transaction.commit(); !committed) return roll_back_with(std::move(committed).error());
  return counts;
}

std::string mssql_changeset_batch(const std::vector<ChangeStatement>& statements) {
  // With XACT_ABORT ON, a run-time error in a statement ends the batch and rolls the transaction
  // back, so the COMMIT at the end is not reached.
  std::string batch = "SET XACT_ABORT ON;\nBEGIN TRAN;\n";
  for (const ChangeStatement& statement : statements) {
    batch += statement.sql;
    batch += ";\n";
    // @@ROWCOUNT is reset by the next statement, so the check must directly follow the one it
    // judges. The key text can contain quotes and is therefore written as an escaped literal.
    if (statement.expect_one_row) {
      batch += fmt::format("IF @@ROWCOUNT <> 1 BEGIN ROLLBACK TRAN; THROW 50000, {}, 1; END\n",
                           standard_string_literal(conflict_text(statement.key_text)));
    }
  }
  batch += "COMMIT TRAN;";
  return batch;
}

// Counting each insert as 1 is right because changeset_statements writes one row per INSERT.
ChangeCounts counts_of_statements(const std::vector<ChangeStatement>& statements) {
  ChangeCounts counts;
  for (const ChangeStatement& statement : statements) add_to_counts(counts, statement.kind, 1);
  return counts;
}

AppError mssql_changeset_failure(AppError converted) {
  if (converted.message.find("row changed externally") == std::string::npos) return converted;
  // The new error is built from the message alone, so the server's error details on the converted
  // one are dropped.
  return AppError::conflict_on_commit(std::move(converted.message));
}

}  // namespace pelmar
