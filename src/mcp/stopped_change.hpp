// How a stop (the client's cancel, the end of its input, a signal) meets an
// agent's change: the answer and the audit record say what the database did.
// Before the statement is sent it is never sent; once sent, the server is
// asked to cancel it only where a cancelled statement changes nothing it
// can't say, and the server's own answer is read to its end. Pure functions.
#pragma once

#include <optional>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

struct StatementAnalysis;

// Whether a stop may ask the server to cancel the text once it is sent: one
// statement, no transaction control, on an engine whose cancel ends the
// statement alone and says so (PostgreSQL, MariaDB/MySQL). Elsewhere the
// text runs to its end, within its time limit, and answers what it did.
bool server_may_cancel_change(Engine engine, const StatementAnalysis& analysis);

// The answer of a change stopped before it was sent.
AppError change_not_sent_error();

// The answer of a change that the server cancelled on a stop; none when
// `error` is not the server's own cancel (it then stands as it is).
std::optional<AppError> change_cancelled_error(const AppError& error, Engine engine);

}  // namespace pelmar
