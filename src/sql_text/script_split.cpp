/*
 * Cuts a script into statements by walking its bytes beside a mask that tells code from comments
 * and quoted text. SQL Server text is cut at GO lines; other engines are cut at a delimiter, which
 * starts as a semicolon and which MySQL scripts can change. Both walks remember where the current
 * piece began and hand each finished range to one helper, which drops pieces without code and
 * trims the rest. On the delimiter walk, a small word tracker holds back semicolons inside trigger
 * bodies. Two further helpers judge and display a single statement and use no mask.
 */
#include "sql_text/script_split.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Mask = std::vector<std::uint8_t>;

// A larger count is no GO line: the server then refuses the text rather
// than the splitter copying a batch without bound.
constexpr std::uint64_t kMaxGoCount = 1000;

// The mask has one entry per byte of the text, so the same index serves both. Only the first of
// the engine's lexical modes is used.
Mask code_mask(std::string_view text, Engine engine) {
  Mask mask(text.size(), 0);
  mark_code(text, lex_modes(engine).front(), mask);
  return mask;
}

// Counting $ keeps a name such as a$end one word; otherwise its tail would reach TriggerBody as an
// END.
bool is_word_byte(char byte) { return is_ascii_word_byte(byte) || byte == '$'; }

// True when the range holds a character of code that is not white space;
// Unicode white space (U+00A0 and the like) is trimmed off a statement too,
// and a piece of only that would be sent as an empty query.
bool has_code(std::string_view text, const Mask& mask, std::size_t begin, std::size_t end) {
  for (std::size_t index = begin; index < end;) {
    if (!mask[index]) {
      ++index;
      continue;
    }
    // The text is cut at end before decoding, so a character cannot be completed with bytes from
    // beyond the range.
    const Utf8Char character = decode_utf8_at(text.substr(0, end), index);
    if (!is_unicode_white_space(character.scalar)) return true;
    index += character.length;
  }
  return false;
}

// Comments at the edges of a kept piece stay in it; just white space is trimmed. A caller that
// needs to know whether the piece was kept has to compare the vector's size before and after.
void keep_piece(std::string_view text, const Mask& mask, std::size_t begin, std::size_t end,
                std::vector<std::string>& statements) {
  if (!has_code(text, mask, begin, end)) return;
  statements.emplace_back(trim_unicode_white_space(text.substr(begin, end - begin)));
}

std::size_t line_end(std::string_view text, std::size_t position) {
  const std::size_t found = text.find('\n', position);
  return found == std::string_view::npos ? text.size() : found;
}

// The lines that end a SQL Server batch: "GO" alone, or "GO" and a count
// ("+" allowed), either followed by a "--" comment.
std::optional<std::uint64_t> go_count(std::string_view line) {
  const std::vector<std::string_view> words = white_space_words(line);
  // True as well when there is no word at that index, so "GO" and "GO -- x" take the same path,
  // and so do "GO 3" and "GO 3 -- x".
  const auto comment_at = [&words](std::size_t index) {
    return words.size() <= index || words[index].starts_with("--");
  };
  if (words.empty() || !equals_ignoring_ascii_case(words[0], "go")) return std::nullopt;
  if (comment_at(1)) return 1;
  if (!comment_at(2)) return std::nullopt;
  std::string_view count = words[1];
  if (count.starts_with('+')) count.remove_prefix(1);
  return parse_plain_unsigned(count, kMaxGoCount);
}

std::vector<std::string> split_batches(std::string_view text) {
  const Mask mask = code_mask(text, Engine::mssql);
  std::vector<std::string> statements;
  std::size_t batch_start = 0;
  std::size_t line_start = 0;
  // The bound includes text.size() so that the empty line after a final line break, or an empty
  // text, still gets its turn; the break below ends the loop.
  while (line_start <= text.size()) {
    const std::size_t end = line_end(text, line_start);
    const std::string_view line = text.substr(line_start, end - line_start);
    const std::size_t first = line.find_first_not_of(" \t\r\f\v");
    // The first visible byte must be code, which keeps a GO inside a string, a comment or a
    // bracketed name from ending the batch. The check against npos has to come first, as it guards
    // the mask index.
    const auto count = first != std::string_view::npos && mask[line_start + first] ? go_count(line) : std::nullopt;
    if (count) {
      const std::size_t before = statements.size();
      keep_piece(text, mask, batch_start, line_start, statements);
      // With nothing kept, back() would be the batch before this one, or no element at all. The
      // piece is already in once, so GO 3 adds two copies and GO 0 adds none.
      if (statements.size() > before) {
        for (std::uint64_t repeat = 1; repeat < *count; ++repeat) statements.push_back(statements.back());
      }
      batch_start = end;
    }
    if (end == text.size()) break;
    line_start = end + 1;
  }
  keep_piece(text, mask, batch_start, text.size(), statements);
  return statements;
}

// Follows the words of one statement so that a ";" inside a trigger's
// BEGIN ... END (or CASE ... END) body does not cut it.
class TriggerBody {
 public:
  // An END is not settled when it is read, because the next word decides what it closes: in END IF
  // nothing counted, in END CASE the open CASE, whose second "case" must not open another. Any
  // other word closes one level and is then read for itself, so END END closes two.
  void word(std::string_view lowered) {
    ++words_;
    if (after_end_) {
      after_end_ = false;
      // END IF, END LOOP and the like close nothing that was counted.
      if (is_one_of(lowered, {"if", "loop", "while", "repeat"})) return;
      --depth_;
      if (lowered == "case") return;
    }
    if (words_ == 1) {
      creates_ = lowered == "create";
      return;
    }
    // Words may stand between CREATE and TRIGGER. Until both are seen no depth is counted, so a
    // semicolon in a procedure's body cuts unless the script has set another delimiter.
    if (creates_ && !trigger_ && lowered == "trigger") {
      trigger_ = true;
      return;
    }
    if (!trigger_) return;
    if (lowered == "begin" || lowered == "case") {
      ++depth_;
    } else if (lowered == "end" && depth_ > 0) {
      after_end_ = true;
    }
  }
  // Asked at each ";": true while a body is open.
  bool inside() {
    // A semicolon right after END settles it as a plain END. For "BEGIN ... CASE ... END; END;"
    // the depth goes from 2 to 1 at the first semicolon, which is held back, and to 0 at the
    // second, which cuts.
    if (after_end_) {
      after_end_ = false;
      --depth_;
    }
    return depth_ > 0;
  }

 private:
  std::size_t words_ = 0;
  bool creates_ = false;
  bool trigger_ = false;
  bool after_end_ = false;
  // Open BEGIN and CASE blocks. It does not fall below 0, since an END is noted only while a block
  // is open and is taken off once.
  int depth_ = 0;
};

// "DELIMITER x" at the start of a line that begins a statement: the new
// delimiter and the end of its line, or nothing.
std::optional<std::pair<std::string, std::size_t>> delimiter_line(std::string_view text, std::size_t position) {
  constexpr std::string_view kWord = "delimiter";
  if (!starts_with_ignoring_ascii_case(text.substr(position), kWord)) return std::nullopt;
  const std::size_t after = position + kWord.size();
  if (after >= text.size() || (text[after] != ' ' && text[after] != '\t')) return std::nullopt;
  const std::size_t end = line_end(text, after);
  const std::string_view token = first_word(text.substr(after, end - after));
  // An empty delimiter would match at every position and move the walk on by nothing.
  if (token.empty()) return std::nullopt;
  return std::pair{std::string(token), end};
}

// Blanks and tabs before the position are allowed, so an indented DELIMITER line counts.
bool at_line_start(std::string_view text, std::size_t position) {
  while (position > 0) {
    const char before = text[position - 1];
    if (before == '\n') return true;
    if (before != ' ' && before != '\t' && before != '\r') return false;
    --position;
  }
  return true;
}

std::vector<std::string> split_on_delimiters(std::string_view text, Engine engine) {
  const Mask mask = code_mask(text, engine);
  const bool delimiter_lines = engine == Engine::mysql;
  std::vector<std::string> statements;
  std::string delimiter = ";";
  std::size_t start = 0;
  TriggerBody body;
  // A delimiter such as "$$" may follow a word directly.
  const auto delimiter_at = [&](std::size_t at) { return text.compare(at, delimiter.size(), delimiter) == 0; };
  std::size_t position = 0;
  while (position < text.size()) {
    if (!mask[position]) {
      ++position;
      continue;
    }
    // Has to run before the word branch, which would take DELIMITER as the statement's first word.
    // Comments standing before such a line are dropped with it, because start moves past both.
    if (delimiter_lines && !has_code(text, mask, start, position) && at_line_start(text, position)) {
      if (auto line = delimiter_line(text, position)) {
        delimiter = std::move(line->first);
        position = line->second;
        start = position;
        body = TriggerBody();
        continue;
      }
    }
    // The comparison comes first because a full match proves the delimiter fits in the text, which
    // keeps the mask range in bounds. TriggerBody is asked only for ";", so a delimiter such as $$
    // cuts whatever the depth.
    if (text.compare(position, delimiter.size(), delimiter) == 0 &&
        std::all_of(mask.begin() + static_cast<std::ptrdiff_t>(position),
                    mask.begin() + static_cast<std::ptrdiff_t>(position + delimiter.size()),
                    [](std::uint8_t code) { return code != 0; }) &&
        (delimiter != ";" || !body.inside())) {
      keep_piece(text, mask, start, position, statements);
      position += delimiter.size();
      start = position;
      body = TriggerBody();
      continue;
    }
    if (is_ascii_letter(text[position]) || text[position] == '_') {
      std::size_t end = position;
      while (end < text.size() && mask[end] && is_word_byte(text[end]) && !delimiter_at(end)) ++end;
      const std::string lowered = ascii_lowered(text.substr(position, end - position));
      body.word(lowered);
      position = end;
      continue;
    }
    // A number is skipped as one run, so the e5 of 1e5 is not handed to TriggerBody as a word.
    if (is_ascii_digit(text[position])) {
      while (position < text.size() && mask[position] && is_word_byte(text[position]) && !delimiter_at(position))
        ++position;
      continue;
    }
    ++position;
  }
  // The last piece needs no delimiter; a trigger body that is still open also ends up here whole.
  keep_piece(text, mask, start, text.size(), statements);
  return statements;
}

}  // namespace

std::vector<std::string> split_sql_statements(std::string_view text, Engine engine) {
  if (engine == Engine::mssql) return split_batches(text);
  return split_on_delimiters(text, engine);
}

std::vector<std::string> split_sql_statements(std::string_view text, SqlEngine engine) {
  return split_sql_statements(text, dialect_for(engine).engine);
}

bool at_most_one_statement(std::string_view text, Engine engine) {
  // MySQL's DELIMITER lines and SQL Server's GO lines cut without one.
  const bool cuts_only_at_semicolons = engine != Engine::mysql && engine != Engine::mssql;
  if (cuts_only_at_semicolons && text.find(';') == std::string_view::npos) return true;
  return split_sql_statements(text, engine).size() < 2;
}

bool cannot_run_in_transaction(std::string_view statement, SqlEngine engine) {
  const std::string lowered = ascii_lowered(statement);
  // These are views into lowered, which has to outlive them.
  const std::vector<std::string_view> words = white_space_words(lowered);
  const std::string_view first = words.empty() ? std::string_view() : words[0];
  const std::string first_two = words.size() < 2 ? std::string() : std::string(first) + " " + std::string(words[1]);
  // Searches the whole text, comments and strings included, so on SQL Server a statement that
  // merely mentions "alter database" counts as one. The blanks around "concurrently" keep a name
  // like concurrently_named from matching.
  const auto contains = [&lowered](std::string_view part) { return lowered.find(part) != std::string::npos; };
  switch (engine) {
    case SqlEngine::postgres:
      return is_one_of(first_two, {"drop database", "drop tablespace", "create database", "create tablespace",
                                   "alter system", "reindex database", "reindex system", "create subscription"}) ||
             first == "vacuum" || contains(" concurrently ");
    case SqlEngine::sqlite: return first == "vacuum";
    case SqlEngine::mssql:
      return contains("create database") || contains("alter database") || contains("drop database") ||
             contains("backup ") || contains("restore ");
    case SqlEngine::mysql: return false;
  }
  return false;
}

// For display, not for running: line breaks inside literals are lost too, and a "--" comment would
// swallow the words joined after it.
std::string statement_preview(std::string_view statement) {
  std::string joined;
  for (std::string_view word : white_space_words(statement)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  constexpr std::size_t kPreviewChars = 200;
  if (count_chars(joined) <= kPreviewChars) return joined;
  return std::string(first_chars(joined, kPreviewChars)) + "\u2026";
}

}  // namespace pelmar
