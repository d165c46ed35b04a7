// AppError: the one failure value of the command interface. Every command,
// job and event that can fail carries one; its JSON object is what the front
// end receives. Result<T> is the internal carrier: a value or an AppError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/expected.hpp"

namespace pelmar {

enum class ErrorKind : std::uint8_t {
  connectionFailed,
  tunnelFailed,
  queryError,
  conflictOnCommit,
  timeout,
  internal,
};

// Structured fields reported by a database server; each is set only when the
// server reported it, and only set fields reach the JSON object.
struct DbErrorDetail {
  std::optional<std::string> code;
  std::optional<std::int64_t> number;
  std::optional<std::uint8_t> state;
  std::optional<std::uint8_t> error_class;  // JSON key "class"
  std::optional<std::string> severity;
  std::optional<std::uint32_t> position;
  std::optional<std::uint32_t> line;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> context;
  std::optional<std::string> procedure;
};

struct AppError {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  std::optional<std::string> detail;
  std::optional<DbErrorDetail> db;

  static AppError connection_failed(std::string message);
  static AppError tunnel_failed(std::string message);
  static AppError query(std::string message);
  static AppError conflict_on_commit(std::string message);
  static AppError timeout(std::string message);
  static AppError internal(std::string message);
};

template <class T>
using Result = Expected<T, AppError>;

inline Unexpected<AppError> fail(AppError error) { return Unexpected<AppError>(std::move(error)); }

std::string_view error_kind_name(ErrorKind kind);
nlohmann::json app_error_to_json(const AppError& error);
nlohmann::json db_error_to_json(const DbErrorDetail& detail);
// The lines printed under an error message: a head line of code, number,
// state, position, line and procedure, then DETAIL, HINT and CONTEXT lines.
// Empty when none of these fields is present; severity and class are never
// printed.
std::vector<std::string> format_db_error(const DbErrorDetail& detail);

// Operating-system errors become kind internal with the system's own text.
AppError app_error_from_io(const std::error_code& error);
// errno as an error code: read it right after the call that failed.
std::error_code last_os_error();
// app_error_from_io(last_os_error()).
AppError last_os_failure();

// The prefix that marks a stopped operation; "Cancelled. <note>" keeps it.
inline constexpr std::string_view kCancelledPrefix = "Cancelled.";
AppError cancelled_error(std::string_view note = {});
bool is_cancellation(std::string_view message);
bool is_cancellation(const AppError& error);

// The refusal of a write on a production connection without confirmation.
inline constexpr std::string_view kConfirmProductionDetail = "confirm-production";
AppError production_confirmation_error(std::string_view connection_name);
bool needs_production_confirmation(const AppError& error);

// A failure that suggests the connection behind it may be gone.
inline bool may_be_connection_loss(const AppError& error) { return error.kind == ErrorKind::connectionFailed; }

}  // namespace pelmar
