/*
 * Turns the text of a .env file into connection candidates and messages about what was passed
 * over. The text is split into lines and read into entries, a table of each name's last raw value
 * is built, and references are expanded against it once, so the scanners work on finished name and
 * value pairs. The scanners then append to one shared EnvScan: URL variables first, the DB_* group
 * next and the REDIS_* group last. The Redis step looks at the candidates already collected, so it
 * has to run after the URL step.
 */
#include "connurl/env_file.hpp"

#include <set>

#include <fmt/format.h>

#include "connurl/connection_url.hpp"
#include "text/text.hpp"

namespace pelmar::connurl {
namespace {

constexpr std::string_view kDbGroup = "DB_* (Laravel)";
constexpr std::string_view kRedisGroup = "REDIS_* (Laravel)";

// Lines without their "\n" or "\r\n"; a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

std::string_view without_leading_bom_chars(std::string_view line) {
  while (line.starts_with(kUtf8ByteOrderMark)) line.remove_prefix(kUtf8ByteOrderMark.size());
  return line;
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '.') return false;
  }
  return true;
}

// No dot here, unlike in names: `$A.B` refers to `A` and leaves `.B` as text, so a dotted name can
// be reached only as `${A.B}`.
bool is_reference_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Backslash escapes; the value runs on over following lines (joined by line
// feeds) until an unescaped quote or the end of the text. `index` moves to
// the last line taken.
std::string read_double_quoted(const std::vector<std::string_view>& lines, std::size_t& index, std::string_view line) {
  std::string value;
  while (true) {
    for (std::size_t at = 0; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '"') return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      // This leaves the inner loop only, so the code below still adds a line feed: `x\` followed
      // by `y"` gives x, a line feed and y.
      if (at + 1 == line.size()) break;  // a backslash ending the line is dropped
      const char escaped = line[++at];
      // Only n and t have a meaning of their own; another escaped character stands for itself, so
      // `\q` gives q and `\"` gives a quote that doesn't end the value.
      value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
    }
    if (index + 1 >= lines.size()) return value;
    value += '\n';
    line = lines[++index];
  }
}

// Literal text up to the next single quote, over following lines if needed.
std::string read_single_quoted(const std::vector<std::string_view>& lines, std::size_t& index, std::string_view line) {
  std::string joined(line);
  while (joined.find('\'') == std::string::npos && index + 1 < lines.size()) {
    joined += '\n';
    joined += lines[++index];
  }
  return joined.substr(0, joined.find('\''));
}

std::string read_unquoted(std::string_view raw) {
  // The space before # is required: `demo # comment` gives demo, while `a#b` stays whole.
  return std::string(trim_unicode_white_space(raw.substr(0, raw.find(" #"))));
}

bool names_url(std::string_view name) {
  return name.size() >= 4 && (name.ends_with("_URL") || name.ends_with("_URI") || name.ends_with("_DSN"));
}

// Tests the scheme only up to its colon, so `sqlite::memory:` passes without slashes; whether the
// rest can be read is left to parse_connection_text.
bool looks_like_connection_url(std::string_view value) {
  const std::string lower = ascii_lowered(trim_unicode_white_space(value));
  for (std::string_view prefix : {"postgres:", "postgresql:", "mysql:", "mariadb:", "sqlserver:", "mssql:", "redis:",
                                  "rediss:", "sqlite:", "jdbc:"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Under these names a value without a known scheme still goes to the parser, and its refusal is
// reported; under another name, such as CACHE_URL, it is dropped without a message.
bool always_read(std::string_view name) {
  return name == "DB_URL" || name == "REDIS_URL" || name == "DATABASE_URL" || name.ends_with("_DATABASE_URL") ||
         name.ends_with("_REDIS_URL");
}

void scan_url_variables(const std::vector<EnvPair>& entries, EnvScan& scan) {
  std::set<std::string, std::less<>> considered;
  for (const auto& [name, value] : entries) {
    if (!names_url(name) || value.empty() || !considered.insert(name).second) continue;
    if (!looks_like_connection_url(value) && !always_read(name)) continue;
    auto connection = parse_connection_text(value);
    if (connection)
      scan.candidates.push_back({name, std::move(*connection)});
    else
      scan.skipped.push_back(fmt::format("{}: {}", name, connection.error().message));
  }
}

bool is_absolute_path(std::string_view path) {
  if (path.starts_with('/') || path == ":memory:") return true;
  if (path.size() < 3) return false;
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (is_ascii_letter(path[0]) && path[1] == ':' && slash(path[2])) return true;
  // Network paths: two slashes and then something else, so `\\srv\share` counts as absolute and
  // three backslashes in a row don't.
  return path[0] == '\\' && slash(path[1]) && !slash(path[2]);
}

std::optional<Engine> laravel_engine(std::string_view connection) {
  const std::string lower = ascii_lowered(connection);
  if (lower == "mysql" || lower == "mariadb") return Engine::mysql;
  if (lower == "pgsql" || lower == "postgres" || lower == "postgresql") return Engine::postgres;
  if (lower == "mssql" || lower == "sqlsrv" || lower == "sqlserver") return Engine::mssql;
  if (lower == "sqlite") return Engine::sqlite;
  return std::nullopt;
}

std::optional<ParsedConnection> laravel_sqlite(const std::vector<EnvPair>& entries) {
  auto database = lookup_env_value(entries, "DB_DATABASE");
  if (!database) return std::nullopt;
  ParsedConnection connection;
  connection.engine = Engine::sqlite;
  if (!is_absolute_path(*database)) {
    connection.warnings.emplace_back("DB_DATABASE is a relative path — check the file location.");
  }
  connection.database = std::move(database);
  return connection;
}

// The last DB_PASSWORD counts even when it is the word null.
std::optional<std::string> laravel_password(const std::vector<EnvPair>& entries) {
  // lookup_env_value can't be used here, since it would turn a password that reads null into an
  // absent one. An empty last entry still means no password, whatever stands above it.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->first == "DB_PASSWORD") {
      if (entry->second.empty()) return std::nullopt;
      return entry->second;
    }
  }
  return std::nullopt;
}

void scan_db_group(const std::vector<EnvPair>& entries, EnvScan& scan) {
  std::optional<Engine> engine;
  // `DB_CONNECTION=null` counts as absent here, so the group then depends on DB_HOST and is taken
  // as MySQL.
  if (const auto connection = lookup_env_value(entries, "DB_CONNECTION")) {
    engine = laravel_engine(*connection);
    if (!engine) {
      scan.skipped.push_back(
          fmt::format("DB_CONNECTION: '{}' isn't an engine Pelmar supports", first_chars(*connection, kValueShown)));
      return;
    }
  } else if (lookup_env_value(entries, "DB_HOST")) {
    engine = Engine::mysql;
  } else {
    return;
  }
  std::optional<ParsedConnection> connection;
  if (*engine == Engine::sqlite) {
    connection = laravel_sqlite(entries);
    if (!connection) return;
  } else {
    connection.emplace();
    connection->engine = *engine;
    connection->host = lookup_env_value(entries, "DB_HOST");
    if (const auto port = lookup_env_value(entries, "DB_PORT")) connection->port = parse_port_number(*port);
    connection->database = lookup_env_value(entries, "DB_DATABASE");
    connection->username = lookup_env_value(entries, "DB_USERNAME");
    connection->password = laravel_password(entries);
  }
  connection->name = default_connection_name(*connection);
  scan.candidates.push_back({std::string(kDbGroup), std::move(*connection)});
}

void scan_redis_group(const std::vector<EnvPair>& entries, EnvScan& scan) {
  auto host = lookup_env_value(entries, "REDIS_HOST");
  if (!host) return;
  // A REDIS_URL that parsed replaces the whole group. One that failed left no candidate, so the
  // group is still read; a name such as QUEUE_REDIS_URL doesn't count.
  for (const auto& candidate : scan.candidates) {
    if (candidate.source == "REDIS_URL") return;
  }
  ParsedConnection connection;
  connection.engine = Engine::redis;
  connection.host = std::move(host);
  if (const auto port = lookup_env_value(entries, "REDIS_PORT")) connection.port = parse_port_number(*port);
  connection.username = lookup_env_value(entries, "REDIS_USERNAME");
  connection.password = lookup_env_value(entries, "REDIS_PASSWORD");
  // The number is only checked; the text is stored as written, so 007 stays 007 and x leaves the
  // database unset.
  if (auto database = lookup_env_value(entries, "REDIS_DB"); database && parse_database_number(*database)) {
    connection.database = std::move(database);
  }
  const auto scheme = lookup_env_value(entries, "REDIS_SCHEME");
  if (scheme && (equals_ignoring_ascii_case(*scheme, "rediss") || equals_ignoring_ascii_case(*scheme, "tls"))) {
    ensure_tls(connection).mode = TlsMode::verify_full;
  }
  connection.name = default_connection_name(connection);
  scan.candidates.push_back({std::string(kRedisGroup), std::move(connection)});
}

// "NAME" or "NAME:-default": the value when it is set and not empty,
// otherwise the default.
std::string_view braced_reference(std::string_view inner, const EnvTable& table) {
  // Without a marker, find gives npos and the first substr is the whole of `inner`. The result
  // points into the table or into the text behind `inner`, so the caller must copy it while both
  // exist.
  const std::size_t marker = inner.find(":-");
  if (const auto found = table.find(inner.substr(0, marker)); found != table.end() && !found->second.empty()) {
    return found->second;
  }
  return marker == std::string_view::npos ? std::string_view() : inner.substr(marker + 2);
}

}  // namespace

std::vector<EnvEntry> read_env_entries(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<EnvEntry> entries;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string_view line = trim_unicode_white_space(without_leading_bom_chars(lines[index]));
    if (line.empty() || line.starts_with('#')) continue;
    // The trailing space matters: `export=1` defines a variable called export.
    if (line.starts_with("export ")) line = trim_unicode_white_space_start(line.substr(7));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trim_unicode_white_space(line.substr(0, equals));
    // A rejected line is dropped before its value is looked at, so an opening quote on it doesn't
    // swallow the lines that follow.
    if (!is_valid_name(name)) continue;
    const std::string_view raw = trim_unicode_white_space_start(line.substr(equals + 1));
    EnvEntry entry{std::string(name), {}, true};
    if (raw.starts_with('"')) {
      // Moves `index` to the last line the value took, so an `X=1` inside the quotes doesn't
      // become an entry.
      entry.value = read_double_quoted(lines, index, raw.substr(1));
    } else if (raw.starts_with('\'')) {
      entry.value = read_single_quoted(lines, index, raw.substr(1));
      entry.expandable = false;
    } else {
      entry.value = read_unquoted(raw);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

EnvTable build_env_table(const std::vector<EnvEntry>& entries) {
  EnvTable table;
  for (const auto& entry : entries) table.insert_or_assign(entry.name, entry.value);
  return table;
}

std::vector<EnvPair> expand_env_entries(const std::vector<EnvEntry>& entries, const EnvTable& table) {
  std::vector<EnvPair> pairs;
  pairs.reserve(entries.size());
  for (const auto& entry : entries) {
    // Duplicates stay in the list, and earlier entries see the table's last values: with `A=1`,
    // `B=${A}x`, `A=2`, B becomes 2x.
    pairs.emplace_back(entry.name, entry.expandable ? expand_env_value(entry.value, table) : entry.value);
  }
  return pairs;
}

std::vector<EnvPair> parse_env_lines(std::string_view text) {
  const auto entries = read_env_entries(text);
  return expand_env_entries(entries, build_env_table(entries));
}

std::string expand_env_value(std::string_view value, const EnvTable& table) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    if (value[at] != '$') {
      out += value[at++];
      continue;
    }
    if (at + 1 < value.size() && value[at + 1] == '{') {
      // The first closing brace ends the reference, so a default can't contain one. With no
      // closing brace the dollar sign is kept as text and `{A` follows as plain characters.
      if (const std::size_t close = value.find('}', at + 2); close != std::string_view::npos) {
        out += braced_reference(value.substr(at + 2, close - at - 2), table);
        at = close + 1;
        continue;
      }
    } else {
      std::size_t end = at + 1;
      while (end < value.size() && is_reference_char(value[end])) ++end;
      if (end > at + 1) {
        // The longest run of name characters is the name: `$A_1` looks for `A_1`, never `A`. An
        // unknown name keeps its text, unlike `${MISSING}`, which becomes empty; a known empty one
        // inserts nothing.
        if (const auto found = table.find(value.substr(at + 1, end - at - 1)); found != table.end()) {
          out += found->second;
          at = end;
          continue;
        }
      }
    }
    out += '$';
    ++at;
  }
  return out;
}

std::optional<std::string> lookup_env_value(const std::vector<EnvPair>& entries, std::string_view name) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // Names match by exact case. The first hit from the end decides, so an empty last entry hides
    // an earlier value.
    if (entry->first != name) continue;
    if (entry->second.empty() || equals_ignoring_ascii_case(entry->second, "null")) return std::nullopt;
    return entry->second;
  }
  return std::nullopt;
}

EnvScan parse_env_text(std::string_view text) {
  const auto entries = parse_env_lines(text);
  EnvScan scan;
  scan_url_variables(entries, scan);
  scan_db_group(entries, scan);
  scan_redis_group(entries, scan);
  return scan;
}

}  // namespace pelmar::connurl
