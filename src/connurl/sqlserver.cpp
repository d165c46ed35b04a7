/*
 * Reads SQL Server URLs and key=value connection strings into a ParsedConnection. Both parsers cut
 * their text into name/value options and feed these in written order to apply_sqlserver_option, so
 * a later option overwrites what an earlier one set. The URL parser first fills the fields that
 * come from the authority and path. The first failing step ends the parse with its error, while
 * settings that can't be honoured add a warning and let it go on. Both parsers end in finish,
 * which insists on a host and derives the display name.
 */
#include "connurl/sqlserver.hpp"

#include <fmt/format.h>

#include "connurl/connection_url.hpp"
#include "text/text.hpp"

namespace pelmar::connurl {
namespace {

// Used for both spellings of an instance: "host\instance" in the server address and the
// instancename option.
constexpr std::string_view kNamedInstanceWarning = "Named instances aren't resolved — enter the instance's TCP port.";
constexpr std::string_view kNotANumber = "the port is not a number";

// Drops space characters inside the name but no other separator, so "Trusted_Connection" keeps its
// underscore and the option table has to spell it "trusted_connection".
std::string normalise_option_name(std::string_view name) {
  std::string out;
  for (char c : ascii_lowered(trim_unicode_white_space(name))) {
    if (c != ' ') out += c;
  }
  return out;
}

// For the places where a separator has already promised a port: empty text after the separator is
// an error here, not an absent port.
Result<std::uint16_t> required_port(std::string_view port_text) {
  if (const auto port = parse_port_number(trim_unicode_white_space(port_text))) return *port;
  return fail(connection_text_error(kNotANumber));
}

// "[v6]" optionally followed by ":port"; taken as written, without decoding.
Result<void> apply_bracketed_address(ParsedConnection& connection, std::string_view text, std::size_t close) {
  // Stays empty unless a ":" follows the bracket directly. Other text after it is ignored, so
  // "[::1]x" gives host "::1" and no port.
  std::optional<std::uint16_t> port;
  const std::string_view after = text.substr(close + 1);
  if (after.starts_with(':')) {
    auto parsed = parse_port_number(after.substr(1));
    if (!parsed) return fail(connection_text_error(kNotANumber));
    port = *parsed;
  }
  // Both fields are written after the port has parsed, so a bad port leaves the connection as it
  // was. In "[::1]:1433" close is 4, and the three characters from index 1 are "::1".
  connection.host = non_empty(text.substr(1, close - 1));
  connection.port = port;
  return {};
}

// A quoted or braced value: up to the closing character, a doubled one
// standing for one; then everything up to and including the next ";" is
// skipped. Answers the value and the position after what was consumed.
std::pair<std::string, std::size_t> read_enclosed_value(std::string_view text, std::size_t open, char close) {
  std::string value;
  std::size_t at = open + 1;
  // Each round copies up to the next closing character. For "{x}}y}" the first round takes "x",
  // sees "}}", adds one "}" and resumes at "y"; the second stops at the last "}" and answers
  // "x}y".
  while (true) {
    const std::size_t found = text.find(close, at);
    // Without a closing character the value runs to the end of the text, ";" included, and nothing
    // is left to read.
    if (found == std::string_view::npos) {
      value.append(text.substr(at));
      return {value, text.size()};
    }
    value.append(text.substr(at, found - at));
    if (found + 1 < text.size() && text[found + 1] == close) {
      value += close;
      at = found + 2;
      continue;
    }
    const std::size_t semicolon = text.find(';', found + 1);
    return {value, semicolon == std::string_view::npos ? text.size() : semicolon + 1};
  }
}

// Has to run after the last option: the name is built from the final fields, so a URL path
// "/d%20b" followed by ";database=other" is named "other @ db1".
Result<ParsedConnection> finish(ParsedConnection connection, std::string_view no_host_reason) {
  if (!connection.host) return fail(connection_text_error(no_host_reason));
  connection.name = default_connection_name(connection);
  return connection;
}

// Words such as "strict", "mandatory" and "optional" count as well as true and false. An unknown
// word leaves the TLS settings untouched and adds a warning, but doesn't fail the parse.
Result<void> apply_encrypt(ParsedConnection& connection, std::string_view value) {
  if (const auto on = parse_bool_word(value)) {
    ensure_tls(connection).mode = *on ? TlsMode::verify_full : TlsMode::disable;
  } else {
    connection.warnings.emplace_back("Unknown Encrypt value — encryption stays required.");
  }
  return {};
}

// The query string of a URL: "&"-separated, "+" read as a space in values.
Result<void> apply_url_query(ParsedConnection& connection, std::string_view query) {
  std::size_t start = 0;
  // The test is "<=" because start becomes size + 1 after the last piece. An empty query therefore
  // runs one round, whose empty piece is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    auto name = decode_url_part(piece.substr(0, equals), "option");
    if (!name) return fail(std::move(name).error());
    // "+" is replaced before decoding, so an encoded "%2B" still arrives as a plus sign. The name
    // gets no such replacement: "user%20id" matches an option and "user+id" doesn't.
    const std::string spaced =
        equals == std::string_view::npos ? std::string() : replace_byte(piece.substr(equals + 1), '+', ' ');
    auto value = decode_url_part(spaced, "option");
    if (!value) return fail(std::move(value).error());
    auto applied = apply_sqlserver_option(connection, *name, *value);
    if (!applied) return applied;
  }
  return {};
}

// Options applied before a failing one stay in the connection, so callers must discard it on
// error, as both parsers do.
Result<void> apply_pairs(ParsedConnection& connection, const std::vector<OptionPair>& pairs) {
  for (const auto& [name, value] : pairs) {
    auto applied = apply_sqlserver_option(connection, name, value);
    if (!applied) return applied;
  }
  return {};
}

}  // namespace

// A name ends at "=". Text that meets a ";" first is dropped, so "x;y=1" gives just the pair y=1.
// Order and duplicates are kept, since the caller relies on later pairs winning.
std::vector<OptionPair> split_ado_pairs(std::string_view text) {
  std::vector<OptionPair> pairs;
  std::size_t at = 0;
  while (true) {
    const std::size_t stop = text.find_first_of(";=", at);
    if (stop == std::string_view::npos) {
      // A last name without "=" is kept with an empty value: "Server=db1; Pwd" sets an empty
      // password.
      const std::string_view name = trim_unicode_white_space(text.substr(std::min(at, text.size())));
      if (!name.empty()) pairs.emplace_back(std::string(name), std::string());
      return pairs;
    }
    if (text[stop] == ';') {
      at = stop + 1;
      continue;
    }
    std::string name(trim_unicode_white_space(text.substr(at, stop - at)));
    at = stop + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    // Just spaces are skipped before this check. After a tab the quotes are ordinary characters
    // and stay in the value.
    const char first = at < text.size() ? text[at] : '\0';
    if (first == '"' || first == '\'' || first == '{') {
      auto [value, next] = read_enclosed_value(text, at, first == '{' ? '}' : first);
      pairs.emplace_back(std::move(name), std::move(value));
      at = next;
    } else {
      // A plain value ends at ";" alone, so it may hold further "=" signs.
      const std::size_t semicolon = text.find(';', at);
      const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
      pairs.emplace_back(std::move(name), std::string(trim_unicode_white_space(text.substr(at, end - at))));
      at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    }
  }
}

Result<void> apply_server_address(ParsedConnection& connection, std::string_view address) {
  std::string_view text = trim_unicode_white_space(address);
  // Has to go before the colon search, or "tcp:db1" would be read as host "tcp" with port "db1".
  if (text.size() >= 5 && starts_with_ignoring_ascii_case(text, "tcp:")) text.remove_prefix(4);

  std::string_view host_part = text;
  std::optional<std::uint16_t> port;
  // The comma is tried before the colon, and the last one counts. Whatever follows it must be a
  // port, so "db1," is refused.
  if (const std::size_t comma = text.rfind(','); comma != std::string_view::npos) {
    auto parsed = required_port(text.substr(comma + 1));
    if (!parsed) return fail(std::move(parsed).error());
    port = *parsed;
    host_part = text.substr(0, comma);
  } else if (const std::size_t close = text.find(']'); text.starts_with('[') && close != std::string_view::npos) {
    // Handled before the colon branch, which would otherwise split "[::1]" at its last inner colon
    // and take "1]" for a port.
    return apply_bracketed_address(connection, text, close);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    auto parsed = required_port(text.substr(colon + 1));
    if (!parsed) return fail(std::move(parsed).error());
    port = *parsed;
    host_part = text.substr(0, colon);
  }

  // Runs once the port is cut off, so "db1\INST:1433" keeps port 1433 and host "db1". The warning
  // is added even when a port is given.
  if (const std::size_t backslash = host_part.find('\\'); backslash != std::string_view::npos) {
    connection.warnings.emplace_back(kNamedInstanceWarning);
    host_part = host_part.substr(0, backslash);
  }
  if (host_part == "." || equals_ignoring_ascii_case(host_part, "(local)")) host_part = "127.0.0.1";
  // Decoding comes after all the splitting, so an encoded separator in the host can't be mistaken
  // for a real one.
  auto host = decode_url_part(trim_unicode_white_space(host_part), "host");
  if (!host) return fail(std::move(host).error());
  connection.host = non_empty(*host);
  // Written even when empty: "Port=1500;Server=db1" loses the 1500, while the reverse order keeps
  // it.
  connection.port = port;
  return {};
}

Result<void> apply_sqlserver_option(ParsedConnection& connection, std::string_view written_name,
                                    std::string_view value) {
  const std::string name = normalise_option_name(written_name);
  if (is_one_of(name, {"server", "address", "addr", "datasource", "networkaddress"})) {
    return apply_server_address(connection, value);
  }
  if (is_one_of(name, {"database", "databasename", "initialcatalog"})) {
    connection.database = non_empty(value);
  } else if (is_one_of(name, {"uid", "user", "userid", "username"})) {
    connection.username = non_empty(value);
  } else if (name == "pwd" || name == "password") {
    // An empty password is stored as present but empty, whereas an empty user name or database
    // counts as not given.
    connection.password = std::string(value);
  } else if (name == "port" || name == "portnumber") {
    // A port option that doesn't parse is ignored and leaves the earlier port in place, unlike a
    // bad port inside the server address, which fails the parse.
    if (const auto port = parse_port_number(trim_unicode_white_space(value))) connection.port = *port;
  } else if (name == "encrypt") {
    return apply_encrypt(connection, value);
  } else if (name == "trustservercertificate") {
    // An unknown word counts as false, yet ensure_tls still creates the TLS settings.
    ensure_tls(connection).trust_server_certificate = parse_bool_word(value) == true;
  } else if (is_one_of(name, {"integratedsecurity", "trusted_connection", "authentication"})) {
    // An unrecognised word is an empty result, which also differs from false, so "SSPI" warns and
    // a recognised word for false stays silent.
    if (parse_bool_word(value) != false) {
      connection.warnings.emplace_back("Windows / Azure AD authentication isn't supported yet — use a SQL login.");
    }
  } else if (name == "instancename") {
    connection.warnings.emplace_back(kNamedInstanceWarning);
  } else if (name == "servercertificate" || name == "hostnameincertificate") {
    connection.warnings.emplace_back("A certificate host name override isn't supported — the server name is checked.");
  }
  return {};
}

Result<ParsedConnection> parse_sqlserver_url(std::string_view text) {
  ParsedConnection connection;
  connection.engine = Engine::mssql;
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return fail(connection_text_error("expected sqlserver://"));
  std::string_view rest = text.substr(marker + 3);

  // The cuts go from the outside in: ";" first, then "?", then "/", then "@". A raw ";" in a
  // password would thus end the authority, and has to be written "%3B".
  const std::size_t semicolon = rest.find(';');
  const std::string_view semicolon_options =
      semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  rest = rest.substr(0, semicolon);
  const std::size_t question = rest.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::string_view authority = rest.substr(0, slash);

  std::string_view server = authority;
  // The last "@" ends the user information and the first ":" inside it ends the user name, so a
  // password may hold both characters unencoded.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    server = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto username = decode_url_part(userinfo.substr(0, colon), "user name");
    if (!username) return fail(std::move(username).error());
    connection.username = non_empty(*username);
    if (colon != std::string_view::npos) {
      auto password = decode_url_part(userinfo.substr(colon + 1), "password");
      if (!password) return fail(std::move(password).error());
      connection.password = std::move(*password);
    }
  }
  if (!server.empty()) {
    auto applied = apply_server_address(connection, server);
    if (!applied) return fail(std::move(applied).error());
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are removed before decoding, so "app/" means "app" while an encoded slash at
  // the end stays in the name.
  auto database = decode_url_part(path, "database");
  if (!database) return fail(std::move(database).error());
  if (!database->empty()) connection.database = std::move(*database);

  // Options come after the authority and path and so override them, and the ";" options override
  // the query.
  auto applied = apply_url_query(connection, query);
  if (applied) applied = apply_pairs(connection, split_ado_pairs(semicolon_options));
  if (!applied) return fail(std::move(applied).error());
  return finish(std::move(connection), "there is no host");
}

Result<ParsedConnection> parse_ado_string(std::string_view text) {
  ParsedConnection connection;
  connection.engine = Engine::mssql;
  auto applied = apply_pairs(connection, split_ado_pairs(text));
  if (!applied) return fail(std::move(applied).error());
  return finish(std::move(connection), "the connection string has no Server");
}

}  // namespace pelmar::connurl
