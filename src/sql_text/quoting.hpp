// Identifier quoting and string literals per engine: every statement the
// program writes names objects and writes typed-in values only through
// these. All functions are pure and never fail; nothing is rejected, only
// doubled, so a name with dots, spaces or control characters stays one name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class Engine;
enum class SqlEngine;
struct TableInfo;

// An identifier quoting, passed around as a plain function value.
using QuoteIdent = std::string (*)(std::string_view);

// "name" with every " doubled: PostgreSQL, SQLite (and the redis row).
std::string quote_ident_double(std::string_view name);
// `name` with every ` doubled: MySQL and MariaDB.
std::string quote_ident_backtick(std::string_view name);
// [name] with every ] doubled; [ stays single: SQL Server.
std::string quote_ident_brackets(std::string_view name);

// quote(name), or quote(schema).quote(name) when a schema is present, even
// an empty one.
std::string qualify_name(const TableInfo& object, QuoteIdent quote);
// PostgreSQL: the schema defaults to "public" when absent.
std::string pg_qualified_name(const TableInfo& object);
// SQL Server: an absent or empty schema leaves the bracketed name alone.
std::string mssql_qualified_name(const std::optional<std::string>& schema, std::string_view name);

// The reverse of the quoting above, for names and literals the server wrote:
// the text between the quote at `open` and its closing `quote` (a doubled
// one stands for itself) and the position just after, or none when the text
// ends first.
struct QuotedRun {
  std::string text;
  std::size_t end = 0;
};
std::optional<QuotedRun> read_quoted(std::string_view text, std::size_t open, char quote);

// 'text' with ' doubled.
std::string standard_string_literal(std::string_view text);
// Backslashes doubled first, then ' doubled, so a backslash can never
// escape the closing quote.
std::string mysql_string_literal(std::string_view text);
// The standard form, or E'...' with backslashes doubled when the text has
// one: the same value whatever standard_conforming_strings says.
std::string postgres_string_literal(std::string_view text);
// The standard form, prefixed with N when the text is not pure ASCII.
std::string mssql_string_literal(std::string_view text);

// The literal that generated DDL writes for a user's text: as the engine's
// own literal above, except that SQL Server always gets the N prefix.
std::string quote_string_literal(std::string_view text, SqlEngine engine);

// The per-engine bundle of identifier quoting, cast to text, parameter
// placeholder and string literal used by statement builders.
struct SqlDialect {
  QuoteIdent quote_ident = nullptr;
  std::string (*text_cast)(std::string_view expression) = nullptr;
  std::string (*placeholder)(std::size_t position) = nullptr;  // position counts from 1
  std::string (*literal)(std::string_view text) = nullptr;
  Engine engine{};
};

SqlDialect dialect_for(Engine engine);
// The same texts looked up by the SQL engine.
SqlDialect dialect_for(SqlEngine engine);

}  // namespace pelmar
