// The class of a SQL text: what it would do if run. Built on the lexical
// pass and splitter of statement_scan.hpp; pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql_text/statement_scan.hpp"

namespace pelmar {

// Ordered: a higher value is more consequential, and texts combine by the
// maximum. `ddl` also covers changes of rights and server state and what
// can't be told apart from them. `tx` comes only from statement_class_or_tx.
enum class StatementClass : std::uint8_t { read, write, delete_, ddl, tx };

// SQLite pragmas that only read although they take an argument in
// parentheses (an object name, a row limit); ASCII case ignored.
bool is_reading_pragma_call(std::string_view name);

// "read", "write", "delete", "ddl", "tx".
std::string_view statement_class_name(StatementClass value);

// The class (read to ddl) of one normalized, trimmed statement.
StatementClass statement_class(std::string_view statement, LexDialect dialect);

// The highest class over every statement and every lexical mode of the
// engine; a version-conditional MySQL comment makes a mode ddl.
StatementClass classify_sql(std::string_view sql, Engine engine);

// The number of statements, the largest over the modes (the extra pieces of
// a ";" inside parentheses included), or -1 when a version-conditional
// comment makes it unknowable.
std::int64_t count_statements(std::string_view sql, Engine engine);

// classify_sql, with `tx` for a transaction-control text that would
// otherwise be `read`.
StatementClass statement_class_or_tx(std::string_view sql, Engine engine);

// True when "explain " and the statement still read as a read (no
// data-modifying statement hides behind an EXPLAIN).
bool explainable_statement(std::string_view statement, Engine engine);

// The keyword that makes the text transaction control ("begin", "start",
// "commit", "rollback", "savepoint", "release", "prepare transaction", "xa",
// "end", "abort", "set autocommit"; on SQL Server also "save"), from the
// first statement of the engine's default reading that is one; nothing when
// no statement is.
std::optional<std::string_view> transaction_control_keyword(std::string_view sql, Engine engine);

}  // namespace pelmar
