// The translation of database client errors into AppError, shared by the
// PostgreSQL, MySQL and SQLite engines (their drivers, sessions, statement
// runner and connection opener), and the text lines of a DbErrorDetail.
//
// Each engine first describes its client library's failure as a
// ClientError (which category, the client's own description, and for an
// error the server sent, the server's fields as received); the rules of
// what becomes of it live here only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

// The client library's own kinds of failure.
enum class ClientErrorKind : std::uint8_t {
  database,       // the server answered with an error
  poolTimedOut,   // no pooled connection within the pool's time limit
  configuration,  // bad connection options
  io,             // socket or file
  tls,
  invalidArgument,
  protocol,
  rowNotFound,
  typeNotFound,
  columnIndexOutOfBounds,
  columnNotFound,
  encode,
  decode,
  driver,  // an engine's own mapping error
  poolClosed,
  workerCrashed,  // the client's background worker ended
  migration,
  invalidSavepoint,
  beginFailed,
};

// A PostgreSQL error's fields as the server sent them; texts may be invalid
// UTF-8, numbers may be anything.
struct PgErrorFields {
  std::string severity;                          // 'S'
  std::optional<std::string> position;           // 'P', 1-based character offset
  std::optional<std::string> internal_position;  // 'p'
  std::optional<std::string> internal_query;     // 'q'
  std::optional<std::string> detail;             // 'D'
  std::optional<std::string> hint;               // 'H'
  std::optional<std::string> where;              // 'W'
};

// A MySQL or MariaDB server error's number.
struct MysqlErrorFields {
  std::int64_t number = 0;
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::protocol;
  // The server's message for a database error, else the client's description.
  std::string text;
  // Database errors: the SQLSTATE (PostgreSQL, MySQL) or the result code in
  // decimal (SQLite); none when the client has none.
  std::optional<std::string> code = {};
  // Database errors: the server-specific fields; none for SQLite.
  std::variant<std::monostate, PgErrorFields, MysqlErrorFields> server = {};
};

// Never fails. A database error keeps the server's message unchanged as the
// message (kind queryError) and its fields in `db`; the pool's time limit
// gives kind timeout "database connection timed out"; configuration, I/O and
// TLS failures give connectionFailed with the client's description; every
// other kind gives queryError with it. Texts of the server that are not
// valid UTF-8 and positions out of range are dropped.
AppError app_error_from_client(ClientError error);

// Whether the failure leaves the session's connection unusable (the link
// broke, or the server ended the session), so that it must not go back to
// the pool and the user should hear that the session was lost.
bool client_error_loses_session(const ClientError& error);

}  // namespace pelmar
