// Reading a pasted connection URL or connection string into the fields of
// the connection form. Pure functions: nothing is stored or connected, and
// every refusal is a queryError whose message names the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "records/operation_results.hpp"

namespace pelmar::connurl {

// The pieces of a URL, decoded.
struct ConnectionUrlParts {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string path;
  std::vector<std::pair<std::string, std::string>> options;  // query order, repeats kept
};

// How many characters of a value a warning or refusal quotes.
inline constexpr std::size_t kValueShown = 20;

// Any supported URL or connection string, after trimming, unquoting and
// dropping a leading "jdbc:".
Result<ParsedConnection> parse_connection_text(std::string_view text);

Result<ConnectionUrlParts> split_connection_url(std::string_view text);
Result<ParsedConnection> parse_postgres_url(std::string_view text);
Result<ParsedConnection> parse_mysql_url(std::string_view text);
Result<ParsedConnection> parse_sqlite_location(std::string_view text);
Result<ParsedConnection> parse_redis_url(std::string_view text);

// "Not a connection URL Pelmar understands: <reason>."
AppError connection_text_error(std::string_view reason);

// Percent escapes decoded; nothing for a "%" without two hex digits or for
// bytes that are not UTF-8. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);
// percent_decode, or the refusal "the <field> has a broken %-escape".
Result<std::string> decode_url_part(std::string_view text, std::string_view field);

std::string default_connection_name(const ParsedConnection& connection);
std::optional<bool> parse_bool_word(std::string_view text);
// Whether a text without a usable scheme is a key=value connection string.
bool looks_like_ado_string(std::string_view text);

// Digits with at most one leading "+": 0 to 65535, or 0 to 4294967295.
std::optional<std::uint16_t> parse_port_number(std::string_view text);
std::optional<std::uint32_t> parse_database_number(std::string_view text);

std::string replace_byte(std::string_view text, char from, char to);
// The text, or nothing when it is empty.
std::optional<std::string> non_empty(std::string_view text);

// The connection's TLS settings, made (mode prefer, nothing else) when absent.
TlsConfig& ensure_tls(ParsedConnection& connection);

}  // namespace pelmar::connurl
