/*
 * Writes names and string values as SQL text in each engine's own quoting, and reads a quoted run
 * back. Nearly all of it rests on one step: double the special character, then put the delimiters
 * around. dialect_for bundles the functions that fit an engine into a table of pointers, so a
 * caller can build statements without branching on the engine.
 */
#include "sql_text/quoting.hpp"

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

std::string doubled(std::string_view text, char special) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char byte : text) {
    out.push_back(byte);
    if (byte == special) out.push_back(special);
  }
  return out;
}

// Only the special character is doubled, which for brackets is the closing one: a[b] becomes
// [a[b]]].
std::string enclosed(char open, std::string_view text, char close, char special) {
  std::string out(1, open);
  out += doubled(text, special);
  out.push_back(close);
  return out;
}

bool has_non_ascii(std::string_view text) {
  for (char byte : text) {
    if (static_cast<unsigned char>(byte) >= 0x80) return true;
  }
  return false;
}

std::string cast_as_char(std::string_view expression) { return "CAST(" + std::string(expression) + " AS CHAR)"; }
std::string cast_as_text(std::string_view expression) { return "CAST(" + std::string(expression) + " AS TEXT)"; }
std::string cast_as_nvarchar(std::string_view expression) {
  return "CAST(" + std::string(expression) + " AS NVARCHAR(MAX))";
}

// Takes a position only to share its signature with the numbered forms; question marks are matched
// by their order.
std::string question_mark(std::size_t) { return "?"; }
std::string dollar_number(std::size_t position) { return "$" + std::to_string(position); }
std::string at_p_number(std::size_t position) { return "@P" + std::to_string(position); }

}  // namespace

std::string quote_ident_double(std::string_view name) { return enclosed('"', name, '"', '"'); }
std::string quote_ident_backtick(std::string_view name) { return enclosed('`', name, '`', '`'); }
std::string quote_ident_brackets(std::string_view name) { return enclosed('[', name, ']', ']'); }

// A missing schema leaves the bare name, whereas the PostgreSQL form below fills in "public" and
// the SQL Server form also treats an empty schema as missing.
std::string qualify_name(const TableInfo& object, QuoteIdent quote) {
  if (!object.schema) return quote(object.name);
  return quote(*object.schema) + "." + quote(object.name);
}

std::string pg_qualified_name(const TableInfo& object) {
  return quote_ident_double(object.schema.value_or("public")) + "." + quote_ident_double(object.name);
}

std::string mssql_qualified_name(const std::optional<std::string>& schema, std::string_view name) {
  if (!schema || schema->empty()) return quote_ident_brackets(name);
  return quote_ident_brackets(*schema) + "." + quote_ident_brackets(name);
}

// The offset must be that of the opening quote. For 'a''b' at offset 0 the text is a'b and the end
// is 6, just past the closing quote; a run that never closes gives none.
std::optional<QuotedRun> read_quoted(std::string_view text, std::size_t open, char quote) {
  QuotedRun run;
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] != quote) {
      run.text += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == quote) {
      run.text += quote;
      ++at;
    } else {
      run.end = at + 1;
      return run;
    }
  }
  return std::nullopt;
}

std::string standard_string_literal(std::string_view text) { return enclosed('\'', text, '\'', '\''); }

// Backslash is an escape character in MySQL's default mode, so it is doubled as well as the quote:
// a\'b becomes 'a\\''b'.
std::string mysql_string_literal(std::string_view text) { return enclosed('\'', doubled(text, '\\'), '\'', '\''); }

std::string postgres_string_literal(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return standard_string_literal(text);
  // In an E literal PostgreSQL reads backslash escapes whatever standard_conforming_strings says,
  // so the doubled backslashes come back as single ones.
  return "E" + mysql_string_literal(text);
}

std::string mssql_string_literal(std::string_view text) {
  // Without the N prefix SQL Server converts the literal to the database's code page, which can
  // lose characters.
  return has_non_ascii(text) ? "N" + standard_string_literal(text) : standard_string_literal(text);
}

SqlDialect dialect_for(Engine engine) {
  switch (engine) {
    case Engine::mysql: return {&quote_ident_backtick, &cast_as_char, &question_mark, &mysql_string_literal, engine};
    case Engine::postgres:
      return {&quote_ident_double, &cast_as_text, &dollar_number, &postgres_string_literal, engine};
    case Engine::mssql: return {&quote_ident_brackets, &cast_as_nvarchar, &at_p_number, &mssql_string_literal, engine};
    case Engine::sqlite:
    case Engine::redis: break;
  }
  // SQLite and Redis share this standard form, and the result still carries the engine that was
  // asked for.
  return {&quote_ident_double, &cast_as_text, &question_mark, &standard_string_literal, engine};
}

SqlDialect dialect_for(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql: return dialect_for(Engine::mysql);
    case SqlEngine::postgres: return dialect_for(Engine::postgres);
    case SqlEngine::mssql: return dialect_for(Engine::mssql);
    case SqlEngine::sqlite: break;
  }
  return dialect_for(Engine::sqlite);
}

std::string quote_string_literal(std::string_view text, SqlEngine engine) {
  // Prefixes N even for plain ASCII, unlike the literal function in the SQL Server dialect; the
  // other engines use their dialect's own.
  if (engine == SqlEngine::mssql) return "N" + standard_string_literal(text);
  return dialect_for(engine).literal(text);
}

}  // namespace pelmar
