// What a request to run SQL for an agent must be before any check reads
// its words: one statement that leaves the session as it found it. A text
// with a second statement would run it unexamined through the simple
// protocol, and a session change (transaction control, SET, PRAGMA
// query_only, ATTACH) could leave the session writable or bring the data
// in under another name.
#pragma once

#include <optional>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct StatementAnalysis;

// A refusal (kind queryError, one sentence saying what to send instead), or
// nothing when the text is one statement that changes no session state.
// `several_allowed` lets two and more statements pass, for a connection
// whose database hides nothing; a text without one is still refused.
std::optional<AppError> check_request_shape(std::string_view sql, Engine engine, bool several_allowed = false);
// The same, with the text's analysis made already (`analysis` is of `sql`).
std::optional<AppError> check_request_shape(std::string_view sql, const StatementAnalysis& analysis,
                                            bool several_allowed = false);

}  // namespace pelmar
