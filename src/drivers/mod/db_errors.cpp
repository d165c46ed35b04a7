/*
 * Turns a client library's failure into the program's AppError and decides whether the session
 * behind it is lost. The two public functions switch on the failure's kind independently of each
 * other. Only a database error gets a `db` detail, filled from its code and then from the
 * PostgreSQL or MySQL fields if the variant holds them. The conversion moves the message and the
 * code out of its argument, so a caller that hands its error over by move has to ask about the
 * lost session first.
 */
#include "drivers/mod/db_errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "text/text.hpp"

namespace pelmar {

namespace {

// A server text kept only when it is valid UTF-8 and not blank; trimmed.
std::optional<std::string> kept_text(const std::optional<std::string>& raw) {
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A signed decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // from_chars reads a minus but not a plus, so the plus is cut off here; "+-5" is refused,
  // because the remainder would otherwise read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reading must end exactly at the end of the text: "12x" stops early and gives none, as does a
  // number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void fill_postgres_fields(const PgErrorFields& fields, DbErrorDetail& db) {
  db.severity = fields.severity;
  const std::optional<std::int64_t> position = fields.position ? parse_signed(*fields.position) : std::nullopt;
  std::optional<std::string> internal_query;
  if (position) {
    // A number out of range is dropped but still counts as a position, so the internal query is
    // not consulted: "4294967296" leaves both unset.
    if (*position >= 0 && *position <= std::numeric_limits<std::uint32_t>::max()) {
      db.position = static_cast<std::uint32_t>(*position);
    }
  } else if (fields.internal_position && fields.internal_query) {
    const std::optional<std::int64_t> internal_position = parse_signed(*fields.internal_position);
    if (internal_position && is_valid_utf8(*fields.internal_query)) {
      internal_query =
          "internal query (at character " + std::to_string(*internal_position) + "): " + *fields.internal_query;
    }
  }
  db.detail = kept_text(fields.detail);
  db.hint = kept_text(fields.hint);
  std::optional<std::string> where = kept_text(fields.where);
  if (where && internal_query) {
    db.context = *where + "\n" + *internal_query;
  } else if (where) {
    db.context = std::move(where);
  } else {
    db.context = std::move(internal_query);
  }
}

DbErrorDetail server_error_detail(ClientError& error) {
  DbErrorDetail db;
  db.code = std::move(error.code);
  if (const auto* postgres = std::get_if<PgErrorFields>(&error.server)) {
    fill_postgres_fields(*postgres, db);
  } else if (const auto* mysql = std::get_if<MysqlErrorFields>(&error.server)) {
    db.number = mysql->number;
  }
  return db;
}

}  // namespace

AppError app_error_from_client(ClientError error) {
  switch (error.kind) {
    case ClientErrorKind::database: {
      AppError app_error = AppError::query(std::move(error.text));
      app_error.db = server_error_detail(error);
      return app_error;
    }
    case ClientErrorKind::poolTimedOut: return AppError::timeout("database connection timed out");
    case ClientErrorKind::configuration:
    case ClientErrorKind::io:
    case ClientErrorKind::tls: return AppError::connection_failed(std::move(error.text));
    // poolClosed and workerCrashed also end here as query errors, although
    // client_error_loses_session counts them as lost.
    default: return AppError::query(std::move(error.text));
  }
}

bool client_error_loses_session(const ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::configuration:
    case ClientErrorKind::io:
    case ClientErrorKind::tls:
    case ClientErrorKind::poolClosed:
    case ClientErrorKind::workerCrashed: return true;
    case ClientErrorKind::database: {
      // SQLSTATE class 08 is a broken connection; 57P01 to 57P03 are the
      // server shutting the session down.
      static constexpr std::array<std::string_view, 3> kShutdownStates{"57P01", "57P02", "57P03"};
      // The length test keeps out codes that are no SQLSTATE: "08" alone or SQLite's "1" never
      // counts as a lost session.
      if (!error.code || error.code->size() != 5) return false;
      const std::string_view code = *error.code;
      return code.starts_with("08") ||
             std::find(kShutdownStates.begin(), kShutdownStates.end(), code) != kShutdownStates.end();
    }
    default: return false;
  }
}

}  // namespace pelmar
