// The SQL Server client's errors, their texts as they reach the user, and
// their conversion into AppError. The client layer sorts each failure into
// one MssqlClientError; the words are made here.
#pragma once

#include <cstdint>
#include <string>

#include "errors/app_error.hpp"

namespace pelmar {

enum class MssqlErrorKind : std::uint8_t {
  io,
  protocol,
  encoding,
  conversion,
  utf8,
  utf16,
  parse_int,
  server,
  tls,
  routing,
  bulk_input,
};

// What the server sent in an ERROR token.
struct MssqlServerError {
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
  std::int64_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t error_class = 0;
};

struct MssqlClientError {
  MssqlErrorKind kind = MssqlErrorKind::protocol;
  std::string text;  // the client's words for every kind but server and routing
  MssqlServerError server;
  std::string routing_host;
  std::uint16_t routing_port = 0;
  bool timed_out = false;  // an I/O error that is the client's time limit
  // The TCP connection itself failed; `text` is then the system's words.
  bool tcp_connect_failed = false;
};

// A failed TCP connect is kind internal with the system's text, as the
// program's other I/O errors; everything else by app_error_from_mssql.
AppError connect_failure_from_mssql(const MssqlClientError& error);

std::string mssql_error_text(const MssqlClientError& error);
AppError app_error_from_mssql(const MssqlClientError& error);
// Errors of opening a pooled or dedicated connection: always
// connectionFailed with the error's text.
AppError connect_error_from_mssql(const MssqlClientError& error);

}  // namespace pelmar
