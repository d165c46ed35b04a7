#include "connurl/connection_url.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "connurl/sqlserver.hpp"
#include "connurl/url.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar::connurl {
namespace {

constexpr std::size_t kSchemeShown = 20;
constexpr std::size_t kOptionNameShown = 40;

enum class Reader { postgres, mysql, sqlite, redis, sqlserver };

struct SchemeRow {
  std::string_view scheme;
  Reader reader;
};

constexpr std::array<SchemeRow, 11> kSchemes{{
    {"postgres", Reader::postgres},
    {"postgresql", Reader::postgres},
    {"mysql", Reader::mysql},
    {"mariadb", Reader::mysql},
    {"sqlite", Reader::sqlite},
    {"sqlite3", Reader::sqlite},
    {"file", Reader::sqlite},
    {"redis", Reader::redis},
    {"rediss", Reader::redis},
    {"sqlserver", Reader::sqlserver},
    {"mssql", Reader::sqlserver},
}};

std::optional<Reader> reader_for(std::string_view scheme) {
  for (const auto& row : kSchemes) {
    if (row.scheme == scheme) return row.reader;
  }
  return std::nullopt;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (text.starts_with(c)) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (text.ends_with(c)) text.remove_suffix(1);
  return text;
}

// One pair of double quotes, then one pair of single quotes inside them; or
// one pair of single quotes alone.
std::string_view remove_wrapping_quotes(std::string_view text) {
  const auto wrapped_in = [](std::string_view value, char quote) {
    return value.size() >= 2 && value.front() == quote && value.back() == quote;
  };
  if (text.size() >= 2 && text.front() == '"') {
    if (!text.ends_with('"')) return text;
    text = text.substr(1, text.size() - 2);
    if (wrapped_in(text, '\'')) text = text.substr(1, text.size() - 2);
    return text;
  }
  if (wrapped_in(text, '\'')) return text.substr(1, text.size() - 2);
  return text;
}

struct ModeWord {
  std::string_view word;
  TlsMode mode;
};

constexpr std::array<ModeWord, 6> kPostgresModes{{
    {"disable", TlsMode::disable},
    {"allow", TlsMode::prefer},
    {"prefer", TlsMode::prefer},
    {"require", TlsMode::require},
    {"verify-ca", TlsMode::verify_ca},
    {"verify-full", TlsMode::verify_full},
}};

// Looked up after "-" became "_".
constexpr std::array<ModeWord, 11> kMysqlModes{{
    {"disable", TlsMode::disable},
    {"disabled", TlsMode::disable},
    {"false", TlsMode::disable},
    {"prefer", TlsMode::prefer},
    {"preferred", TlsMode::prefer},
    {"require", TlsMode::require},
    {"required", TlsMode::require},
    {"true", TlsMode::require},
    {"verify_ca", TlsMode::verify_ca},
    {"verify_full", TlsMode::verify_full},
    {"verify_identity", TlsMode::verify_full},
}};

template <std::size_t N>
std::optional<TlsMode> find_mode(const std::array<ModeWord, N>& table, std::string_view word) {
  for (const auto& row : table) {
    if (row.word == word) return row.mode;
  }
  return std::nullopt;
}

void set_mode(ParsedConnection& connection, TlsMode mode) { ensure_tls(connection).mode = mode; }

void warn_ignored_option(ParsedConnection& connection, std::string_view name) {
  connection.warnings.push_back(fmt::format("Ignored the URL option '{}'.", first_chars(name, kOptionNameShown)));
}

void apply_postgres_sslmode(ParsedConnection& connection, std::string_view value) {
  if (const auto mode = find_mode(kPostgresModes, ascii_lowered(trim_unicode_white_space(value)))) {
    set_mode(connection, *mode);
  } else {
    connection.warnings.push_back(fmt::format("Unknown sslmode '{}' — using prefer.", first_chars(value, kValueShown)));
  }
}

// Values from the URL itself win over the same thing given as an option.
void apply_postgres_option(ParsedConnection& connection, const std::string& name, const std::string& value) {
  if (name == "host") {
    if (value.starts_with('/')) {
      connection.warnings.emplace_back("Unix-socket hosts aren't supported — enter a TCP host.");
    } else if (!connection.host && !value.empty()) {
      connection.host = value;
    }
  } else if (name == "hostaddr") {
    if (!connection.host && !value.empty()) connection.host = value;
  } else if (name == "port") {
    if (!connection.port) connection.port = parse_port_number(value);
  } else if (name == "user") {
    if (!connection.username && !value.empty()) connection.username = value;
  } else if (name == "dbname") {
    if (!connection.database && !value.empty()) connection.database = value;
  } else if (name == "password") {
    if (!connection.password) connection.password = value;
  } else if (name == "sslmode") {
    apply_postgres_sslmode(connection, value);
  } else if (name == "sslcert") {
    ensure_tls(connection).client_cert_path = non_empty(value);
  } else if (name == "sslkey") {
    ensure_tls(connection).client_key_path = non_empty(value);
  } else if (name == "sslrootcert") {
    TlsConfig& tls = ensure_tls(connection);
    if (value != "system") tls.ca_path = non_empty(value);
  } else if (name == "application_name" || name == "fallback_application_name") {
    connection.warnings.emplace_back("application_name is not used: Pelmar identifies itself as \"Pelmar\".");
  } else if (!is_one_of(name, {"sslsni", "gssencmode", "sslcompression", "sslnegotiation", "connect_timeout",
                               "channel_binding", "target_session_attrs"})) {
    warn_ignored_option(connection, name);
  }
}

void apply_mysql_sslmode(ParsedConnection& connection, std::string_view value) {
  if (const auto mode =
          find_mode(kMysqlModes, replace_byte(ascii_lowered(trim_unicode_white_space(value)), '-', '_'))) {
    set_mode(connection, *mode);
  } else {
    connection.warnings.emplace_back("Unknown ssl-mode — using preferred.");
  }
}

void apply_mysql_option(ParsedConnection& connection, const std::string& written_name, const std::string& value) {
  const std::string name = replace_byte(ascii_lowered(written_name), '-', '_');
  if (is_one_of(name, {"ssl", "tls", "usessl", "use_ssl"})) {
    if (const auto on = parse_bool_word(value)) set_mode(connection, *on ? TlsMode::require : TlsMode::disable);
  } else if (name == "sslmode" || name == "ssl_mode") {
    apply_mysql_sslmode(connection, value);
  } else if (name == "sslaccept") {
    set_mode(connection, equals_ignoring_ascii_case(value, "strict") ? TlsMode::verify_full : TlsMode::require);
  } else if (is_one_of(name, {"sslca", "ssl_ca", "sslcert_ca", "sslrootcert"})) {
    ensure_tls(connection).ca_path = non_empty(value);
  } else if (name == "sslcert" || name == "ssl_cert") {
    ensure_tls(connection).client_cert_path = non_empty(value);
  } else if (name == "sslkey" || name == "ssl_key") {
    ensure_tls(connection).client_key_path = non_empty(value);
  } else if (!is_one_of(name, {"charset", "collation", "timezone", "pool_timeout", "connect_timeout",
                               "connection_limit", "statement_cache_size"})) {
    warn_ignored_option(connection, written_name);
  }
}

void apply_redis_option(ParsedConnection& connection, bool secure, const std::string& written_name,
                        const std::string& value) {
  const std::string name = ascii_lowered(written_name);
  TlsConfig& tls = ensure_tls(connection);
  if (name == "db") {
    if (const auto number = parse_database_number(value)) connection.database = std::to_string(*number);
  } else if (name == "user" || name == "username") {
    if (!connection.username) connection.username = non_empty(value);
  } else if (name == "password") {
    if (!connection.password) connection.password = non_empty(value);
  } else if (is_one_of(name, {"timeout", "socket_timeout", "protocol"})) {
    // read by other clients, harmless to drop
  } else if (secure && (name == "ssl_ca" || name == "ssl_ca_certs")) {
    tls.ca_path = non_empty(value);
  } else if (secure && name == "ssl_certfile") {
    tls.client_cert_path = non_empty(value);
  } else if (secure && name == "ssl_keyfile") {
    tls.client_key_path = non_empty(value);
  } else if (secure && name == "ssl_cert_reqs" && equals_ignoring_ascii_case(value, "none")) {
    tls.mode = TlsMode::require;
  } else {
    warn_ignored_option(connection, written_name);
  }
}

// The connection with the host, port, user name and password of the URL.
ParsedConnection from_url_parts(Engine engine, const ConnectionUrlParts& parts) {
  ParsedConnection connection;
  connection.engine = engine;
  connection.host = parts.host;
  connection.port = parts.port;
  connection.username = parts.username;
  connection.password = parts.password;
  return connection;
}

// "/C:/x" and "/C|/x" name the Windows path "C:/x".
std::string without_drive_slash(std::string_view location) {
  const bool drive = location.size() >= 3 && location[0] == '/' && is_ascii_letter(location[1]) &&
                     (location[2] == ':' || location[2] == '|') &&
                     (location.size() == 3 || location[3] == '/' || location[3] == '\\');
  if (!drive) return std::string(location);
  std::string path;
  path += location[1];
  path += ':';
  path.append(location.substr(3));
  return path;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a path under Windows rules: "/" and "\" separate,
// "." components vanish, a drive or root is no component, ".." has none.
std::optional<std::string_view> last_path_component(std::string_view path) {
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') path.remove_prefix(2);
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace

AppError connection_text_error(std::string_view reason) {
  return AppError::query(fmt::format("Not a connection URL Pelmar understands: {}.", reason));
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  const auto value = parse_plain_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> parse_database_number(std::string_view text) {
  const auto value = parse_plain_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string replace_byte(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

TlsConfig& ensure_tls(ParsedConnection& connection) {
  if (!connection.tls) connection.tls = TlsConfig{};
  return *connection.tls;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    if (at + 2 >= text.size() || hex(text[at + 1]) < 0 || hex(text[at + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(text[at + 1]) * 16 + hex(text[at + 2]));
    at += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Result<std::string> decode_url_part(std::string_view text, std::string_view field) {
  if (auto decoded = percent_decode(text)) return std::move(*decoded);
  return fail(connection_text_error(fmt::format("the {} has a broken %-escape", field)));
}

std::optional<bool> parse_bool_word(std::string_view text) {
  const std::string word = ascii_lowered(trim_unicode_white_space(text));
  if (is_one_of(word, {"1", "on", "yes", "true", "strict", "required", "mandatory"})) return true;
  if (is_one_of(word, {"0", "no", "off", "false", "disable", "disabled", "optional"})) return false;
  return std::nullopt;
}

bool looks_like_ado_string(std::string_view text) {
  const std::string lower = ascii_lowered(text);
  if (lower.find('=') == std::string::npos) return false;
  for (std::string_view key : {"server=", "data source=", "address=", "addr=", "network address="}) {
    if (lower.starts_with(key) || lower.find(fmt::format(";{}", key)) != std::string::npos ||
        lower.find(fmt::format("; {}", key)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string default_connection_name(const ParsedConnection& connection) {
  const auto filled = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  switch (connection.engine) {
    case Engine::sqlite: {
      const std::string& path = connection.database ? *connection.database : std::string();
      const auto last = last_path_component(path);
      return last && !last->empty() ? std::string(*last) : "SQLite";
    }
    case Engine::redis: return filled(connection.host) ? "Redis @ " + *connection.host : "Redis";
    default:
      if (filled(connection.database) && filled(connection.host)) {
        return *connection.database + " @ " + *connection.host;
      }
      if (filled(connection.host)) return *connection.host;
      return connection.database.value_or("");
  }
}

Result<ConnectionUrlParts> split_connection_url(std::string_view text) {
  auto url = url::parse_url(text);
  if (!url) {
    if (url.error() == url::UrlError::invalid_port && text.find(',') != std::string_view::npos) {
      return fail(connection_text_error("several hosts in one URL aren't supported"));
    }
    return fail(connection_text_error(url::url_error_text(url.error())));
  }
  ConnectionUrlParts parts;
  auto host = decode_url_part(strip_trailing(strip_leading(url->host.value_or(""), '['), ']'), "host");
  if (!host) return fail(std::move(host).error());
  parts.host = non_empty(*host);
  auto username = decode_url_part(url->username, "user name");
  if (!username) return fail(std::move(username).error());
  parts.username = non_empty(*username);
  if (!url->password.empty()) {
    auto password = decode_url_part(url->password, "password");
    if (!password) return fail(std::move(password).error());
    parts.password = std::move(*password);
  }
  auto path = decode_url_part(url->path, "path");
  if (!path) return fail(std::move(path).error());
  parts.path = std::move(*path);
  parts.options = url::parse_query_pairs(url->query.value_or(""));
  parts.port = url->port;
  return parts;
}

Result<ParsedConnection> parse_postgres_url(std::string_view text) {
  auto parts = split_connection_url(text);
  if (!parts) return fail(std::move(parts).error());
  ParsedConnection connection = from_url_parts(Engine::postgres, *parts);
  connection.database = non_empty(strip_leading(parts->path, '/'));
  for (const auto& [name, value] : parts->options) apply_postgres_option(connection, name, value);
  connection.name = default_connection_name(connection);
  return connection;
}

Result<ParsedConnection> parse_mysql_url(std::string_view text) {
  auto parts = split_connection_url(text);
  if (!parts) return fail(std::move(parts).error());
  ParsedConnection connection = from_url_parts(Engine::mysql, *parts);
  connection.database = non_empty(strip_trailing(strip_leading(parts->path, '/'), '/'));
  for (const auto& [name, value] : parts->options) apply_mysql_option(connection, name, value);
  connection.name = default_connection_name(connection);
  return connection;
}

Result<ParsedConnection> parse_sqlite_location(std::string_view text) {
  std::string_view location = text.substr(text.find(':') + 1);
  location = location.substr(0, location.find_first_of("?#"));
  std::string raw(location);
  if (location.starts_with("//")) {
    location.remove_prefix(2);
    raw = location.starts_with("localhost/") ? std::string(location.substr(std::string_view("localhost").size()))
                                             : std::string(location);
  }
  auto decoded = decode_url_part(raw, "path");
  if (!decoded) return fail(std::move(decoded).error());
  std::string path = without_drive_slash(*decoded);
  if (path.empty()) return fail(connection_text_error("there is no database file"));
  ParsedConnection connection;
  connection.engine = Engine::sqlite;
  if (path == ":memory:") connection.warnings.emplace_back("An in-memory database disappears when it is closed.");
  connection.database = std::move(path);
  connection.name = default_connection_name(connection);
  return connection;
}

Result<ParsedConnection> parse_redis_url(std::string_view text) {
  auto parts = split_connection_url(text);
  if (!parts) return fail(std::move(parts).error());
  const bool secure = starts_with_ignoring_ascii_case(text, "rediss");
  ParsedConnection connection;
  connection.engine = Engine::redis;
  ensure_tls(connection).mode = secure ? TlsMode::verify_full : TlsMode::disable;
  connection.host = parts->host;
  connection.port = parts->port;
  if (!(parts->username == "default" && parts->password)) connection.username = parts->username;
  connection.password = parts->password ? non_empty(*parts->password) : std::nullopt;
  const std::string_view database = strip_leading(parts->path, '/');
  if (!database.empty()) {
    if (const auto number = parse_database_number(database)) {
      connection.database = std::to_string(*number);
    } else {
      connection.warnings.emplace_back("The database in a Redis URL must be a number — using 0.");
    }
  }
  for (const auto& [name, value] : parts->options) apply_redis_option(connection, secure, name, value);
  connection.name = default_connection_name(connection);
  return connection;
}

Result<ParsedConnection> parse_connection_text(std::string_view input) {
  std::string_view text = trim_unicode_white_space(remove_wrapping_quotes(trim_unicode_white_space(input)));
  if (text.empty()) return fail(connection_text_error("it is empty"));
  if (text.size() >= 6 && starts_with_ignoring_ascii_case(text, "jdbc:")) text.remove_prefix(5);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (looks_like_ado_string(text)) return parse_ado_string(text);
    return fail(connection_text_error("there is no scheme such as postgres://"));
  }
  const std::string scheme = ascii_lowered(text.substr(0, colon));
  bool valid = true;
  for (char c : scheme) valid = valid && url::is_scheme_char(c);
  const auto reader = valid ? reader_for(scheme) : std::nullopt;
  if (!reader) {
    if (looks_like_ado_string(text)) return parse_ado_string(text);
    return fail(connection_text_error(
        fmt::format("unsupported scheme '{}' (use postgres, mysql, mariadb, sqlserver, redis, rediss or sqlite)",
                    first_chars(scheme, kSchemeShown))));
  }
  switch (*reader) {
    case Reader::postgres: return parse_postgres_url(text);
    case Reader::mysql: return parse_mysql_url(text);
    case Reader::sqlite: return parse_sqlite_location(text);
    case Reader::redis: return parse_redis_url(text);
    case Reader::sqlserver: return parse_sqlserver_url(text);
  }
  return fail(connection_text_error("there is no scheme such as postgres://"));
}

}  // namespace pelmar::connurl
