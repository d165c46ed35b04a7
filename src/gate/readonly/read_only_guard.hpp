// The statement check of read-only connections: before a text runs on a
// connection marked read-only it must classify as a read, call no function
// with effects outside a read, and not switch the session back to
// read-write. The lists of names are matched against the text words of the
// statement's analysis (statement_analysis.hpp): every word of the raw text,
// strings and comments included (the messages say so), because the lexical
// reading of a text may differ between server settings while a word in a
// string costs the user only a rewrite. Pure functions; they answer a
// message and never log. The forms that take a text analyse it first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "sql_text/statement_analysis.hpp"

namespace pelmar {

enum class Engine;

inline constexpr std::string_view kReadOnlyRefusal =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";
// The refusal of a write on a read-only connection: kind queryError.
AppError read_only_refusal();

// Nothing when the statement may run on a read-only connection; otherwise
// the refusal, in this order: a text that is not a read (kReadOnlyRefusal),
// a refused construct, a switch back to read-write.
std::optional<std::string> check_read_only(const StatementAnalysis& analysis);
std::optional<std::string> check_read_only_sql(std::string_view sql, Engine engine);

// The first construct of the statement with effects outside a read (a
// function name, lower-cased, or the PostgreSQL Unicode-escaped name marker).
std::optional<std::string> refused_constructs(const StatementAnalysis& analysis);
std::optional<std::string> refused_constructs(std::string_view sql, Engine engine);

// The setting or phrase through which the statement would make the session
// read-write; a text whose statements only SHOW or SELECT such a setting
// (and that contains no SET, RESET, PRAGMA or DISCARD) passes.
std::optional<std::string> read_only_escape(const StatementAnalysis& analysis);
std::optional<std::string> read_only_escape(std::string_view sql, Engine engine);

// More than one statement (by the raw ";", strings included) and a word that
// opens a transaction (xa, begin, start) anywhere.
bool batch_starts_transaction(const TextFacts& text);

// The text begins with a word that opens a transaction and is not a
// read-only start.
bool starts_read_write_transaction(const TextFacts& text);

}  // namespace pelmar
