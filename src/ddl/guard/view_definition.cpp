/*
 * Decides whether a stored view text is a single CREATE VIEW for the expected view.
 * check_view_definition first checks the raw characters, then makes a copy with all quoted content
 * blanked, on which markers and keywords are searched. The header check returns to the original
 * text, because the view's name may itself be quoted. The first failing check gives the reason; no
 * reason means the text is accepted. Lower-casing and blanking keep the length, so offsets agree
 * between the copies.
 */
#include <algorithm>
#include <vector>

#include "ddl/guard/guard.hpp"
#include "ddl/guard/guard_text.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using guard_detail::is_hard_control;

// Room for OR REPLACE, ALGORITHM=..., DEFINER=..., SQL SECURITY ... and the like.
constexpr std::size_t kMaxWordsBeforeView = 12;

// A view into the text given to words_of, which must outlive it.
struct Word {
  std::string_view text;
  std::size_t offset = 0;
};

std::vector<Word> words_of(std::string_view lower) {
  std::vector<Word> words;
  std::size_t offset = 0;
  while (offset < lower.size()) {
    if (!is_ascii_word_byte(lower[offset])) {
      ++offset;
      continue;
    }
    const std::size_t start = offset;
    while (offset < lower.size() && is_ascii_word_byte(lower[offset])) ++offset;
    words.push_back({lower.substr(start, offset - start), start});
  }
  return words;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// How a quoted run ends. In code_outside_quotes a doubled closing character continues the run,
// whatever the rule.
struct QuoteRule {
  char close = '\0';
  bool backslash_escapes = false;
};

// How the script's replay reads a quoted run: its header states the modes, so a MariaDB string takes backslash
// escapes and a PostgreSQL one (standard strings) doesn't.
std::optional<QuoteRule> quote_rule(char open, SqlEngine engine) {
  switch (open) {
    case '\'': return QuoteRule{'\'', engine == SqlEngine::mysql};
    case '"': return QuoteRule{'"', engine == SqlEngine::mysql};
    case '`':
      if (engine == SqlEngine::mysql || engine == SqlEngine::sqlite) return QuoteRule{'`', false};
      // No rule means the character is plain code for this engine, and what follows it is not
      // blanked.
      return std::nullopt;
    case '[':
      if (engine == SqlEngine::sqlite || engine == SqlEngine::mssql) return QuoteRule{']', false};
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool opens_escape_string(std::string_view body, std::size_t quote, SqlEngine engine) {
  if (engine != SqlEngine::postgres || body[quote] != '\'' || quote == 0) return false;
  const char prefix = body[quote - 1];
  // The E must stand alone as a prefix. In date'2024-01-01' the e follows a word character, so the
  // quote opens an ordinary string.
  return (prefix == 'e' || prefix == 'E') && (quote == 1 || !is_ascii_word_byte(body[quote - 2]));
}

// The text with every quoted run's content blanked, so that a literal's `@`, `;` or `--` is data, not code.
Expected<std::string, GuardReason> code_outside_quotes(std::string_view body, SqlEngine engine) {
  // Starts as a full copy and is overwritten in place: the delimiters stay and the content turns
  // into x, so 'a;b' becomes 'xxx'.
  std::string code(body);
  for (std::size_t offset = 0; offset < body.size(); ++offset) {
    const auto rule = quote_rule(body[offset], engine);
    if (!rule) continue;
    if (opens_escape_string(body, offset, engine)) return Unexpected<GuardReason>("escape string");
    std::size_t at = offset + 1;
    for (;; ++at) {
      if (at >= body.size()) return Unexpected<GuardReason>("unterminated quoted text");
      // Must come before the test for the closing character, or the quote in \' would end the run
      // too early.
      if (rule->backslash_escapes && body[at] == '\\' && at + 1 < body.size()) {
        code[at] = code[at + 1] = 'x';
        ++at;
        continue;
      }
      if (body[at] != rule->close) {
        code[at] = 'x';
        continue;
      }
      if (at + 1 < body.size() && body[at + 1] == rule->close) {  // a doubled close is part of the run
        // Both characters are blanked, so 'a''b' becomes 'xxxx' and reads as one run.
        code[at] = code[at + 1] = 'x';
        ++at;
        continue;
      }
      break;
    }
    // Resumes on the closing delimiter, which the loop's increment then passes; otherwise it would
    // open a new run.
    offset = at;
  }
  return code;
}

GuardCheck check_characters(std::string_view body) {
  for (std::size_t offset = 0; offset < body.size();) {
    const Utf8Char next = decode_utf8_at(body, offset);
    if (is_hard_control(next.scalar)) return "control character";
    offset += next.length;
  }
  // Applies to quoted text as well, so a view with an accented letter in a literal is refused. The
  // later checks can therefore work byte by byte.
  const bool ascii = std::ranges::all_of(body, [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
  if (!ascii) return "non-ASCII text";
  return std::nullopt;
}

// Expects the blanked text, where a marker inside a literal is gone. The list is the same for all
// engines, so PostgreSQL's #> operator is refused too.
GuardCheck check_markers(std::string_view code) {
  if (code.find(';') != std::string_view::npos) return "statement separator";
  for (std::string_view marker : {"--", "/*", "*/", "$", "#", "\\"}) {
    if (code.find(marker) != std::string_view::npos) return "comment or quoting marker";
  }
  return std::nullopt;
}

GuardCheck check_words(std::string_view body, const std::vector<Word>& words, SqlEngine engine) {
  // Exactly one "create", and in first place, rules out a second CREATE later in the text.
  const auto creates = std::ranges::count_if(words, [](const Word& word) { return word.text == "create"; });
  if (words.empty() || words.front().text != "create" || creates != 1) return "not a single CREATE VIEW statement";
  const auto& forbidden = guard_words::view_forbidden_words();
  for (const Word& word : words) {
    // A quoted column named "set" passes, since its letters are already blanked; an unquoted one
    // is refused.
    if (std::ranges::find(forbidden, word.text) != forbidden.end()) return "statement keyword in view text";
  }
  const std::size_t at_signs = count_of(body, "@");
  // MySQL may have one @, directly between backticks, as in DEFINER=`root`@`localhost`; a variable
  // such as @x fails. The other engines may have none outside quotes.
  const bool definer_only =
      engine == SqlEngine::mysql ? at_signs == count_of(body, "`@`") && at_signs <= 1 : at_signs == 0;
  if (!definer_only) return "@ outside the definer";
  const auto view = std::ranges::find_if(words, [](const Word& word) { return word.text == "view"; });
  // CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW puts "view" at
  // index 9, since the two blanked names count as words. That is within the limit of 12.
  if (view == words.end() || static_cast<std::size_t>(view - words.begin()) > kMaxWordsBeforeView) {
    return "not a CREATE VIEW statement";
  }
  return std::nullopt;
}

// One part of the view's name at `offset`: the position after it, or none.
std::optional<std::size_t> read_name_part(std::string_view text, std::size_t offset, SqlEngine engine,
                                          std::string& part) {
  if (offset >= text.size()) return std::nullopt;
  const char first = text[offset];
  if (is_ascii_letter(first) || first == '_') {
    std::size_t end = offset;
    while (end < text.size() && is_ascii_word_byte(text[end])) ++end;
    part = text.substr(offset, end - offset);
    return end;
  }
  // Only the engine's own name quotes are taken here; anything else leaves `close` unset and gives
  // no name.
  char close = '\0';
  if (first == '`' && engine == SqlEngine::mysql) close = '`';
  if (first == '"' && engine != SqlEngine::mysql) close = '"';
  if (first == '[' && engine == SqlEngine::mssql) close = ']';
  if (close == '\0') return std::nullopt;
  const std::size_t end = text.find(close, offset + 1);
  // A name that is empty or never closed is no name.
  if (end == std::string_view::npos || end == offset + 1) return std::nullopt;
  part = text.substr(offset + 1, end - offset - 1);
  // Quotes, brackets, backslashes and control characters are refused inside a quoted name, so the
  // part can be compared as it stands, with no escapes to undo.
  const bool plain = std::ranges::none_of(part, [](char byte) {
    return static_cast<unsigned char>(byte) < 0x20 || byte == '"' || byte == '\'' || byte == '[' || byte == ']' ||
           byte == '\\' || byte == '`';
  });
  if (!plain) return std::nullopt;
  return end + 1;
}

// A bare name matches whatever the view's schema is. A two-part name needs a known schema and both
// parts equal; longer names never match.
bool name_matches(const std::vector<std::string>& parts, const DbObject& view) {
  if (parts.size() == 1) return equals_ignoring_ascii_case(parts[0], view.name);
  if (parts.size() == 2 && view.schema) {
    return equals_ignoring_ascii_case(parts[0], *view.schema) && equals_ignoring_ascii_case(parts[1], view.name);
  }
  return false;
}

std::size_t skip_white_space(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_ascii_space(text[offset])) ++offset;
  return offset;
}

GuardCheck check_header(std::string_view body, std::string_view lower, const DbObject& view, SqlEngine engine) {
  std::size_t view_at = std::string_view::npos;
  // Looks for "view" as a whole word, so "viewer" is passed over. check_words has already required
  // the word outside quotes, so one is found and the offset below is valid.
  for (std::size_t at = lower.find("view"); at != std::string_view::npos; at = lower.find("view", at + 1)) {
    const bool starts = at == 0 || !is_ascii_word_byte(lower[at - 1]);
    const bool ends = at + 4 >= lower.size() || !is_ascii_word_byte(lower[at + 4]);
    if (starts && ends) {
      view_at = at;
      break;
    }
  }
  std::size_t offset = skip_white_space(body, view_at + 4);
  // Matches the 13 characters with single spaces only. With other spacing, "if" is read as the
  // name and fails the comparison.
  if (lower.substr(offset, 13) == "if not exists") offset = skip_white_space(body, offset + 13);
  std::vector<std::string> parts;
  while (true) {
    std::string part;
    const auto after = read_name_part(body, offset, engine, part);
    if (!after) return "view name";
    parts.push_back(std::move(part));
    offset = *after;
    if (offset >= body.size() || body[offset] != '.') break;
    // The next part must follow the dot directly; a space there gives no name.
    ++offset;
  }
  if (!name_matches(parts, view)) return "view name does not match";
  std::string_view header = lower.substr(skip_white_space(lower, offset));
  if (header.starts_with('(')) {
    // The optional column list runs to the first closing parenthesis.
    const std::size_t close = header.find(')');
    if (close == std::string_view::npos) return "view header";
    header = header.substr(skip_white_space(header, close + 1));
    if (header.empty()) return "view header";
  }
  if (!header.starts_with("as")) return "view header";
  const std::string_view query = header.substr(skip_white_space(header, 2));
  // A query may open with SELECT, a WITH clause or a parenthesis.
  if (!query.starts_with("select") && !query.starts_with("with") && !query.starts_with('(')) {
    return "view body is not a query";
  }
  return std::nullopt;
}

}  // namespace

GuardCheck check_view_definition(std::string_view text, const DbObject& view, SqlEngine engine) {
  std::string_view body = trim_unicode_white_space(text);
  // Removes one trailing semicolon. A second one stays and check_markers refuses it.
  if (body.ends_with(';')) body.remove_suffix(1);
  if (auto reason = check_characters(body)) return reason;
  const auto code = code_outside_quotes(body, engine);
  if (!code) return code.error();
  if (auto reason = check_markers(*code)) return reason;
  // Kept in a variable because the words are views into it.
  const std::string lower_code = ascii_lowered(*code);
  if (auto reason = check_words(*code, words_of(lower_code), engine)) return reason;
  return check_header(body, ascii_lowered(body), view, engine);
}

}  // namespace pelmar
