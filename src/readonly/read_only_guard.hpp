// The statement check of read-only connections: before a text runs on a
// connection marked read-only it must classify as a read, call no function
// with effects outside a read, and not switch the session back to
// read-write. The lists of names are matched against every word of the raw
// text, strings and comments included (the messages say so), because the
// lexical reading of a text may differ between server settings while a
// word in a string costs the user only a rewrite. Pure functions; they
// answer a message and never log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;

inline constexpr std::string_view kReadOnlyRefusal =
    "This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow "
    "changes.";
// The refusal of a write on a read-only connection: kind queryError.
AppError read_only_refusal();

// The words of a raw text: full Unicode lower case, then maximal runs of
// Unicode alphanumerics and "_", in text order.
std::vector<std::string> sql_words(std::string_view text);

// Nothing when the text may run on a read-only connection; otherwise the
// refusal, in this order: a text that is not a read (kReadOnlyRefusal), a
// refused construct, a switch back to read-write.
std::optional<std::string> check_read_only_sql(std::string_view sql, Engine engine);

// The first construct of the text with effects outside a read (a function
// name, lower-cased, or the PostgreSQL Unicode-escaped name marker).
std::optional<std::string> refused_constructs(std::string_view sql, Engine engine);

// The setting or phrase through which the text would make the session
// read-write; a text whose statements only SHOW or SELECT such a setting
// (and that contains no SET, RESET, PRAGMA or DISCARD) passes.
std::optional<std::string> read_only_escape(std::string_view sql, Engine engine);

// More than one statement (by the raw ";", strings included) and a word
// "xa", "begin" or "start" anywhere.
bool batch_starts_transaction(std::string_view sql);

// The text begins with XA, BEGIN or START and is not a read-only start.
bool starts_read_write_transaction(std::string_view sql);

}  // namespace pelmar
