// The literal-dropping statement reader and the history's password scrub.
#include <re2/re2.h>

#include <string_view>

#include "ai/secrets/regex_replace.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kCutMark = "? \u2026";

bool is_identifier_char(char32_t scalar) {
  if (scalar < 0x80) {
    const char byte = static_cast<char>(scalar);
    return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '$' || byte == '#' || byte == '@';
  }
  return is_unicode_alphanumeric(scalar);
}

bool is_tag_char(char32_t scalar) {
  if (scalar < 0x80) return is_ascii_word_byte(static_cast<char>(scalar));
  return is_unicode_alphanumeric(scalar);
}

bool preceded_by_identifier_char(std::string_view text, std::size_t offset) {
  return offset > 0 && is_identifier_char(decode_utf8_before(text, offset).scalar);
}

// A literal prefix letter (B, E, N or X) that ends the output and is not
// the end of a longer name is dropped.
void drop_literal_prefix(std::string& output) {
  if (output.empty()) return;
  const char last = ascii_lower(output.back());
  if (last != 'b' && last != 'e' && last != 'n' && last != 'x') return;
  if (preceded_by_identifier_char(output, output.size() - 1)) return;
  output.pop_back();
}

// The end of the quoted literal opening at `start`, or npos when it runs on.
std::size_t quoted_literal_end(std::string_view sql, std::size_t start) {
  std::size_t position = start + 1;
  while (position < sql.size()) {
    if (sql[position] == '\\') {
      position += 1 + (position + 1 < sql.size() ? decode_utf8_at(sql, position + 1).length : 0);
      continue;
    }
    if (sql[position] == '\'') {
      if (position + 1 < sql.size() && sql[position + 1] == '\'') {
        position += 2;
        continue;
      }
      return position + 1;
    }
    ++position;
  }
  return std::string_view::npos;
}

// The length of a dollar-quote delimiter ("$tag$") opening at `start`, or 0.
std::size_t dollar_delimiter_length(std::string_view sql, std::size_t start) {
  std::size_t position = start + 1;
  bool first = true;
  while (position < sql.size()) {
    if (sql[position] == '$') return position + 1 - start;
    const Utf8Char next = decode_utf8_at(sql, position);
    if (!is_tag_char(next.scalar) || (first && next.scalar < 0x80 && is_ascii_digit(static_cast<char>(next.scalar)))) {
      return 0;
    }
    first = false;
    position += next.length;
  }
  return 0;
}

std::size_t number_end(std::string_view sql, std::size_t position) {
  while (position < sql.size() &&
         (is_ascii_digit(sql[position]) || is_ascii_letter(sql[position]) || sql[position] == '.')) {
    ++position;
  }
  return position;
}

std::string without_literals(std::string_view sql) {
  std::string output;
  output.reserve(sql.size());
  std::size_t position = 0;
  while (position < sql.size()) {
    const char byte = sql[position];
    if (byte == '\'') {
      drop_literal_prefix(output);
      const std::size_t end = quoted_literal_end(sql, position);
      if (end == std::string_view::npos) return output + std::string(kCutMark);
      output += '?';
      position = end;
      continue;
    }
    if (byte == '$' && !preceded_by_identifier_char(sql, position)) {
      if (const std::size_t length = dollar_delimiter_length(sql, position); length > 0) {
        const std::size_t close = sql.find(sql.substr(position, length), position + length);
        if (close == std::string_view::npos) return output + std::string(kCutMark);
        output += '?';
        position = close + length;
        continue;
      }
    }
    if (is_ascii_digit(byte) && !preceded_by_identifier_char(sql, position)) {
      output += '?';
      position = number_end(sql, position);
      continue;
    }
    const std::size_t length = decode_utf8_at(sql, position).length;
    output.append(sql.substr(position, length));
    position += length;
  }
  return output;
}

// ---------------------------------------------------------- scrubbing --

constexpr std::string_view kScrubbed = "***";

struct ScrubPatterns {
  // Keyword (and a prefix letter or parenthesis) before a quoted password.
  re2::RE2 keyword_literal{
      R"re((?i)(\b(?:identified\s+by\s+password|identified(?:\s+with\s+\S+)?\s+by|old_password|password\s+for\s+\S+|password|secret)\b\s*=?\s*\(?\s*[NE]?)'(?:[^'\\]|''|\\.)*')re"};
  re2::RE2 parameter_literal{R"re((?i)(@passw(?:or)?d\b\s*=\s*\(?\s*N?)'(?:[^'\\]|''|\\.)*')re"};
  re2::RE2 identified_by_word{R"re((?i)(\bidentified\s+by\s+)([^\s'";,()]+))re"};
  re2::RE2 url_password{R"re((?i)(\b[a-z][a-z0-9+.\-]*://[^\s:/@'"]+:)([^\s@/'"]+)@)re"};
  re2::RE2 pair_value{R"re((?i)\b(password|pwd)(\s*=\s*)('[^']*'|"[^"]*"|[^\s;&'"]+))re"};
  // A login procedure call up to the end of its statement.
  re2::RE2 login_call{R"re((?i)\b(sp_addlogin|sp_password)\b([^;]*))re"};
  re2::RE2 call_literal{R"re(N?'(?:[^']|'')*')re"};
};

const ScrubPatterns& scrub_patterns() {
  static const ScrubPatterns kPatterns;
  return kPatterns;
}

// sp_addlogin's second literal and sp_password's first two are passwords.
std::string scrub_login_call(std::string_view procedure, std::string_view arguments) {
  const bool change_password = equals_ignoring_ascii_case(procedure, "sp_password");
  int literal_index = 0;
  const std::string scrubbed =
      replace_matches(arguments, scrub_patterns().call_literal, [&](const std::vector<std::string_view>& groups) {
        const int index = literal_index++;
        const bool password = change_password ? index < 2 : index == 1;
        return password ? "'" + std::string(kScrubbed) + "'" : std::string(groups[0]);
      });
  return std::string(procedure) + scrubbed;
}

}  // namespace

std::string scrub_sql_secrets(std::string_view sql) {
  const ScrubPatterns& p = scrub_patterns();
  std::string scrubbed =
      replace_matches(sql, p.login_call, [](const auto& groups) { return scrub_login_call(groups[1], groups[2]); });
  const auto keep_prefix = [](const auto& groups) {
    return std::string(groups[1]) + "'" + std::string(kScrubbed) + "'";
  };
  scrubbed = replace_matches(scrubbed, p.keyword_literal, keep_prefix);
  scrubbed = replace_matches(scrubbed, p.parameter_literal, keep_prefix);
  scrubbed = replace_matches(scrubbed, p.identified_by_word, [](const auto& groups) {
    // IDENTIFIED BY PASSWORD '…' names the literal that follows.
    if (equals_ignoring_ascii_case(groups[2], "password")) return std::string(groups[0]);
    return std::string(groups[1]) + std::string(kScrubbed);
  });
  scrubbed = replace_matches(scrubbed, p.url_password,
                             [](const auto& groups) { return std::string(groups[1]) + std::string(kScrubbed) + "@"; });
  return replace_matches(scrubbed, p.pair_value, [](const auto& groups) {
    return std::string(groups[1]) + std::string(groups[2]) + std::string(kScrubbed);
  });
}

std::string mask_sql_secrets(std::string_view sql) { return mask_secrets(without_literals(sql)); }

}  // namespace pelmar
