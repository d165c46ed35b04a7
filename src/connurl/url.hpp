// A small URL parser that follows the WHATWG URL Standard for the schemes the
// connection readers hand it (postgres, mysql, redis and their spellings):
// all of them are "non-special", so hosts are opaque (no IDNA, no IPv4
// rewriting) except bracketed IPv6 addresses, and there is no default port.
// Special schemes (http, https, ws, wss, ftp, file) are refused rather than
// half-parsed. Never asserts on its input: any bytes give a Url or an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/expected.hpp"

namespace pelmar::url {

enum class UrlError {
  empty_host,
  invalid_port,
  invalid_ipv6_address,
  invalid_domain_character,
  relative_url_without_base,
  special_scheme,
  overflow,
};

// An ASCII letter, digit, "+", "-" or ".".
bool is_scheme_char(char c);

// The reason texts the connection readers show.
std::string_view url_error_text(UrlError error);

// The parts as the standard's getters give them: user name, password, host,
// path and query are still percent-encoded.
struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;             // empty when there is none
  std::optional<std::string> host;  // absent without authority; "[...]" for IPv6; may be empty
  std::optional<std::uint16_t> port;
  std::string path;  // "/a/b" for a hierarchical path, the text itself for an opaque one
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Expected<Url, UrlError> parse_url(std::string_view input);

using QueryPair = std::pair<std::string, std::string>;

// application/x-www-form-urlencoded parsing: "&"-separated pieces, empty ones
// skipped, split at the first "=", "+" read as a space, percent escapes
// decoded (a "%" without two hex digits stays), invalid UTF-8 as U+FFFD.
std::vector<QueryPair> parse_query_pairs(std::string_view query);

}  // namespace pelmar::url
