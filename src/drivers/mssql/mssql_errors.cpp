/*
 * Words a client error by its kind and wraps those words in an AppError. While connecting,
 * connect_failure_from_mssql singles out a failed TCP connect and connect_error_from_mssql gives
 * one kind to everything; other errors are sorted by app_error_from_mssql, which alone attaches
 * the server's details.
 */
#include "drivers/mssql/mssql_errors.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace pelmar {

std::string mssql_error_text(const MssqlClientError& error) {
  switch (error.kind) {
    case MssqlErrorKind::io: return "An error occured during the attempt of performing I/O: " + error.text;
    case MssqlErrorKind::protocol: return "Protocol error: " + error.text;
    case MssqlErrorKind::encoding: return "Encoding error: " + error.text;
    case MssqlErrorKind::conversion: return "Conversion error: " + error.text;
    case MssqlErrorKind::utf8: return "UTF-8 error";
    case MssqlErrorKind::utf16: return "UTF-16 error";
    case MssqlErrorKind::parse_int: return "Error parsing an integer: " + error.text;
    case MssqlErrorKind::server: {
      const MssqlServerError& server = error.server;
      return fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})",
                         server.message, server.server, server.procedure, server.line, server.number, server.state,
                         server.error_class);
    }
    case MssqlErrorKind::tls: return "Error forming TLS connection: " + error.text;
    case MssqlErrorKind::routing:
      return fmt::format("Server requested a connection to an alternative address: `{}:{}`", error.routing_host,
                         error.routing_port);
    case MssqlErrorKind::bulk_input: return "BULK UPLOAD input failure: " + error.text;
  }
  return error.text;
}

AppError app_error_from_mssql(const MssqlClientError& error) {
  std::string message = mssql_error_text(error);
  // I/O and TLS failures count as a lost connection, not a failed statement, and carry no server
  // detail.
  if (error.kind == MssqlErrorKind::io || error.kind == MssqlErrorKind::tls) {
    return AppError::connection_failed(std::move(message));
  }
  AppError converted = AppError::query(std::move(message));
  // Only the server kind fills `error.server`; stopping here keeps the default zeros of other
  // kinds from passing as a server's number and state.
  if (error.kind != MssqlErrorKind::server) return converted;
  DbErrorDetail db;
  db.number = error.server.number;
  db.state = error.server.state;
  db.error_class = error.server.error_class;
  // A procedure name of only white space leaves the field unset; otherwise the trimmed name is
  // stored.
  if (std::string_view procedure = trim_unicode_white_space(error.server.procedure); !procedure.empty()) {
    db.procedure = std::string(procedure);
  }
  if (error.server.line != 0) db.line = error.server.line;
  converted.db = std::move(db);
  return converted;
}

AppError connect_failure_from_mssql(const MssqlClientError& error) {
  // Tested before the kind, because an error of kind io would otherwise become connection_failed.
  if (error.tcp_connect_failed) return AppError::internal(error.text);
  return app_error_from_mssql(error);
}

// Even a server error loses its structured detail here: number 4060 survives only inside the text,
// as "code: 4060".
AppError connect_error_from_mssql(const MssqlClientError& error) {
  return AppError::connection_failed(mssql_error_text(error));
}

}  // namespace pelmar
