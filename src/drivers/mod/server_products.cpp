/*
 * Turns the raw version answers of each protocol into a ServerVersion: a product name, a bare
 * version and a display text. Each detector looks for the products that imitate another before it
 * settles on the original. parse_version reads numbers back out of the bare version; the SQL
 * Server detector uses it to find the release year, and server_version_at_least uses it to
 * compare.
 */
#include "drivers/mod/server_products.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <tuple>

#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Only the version is trimmed here; the display text is kept as the caller built it.
ServerVersion product_version(std::string product, std::string_view version, std::string display) {
  return ServerVersion{std::move(product), trimmed(version), std::move(display)};
}

// The first word at least two characters long that begins with "v" and a
// digit, without its leading "v"s.
std::string cockroach_version(std::string_view version_string) {
  for (std::string_view word : white_space_words(version_string)) {
    if (word.size() >= 2 && word[0] == 'v' && is_ascii_digit(word[1])) {
      return std::string(word.substr(word.find_first_not_of('v')));
    }
  }
  // No such word: the product is still named, with an empty version.
  return {};
}

// A major version outside the table has no year, and the display text then goes without one.
std::optional<std::string_view> release_year(std::uint32_t major) {
  switch (major) {
    case 10: return "2008";
    case 11: return "2012";
    case 12: return "2014";
    case 13: return "2016";
    case 14: return "2017";
    case 15: return "2019";
    case 16: return "2022";
    case 17: return "2025";
    default: return std::nullopt;
  }
}

std::uint32_t version_piece(std::string_view piece) {
  std::uint32_t number = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
  // The piece must be a number to its last character. An empty piece and one too large for 32 bits
  // fail in from_chars, so "99999999999" reads as 0.
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return number;
}

}  // namespace

ServerVersion detect_pg_product(std::string_view server_version, std::string_view version_string) {
  // Drops what a packager appends: "16.2 (Debian 16.2-1.pgdg120+2)" becomes "16.2".
  const std::string wire = std::string(first_word(server_version));
  // Searched for anywhere, because such a text can begin with "PostgreSQL 8.0.2" and name Redshift
  // only near its end. The word after the name is the version, empty when nothing follows.
  if (const std::size_t at = version_string.find("Redshift"); at != std::string_view::npos) {
    const std::string version(first_word(version_string.substr(at + std::string_view("Redshift").size())));
    return product_version("Redshift", version,
                           fmt::format("Amazon Redshift {} (PostgreSQL {} dialect)", version, wire));
  }
  // Accepted only at the start, so a PostgreSQL text that merely mentions CockroachDB stays
  // PostgreSQL.
  if (version_string.starts_with("CockroachDB")) {
    const std::string version = cockroach_version(version_string);
    return product_version("CockroachDB", version,
                           fmt::format("CockroachDB {} (PostgreSQL {} wire protocol)", version, wire));
  }
  return product_version("PostgreSQL", wire, fmt::format("PostgreSQL {}", wire));
}

ServerVersion detect_mysql_product(std::string_view version, std::string_view version_comment) {
  // Either answer may carry the name: "5.5.5-10.6" doesn't, while its comment "MariaDB Server"
  // does.
  const bool mariadb = unicode_lower(version).find("mariadb") != std::string::npos ||
                       unicode_lower(version_comment).find("mariadb") != std::string::npos;
  const std::string product = mariadb ? "MariaDB" : "MySQL";
  // Keeps what stands before the first dash, "10.11.6" of "10.11.6-MariaDB-log". Without a dash
  // find gives npos and substr takes the whole text.
  const std::string number = trimmed(version.substr(0, version.find('-')));
  const std::string comment = trimmed(version_comment);
  std::string display =
      comment.empty() ? fmt::format("{} {}", product, number) : fmt::format("{} {} ({})", product, number, comment);
  return product_version(product, number, std::move(display));
}

ServerVersion detect_mssql_product(std::string_view product_version_text, std::string_view edition,
                                   std::string_view product_level, std::int64_t engine_edition) {
  const std::string version = trimmed(product_version_text);
  // Answered before the year lookup, which would label an Azure version such as 12.0.2000.8 as
  // 2014.
  if (engine_edition == 5 || engine_edition == 8) {
    const std::string_view name = engine_edition == 5 ? "Azure SQL Database" : "Azure SQL Managed Instance";
    return product_version("Azure SQL", version, fmt::format("{} ({})", name, version));
  }
  const std::string level = trimmed(product_level);
  const std::string edition_text = trimmed(edition);
  // Built with an empty display text first, because parse_version needs a ServerVersion to read
  // the major number from.
  ServerVersion server = product_version("SQL Server", version, {});
  const auto year = release_year(parse_version(server).major);
  // A level of RTM, in any case, is left out like an empty one. Version 16.0.4085.2 at level SP1
  // begins "SQL Server 2022 SP1 (16.0.4085.2".
  server.display = fmt::format("SQL Server{}{} ({}{})", year ? " " + std::string(*year) : std::string(),
                               level.empty() || equals_ignoring_ascii_case(level, "RTM") ? std::string() : " " + level,
                               version, edition_text.empty() ? std::string() : ", " + edition_text);
  return server;
}

ServerVersion detect_redis_product(std::string_view info_text) {
  // Asked first, because a Valkey server's text can hold a redis_version as well.
  if (auto valkey = find_info_field(info_text, "valkey_version")) {
    return product_version("Valkey", *valkey, "Valkey " + *valkey);
  }
  if (auto redis = find_info_field(info_text, "redis_version")) {
    return product_version("Redis", *redis, "Redis " + *redis);
  }
  // The empty version makes server_version_at_least answer false for any minimum.
  return ServerVersion{"unknown", "", "unknown version"};
}

VersionNumbers parse_version(const ServerVersion& server_version) {
  const std::string_view text = trim_unicode_white_space_start(server_version.version);
  std::size_t run = 0;
  while (run < text.size() && (is_ascii_digit(text[run]) || text[run] == '.')) ++run;
  std::uint32_t numbers[3] = {0, 0, 0};
  std::string_view rest = text.substr(0, run);
  // Reads at most three pieces, so the 6 of "16.0.1000.6" is ignored. In "1..3" the middle piece
  // is empty and counts as 0, which keeps 3 in the patch place.
  for (std::uint32_t& number : numbers) {
    const std::size_t dot = rest.find('.');
    number = version_piece(rest.substr(0, dot));
    // That was the last piece; the numbers not reached stay 0.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return VersionNumbers{numbers[0], numbers[1], numbers[2]};
}

bool server_version_at_least(const ServerVersion& server_version, std::uint32_t major, std::uint32_t minor,
                             std::uint32_t patch) {
  // Without this an unknown version would read as 0.0.0 and pass a minimum of 0.0.0.
  if (server_version.version.empty()) return false;
  return parse_version(server_version) >= VersionNumbers{major, minor, patch};
}

}  // namespace pelmar
