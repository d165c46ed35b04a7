/*
 * Walks SQL text from left to right and separates its code from strings, quoted names and comments
 * by the rules of the chosen dialect. One lexer template does the walking and reports to a sink,
 * which builds the normalized text, fills a byte mask, or does both in a single pass. Engines map
 * to lists of modes, and the mask functions repeat the walk once per mode. The splitter and the
 * word functions work on the result and return views, so the string they were given must outlive
 * what they return.
 */
#include "sql_text/statement_scan.hpp"

#include <algorithm>
#include <array>

#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The initializers are backslash_escapes, ansi_quotes and dialect, in that order. Masks are
// returned in the order of these arrays, so moving an entry changes what an index means to
// callers; index 2 here is escapes together with ANSI quotes.
constexpr std::array<LexMode, 4> kMysqlModes = {
    LexMode{true, false, LexDialect::mysql}, LexMode{false, false, LexDialect::mysql},
    LexMode{true, true, LexDialect::mysql}, LexMode{false, true, LexDialect::mysql}};
constexpr std::array<LexMode, 2> kPostgresModes = {LexMode{false, false, LexDialect::postgres},
                                                   LexMode{true, false, LexDialect::postgres}};
constexpr std::array<LexMode, 1> kSqliteModes = {LexMode{false, false, LexDialect::sqlite}};
constexpr std::array<LexMode, 1> kMssqlModes = {LexMode{false, false, LexDialect::mssql}};

// The cast matters where char is signed: 0xC3 would then be -61 and never compare as 0x80 or
// above.
bool is_high(char byte) { return static_cast<unsigned char>(byte) >= 0x80; }

// Letters, digits, "_", "$" and bytes of 0x80 or above: what may precede a
// PostgreSQL dollar sign or string prefix inside one identifier.
bool continues_identifier(char byte) { return is_ascii_word_byte(byte) || byte == '$' || is_high(byte); }

// A digit cannot start a tag, which keeps a parameter such as "$1" as code.
bool starts_tag_name(char byte) { return is_ascii_letter(byte) || byte == '_' || is_high(byte); }
// Unlike continues_identifier this leaves out "$", because that byte closes the tag.
bool continues_tag_name(char byte) { return is_ascii_word_byte(byte) || is_high(byte); }

}  // namespace

// Starts after the opening byte without checking what it is, so the caller must pass the position
// of a real opener. For 'a''b' followed by a space, the quotes at 2 and 3 are skipped as a pair
// and the one at 5 closes, giving 6. A construct closed by the last byte returns the text's size,
// which differs from the empty result for an unclosed one.
std::optional<std::size_t> quoted_construct_end(std::string_view text, std::size_t open, char close, bool escapes) {
  std::size_t cursor = open + 1;
  while (cursor < text.size()) {
    const char byte = text[cursor];
    if (escapes && byte == '\\') {
      // When the backslash is the last byte this steps past the end; the loop then stops and the
      // construct counts as unclosed.
      cursor += 2;
    } else if (byte == close) {
      if (cursor + 1 < text.size() && text[cursor + 1] == close) {
        cursor += 2;
      } else {
        return cursor + 1;
      }
    } else {
      ++cursor;
    }
  }
  return std::nullopt;
}

// A letter right before the quote that starts a word decides: E escapes,
// X and B never do, any other letter and no letter follow the mode.
bool postgres_quote_escapes(std::string_view text, std::size_t quote, bool mode_escapes) {
  if (quote == 0) return mode_escapes;
  const char prefix = text[quote - 1];
  if (!is_ascii_letter(prefix)) return mode_escapes;
  // In "xe'" the e is the tail of the identifier xe and no prefix, so the mode decides. The length
  // test keeps the second look back inside the text.
  if (quote >= 2 && continues_identifier(text[quote - 2])) return mode_escapes;
  switch (ascii_lower(prefix)) {
    case 'e': return true;
    case 'x':
    case 'b': return false;
    default: return mode_escapes;
  }
}

namespace {

// The walk over a text. Each construct ends where the next scan resumes; a
// construct never closed runs to the end of the text.
template <class Sink>
class Lexer {
 public:
  // Keeps a view of the text and a reference to the sink, so both must outlive the run. The sink
  // gets code(position) for each code byte in rising order and gap() where a construct is replaced
  // by a space.
  Lexer(std::string_view text, LexMode mode, Sink& sink) : text_(text), mode_(mode), sink_(sink) {}

  // Ends because each step returns a position beyond the one it was given. The comment counter and
  // the flag are not reset, so a Lexer serves one run; the callers below build a new one each
  // time.
  bool run() {
    std::size_t position = 0;
    while (position < text_.size()) position = step(position);
    return has_conditional_comment_;
  }

 private:
  // A '\0' may be past the end or a real zero byte in the text; has() tells the two apart.
  char at(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }
  bool has(std::size_t position) const { return position < text_.size(); }

  std::size_t step(std::size_t position) {
    const char byte = text_[position];
    const char next = at(position + 1);
    const bool has_next = has(position + 1);
    switch (mode_.dialect) {
      case LexDialect::mysql: return step_mysql(position, byte, next, has_next);
      case LexDialect::mssql: return step_mssql(position, byte, next, has_next);
      case LexDialect::postgres: return step_postgres(position, byte, next, has_next);
      case LexDialect::sqlite: return step_sqlite(position, byte, next, has_next);
    }
    return code(position);
  }

  std::size_t step_mysql(std::size_t position, char byte, char next, bool has_next) {
    // With ANSI quotes the double quote delimits a name, so a backslash inside is an ordinary byte
    // even when the mode escapes strings.
    if (byte == '"') return quoted(position, '"', mode_.backslash_escapes && !mode_.ansi_quotes);
    if (byte == '\'') return quoted(position, '\'', mode_.backslash_escapes);
    if (byte == '`') return quoted(position, '`', false);
    if (byte == '#') return line_comment(position);
    if (byte == '-' && has_next && next == '-') {
      // "--" starts a comment only before white space, a control byte or the end.
      const std::size_t after = position + 2;
      if (!has(after)) return line_comment(position);
      // Compared as unsigned, since a signed byte of 0x80 or above would be negative and pass for
      // white space.
      const auto following = static_cast<unsigned char>(text_[after]);
      if (following < 0x21 || following == 0x7F) return line_comment(position);
      // Emits the first dash alone, and the next step looks at the second one afresh. "1--1" thus
      // stays code, while in "--- x" the comment starts at the second dash.
      return code(position);
    }
    if (byte == '/' && has_next && next == '*') return mysql_comment(position);
    if (byte == '*' && has_next && next == '/' && open_executable_comments_ > 0) {
      --open_executable_comments_;
      sink_.gap();
      return position + 2;
    }
    return code(position);
  }

  std::size_t step_mssql(std::size_t position, char byte, char next, bool has_next) {
    if (byte == '"') return quoted(position, '"', false);
    if (byte == '\'') return quoted(position, '\'', false);
    // A doubled "]]" stays inside the name, unlike in SQLite's brackets.
    if (byte == '[') return quoted(position, ']', false);
    if (byte == '-' && has_next && next == '-') return line_comment(position);
    if (byte == '/' && has_next && next == '*') return block_comment(position, true);
    return code(position);
  }

  std::size_t step_postgres(std::size_t position, char byte, char next, bool has_next) {
    if (byte == '"') return quoted(position, '"', false);
    if (byte == '\'') return quoted(position, '\'', postgres_string_escapes(position));
    if (byte == '-' && has_next && next == '-') return line_comment(position);
    if (byte == '/' && has_next && next == '*') return block_comment(position, true);
    // Backquotes and "#" have no case in this dialect and pass through as code.
    if (byte == '$') return dollar(position);
    return code(position);
  }

  std::size_t step_sqlite(std::size_t position, char byte, char next, bool has_next) {
    if (byte == '"') return quoted(position, '"', false);
    if (byte == '\'') return quoted(position, '\'', false);
    if (byte == '`') return quoted(position, '`', false);
    if (byte == '[') return bracket_to_first_close(position);
    if (byte == '-' && has_next && next == '-') return line_comment(position);
    if (byte == '/' && has_next && next == '*') return block_comment(position, false);
    return code(position);
  }

  std::size_t code(std::size_t position) {
    sink_.code(position);
    return position + 1;
  }

  // The gap keeps neighbours apart: "a'b'c" becomes "a c" and not the single word "ac". The same
  // space is left when the construct is unclosed and swallows the rest.
  std::size_t quoted(std::size_t position, char close, bool escapes) {
    sink_.gap();
    return quoted_construct_end(text_, position, close, escapes).value_or(text_.size());
  }

  // The first "]" ends the name and doubling has no meaning: in "[a]]b]c" the name ends after byte
  // 2 and "]b]c" is code.
  std::size_t bracket_to_first_close(std::size_t position) {
    const std::size_t close = text_.find(']', position + 1);
    sink_.gap();
    return close == std::string_view::npos ? text_.size() : close + 1;
  }

  // Dropped without a space; the line feed itself is code.
  std::size_t line_comment(std::size_t position) {
    // Only a line feed ends the comment; a carriage return by itself is swallowed. Leaving the
    // line feed as code keeps the words around the comment apart, so "a -- x", line feed, "b"
    // still reads as two words.
    const std::size_t line_feed = text_.find('\n', position);
    return line_feed == std::string_view::npos ? text_.size() : line_feed;
  }

  std::size_t block_comment(std::size_t position, bool nested) {
    std::size_t depth = 1;
    std::size_t cursor = position + 2;
    while (cursor < text_.size()) {
      if (nested && text_[cursor] == '/' && at(cursor + 1) == '*' && has(cursor + 1)) {
        ++depth;
        cursor += 2;
      } else if (text_[cursor] == '*' && at(cursor + 1) == '/' && has(cursor + 1)) {
        cursor += 2;
        if (--depth == 0) break;
      } else {
        ++cursor;
      }
    }
    sink_.gap();
    return std::min(cursor, text_.size());
  }

  // "/*!" and "/*M!" open an executable comment whose body is code; any
  // other "/*" is a plain comment that the first "*/" ends.
  std::size_t mysql_comment(std::size_t position) {
    std::size_t marker_end = 0;
    bool conditional = false;
    if (at(position + 2) == '!' && has(position + 2)) {
      marker_end = position + 3;
    } else if ((at(position + 2) == 'M' || at(position + 2) == 'm') && at(position + 3) == '!' && has(position + 3)) {
      marker_end = position + 4;
      conditional = true;
    } else {
      return block_comment(position, false);
    }
    std::size_t digits_end = marker_end;
    while (digits_end < text_.size() && is_ascii_digit(text_[digits_end])) ++digits_end;
    if (digits_end > marker_end) conditional = true;
    if (conditional) has_conditional_comment_ = true;
    ++open_executable_comments_;
    sink_.gap();
    return digits_end;
  }

  bool postgres_string_escapes(std::size_t quote) const {
    return postgres_quote_escapes(text_, quote, mode_.backslash_escapes);
  }

  // Returns one byte of code unless a complete opening tag stands here, so "$1", "$ab" and a lone
  // "$" stay in the text. The body is skipped without looking at quotes or comments inside it.
  std::size_t dollar(std::size_t position) {
    // In "a$$b$$" the dollars continue the identifier and open no string.
    if (position > 0 && continues_identifier(text_[position - 1])) return code(position);
    if (!has(position + 1)) return code(position);
    std::size_t tag_end = 0;  // just after the closing "$" of the tag
    if (text_[position + 1] == '$') {
      tag_end = position + 2;
    } else {
      if (!starts_tag_name(text_[position + 1])) return code(position);
      std::size_t cursor = position + 2;
      while (cursor < text_.size() && continues_tag_name(text_[cursor])) ++cursor;
      if (cursor >= text_.size() || text_[cursor] != '$') return code(position);
      tag_end = cursor + 1;
    }
    // The tag includes both dollars and is matched byte for byte, so case counts. In
    // "$x$a$y$b$x$c" the tag "$x$" is found again at 8, "$y$" is passed over, and the walk resumes
    // at 11.
    const std::string_view tag = text_.substr(position, tag_end - position);
    const std::size_t close = text_.find(tag, tag_end);
    sink_.gap();
    return close == std::string_view::npos ? text_.size() : close + tag.size();
  }

  std::string_view text_;
  LexMode mode_;
  Sink& sink_;
  // A count and not a flag, since another executable comment may open inside the body of the
  // first.
  std::size_t open_executable_comments_ = 0;
  bool has_conditional_comment_ = false;
};

class NormalizingSink {
 public:
  NormalizingSink(std::string_view text, std::string& out) : text_(text), out_(out) {}
  void code(std::size_t position) {
    const auto byte = static_cast<unsigned char>(text_[position]);
    if (byte < 0x80) {
      out_.push_back(ascii_lower(static_cast<char>(byte)));
    } else {
      // Spreads the eight bits over two bytes: 0xD0 gives 0xC3 (0xC0 | 3) and 0x90 (0x80 | 0x10).
      // Each high byte is encoded by itself, so a two-byte character becomes four bytes. Offsets
      // in the normalized text are therefore not offsets in the source.
      out_.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out_.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  void gap() { out_.push_back(' '); }

 private:
  std::string_view text_;
  std::string& out_;
};

// Writes ones and never clears, so what the mask held before remains at every byte that is not
// code. Positions are not checked against the mask's length.
class MaskingSink {
 public:
  explicit MaskingSink(std::span<std::uint8_t> mask) : mask_(mask) {}
  void code(std::size_t position) { mask_[position] = 1; }
  void gap() {}

 private:
  std::span<std::uint8_t> mask_;
};

class NormalizingMaskingSink {
 public:
  NormalizingMaskingSink(NormalizingSink& normalizing, MaskingSink& masking)
      : normalizing_(normalizing), masking_(masking) {}
  void code(std::size_t position) {
    normalizing_.code(position);
    masking_.code(position);
  }
  // The mask needs nothing for a gap; if MaskingSink::gap ever does work, it must be forwarded
  // here.
  void gap() { normalizing_.gap(); }

 private:
  NormalizingSink& normalizing_;
  MaskingSink& masking_;
};

// Vertical tab is not in the list, so it would be reported as a visible byte.
bool is_statement_space(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

void append_trimmed(std::vector<std::string_view>& pieces, std::string_view piece) {
  // Unicode trimming is needed because the lexical pass turns the single bytes 0x85 and 0xA0 into
  // the UTF-8 forms of white space characters. Trimming before the test also drops pieces that are
  // nothing but space.
  piece = trim_unicode_white_space(piece);
  if (!piece.empty()) pieces.push_back(piece);
}

}  // namespace

LexDialect lex_dialect_of(Engine engine) {
  switch (engine) {
    case Engine::mysql: return LexDialect::mysql;
    case Engine::postgres: return LexDialect::postgres;
    case Engine::mssql: return LexDialect::mssql;
    case Engine::sqlite:
    case Engine::redis: break;
  }
  return LexDialect::sqlite;
}

// The spans point at constants with static storage and never expire. The dialect inside the modes
// has to agree with lex_dialect_of, which repeats the same mapping, Redis included.
std::span<const LexMode> lex_modes(Engine engine) {
  switch (engine) {
    case Engine::mysql: return kMysqlModes;
    case Engine::postgres: return kPostgresModes;
    case Engine::mssql: return kMssqlModes;
    case Engine::sqlite:
    case Engine::redis: break;
  }
  return kSqliteModes;
}

ScannedSql scan_sql(std::string_view text, LexMode mode) {
  ScannedSql scanned;
  // A first estimate only: bytes of 0x80 or above take two, and the string then grows past it.
  scanned.normalized.reserve(text.size());
  NormalizingSink sink(text, scanned.normalized);
  scanned.has_conditional_comment = Lexer(text, mode, sink).run();
  return scanned;
}

bool mark_code(std::string_view text, LexMode mode, std::span<std::uint8_t> mask) {
  MaskingSink sink(mask);
  return Lexer(text, mode, sink).run();
}

// Text and mask come from the same lexing decisions, so they cannot disagree about what is code.
ScannedSql scan_sql(std::string_view text, LexMode mode, std::span<std::uint8_t> mask) {
  ScannedSql scanned;
  scanned.normalized.reserve(text.size());
  NormalizingSink normalizing(text, scanned.normalized);
  MaskingSink masking(mask);
  NormalizingMaskingSink sink(normalizing, masking);
  scanned.has_conditional_comment = Lexer(text, mode, sink).run();
  return scanned;
}

std::vector<CodeMask> mask_text_per_dialect(std::span<const LexMode> modes, std::string_view text) {
  std::vector<CodeMask> masks;
  masks.reserve(modes.size());
  for (const LexMode& mode : modes) {
    // Starts from zeroes for each mode; reusing one mask would mix the code bytes of several
    // readings.
    CodeMask& mask = masks.emplace_back(text.size(), 0);
    mark_code(text, mode, mask);
  }
  return masks;
}

std::vector<CodeMask> code_masks(std::string_view text, Engine engine) {
  return mask_text_per_dialect(lex_modes(engine), text);
}

// "a (1; 2); b" gives "a (1; 2)" and "b", then "a (1", "2)" and "b" from the second pass. Pieces
// can thus repeat or overlap, and the number of pieces is not a statement count once a nested
// semicolon was seen.
std::vector<std::string_view> split_statements(std::string_view normalized) {
  std::vector<std::string_view> pieces;
  std::size_t depth = 0;
  std::size_t piece_start = 0;
  bool nested_semicolon = false;
  for (std::size_t index = 0; index < normalized.size(); ++index) {
    const char byte = normalized[index];
    if (byte == '(') {
      ++depth;
    } else if (byte == ')') {
      // A stray ")" is ignored. Letting the unsigned depth wrap would make it huge, and no later
      // semicolon would cut.
      if (depth > 0) --depth;
    } else if (byte == ';') {
      if (depth == 0) {
        append_trimmed(pieces, normalized.substr(piece_start, index - piece_start));
        piece_start = index + 1;
      } else {
        nested_semicolon = true;
      }
    }
  }
  append_trimmed(pieces, normalized.substr(piece_start));
  // An unclosed "(" keeps the depth above zero to the end and hides each later semicolon from the
  // first pass; cutting again without regard to depth brings those statements out.
  if (nested_semicolon) {
    std::size_t start = 0;
    // Runs one index past the last byte so that the end of the text cuts the final piece too.
    for (std::size_t index = 0; index <= normalized.size(); ++index) {
      if (index == normalized.size() || normalized[index] == ';') {
        append_trimmed(pieces, normalized.substr(start, index - start));
        start = index + 1;
      }
    }
  }
  return pieces;
}

std::vector<StatementWord> statement_words(std::string_view statement) {
  // A word takes at least one byte, so the statement's length is a limit that cannot cut the list
  // short.
  return first_statement_words(statement, statement.size());
}

std::vector<StatementWord> first_statement_words(std::string_view statement, std::size_t count) {
  std::vector<StatementWord> words;
  std::size_t index = 0;
  while (index < statement.size() && words.size() < count) {
    if (!is_ascii_word_byte(statement[index])) {
      ++index;
      continue;
    }
    const std::size_t start = index;
    while (index < statement.size() && is_ascii_word_byte(statement[index])) ++index;
    // Looks ahead with a separate cursor. The main index stays right after the word, so the
    // visible byte can still begin the next word.
    std::size_t after = index;
    while (after < statement.size() && is_statement_space(statement[after])) ++after;
    StatementWord word{statement.substr(start, index - start), start, std::nullopt};
    if (after < statement.size()) word.next_visible = statement[after];
    words.push_back(word);
  }
  return words;
}

// The empty view matches no keyword, so callers can compare a fixed position without testing the
// length first.
std::string_view word_at(const std::vector<StatementWord>& words, std::size_t index) {
  return index < words.size() ? words[index].text : std::string_view();
}

// The comparison is exact, so lists in lower case fit words taken from normalized text. No words
// at all gives false.
bool any_word_is(const std::vector<StatementWord>& words, std::initializer_list<std::string_view> list) {
  return std::ranges::any_of(words, [&](const StatementWord& word) { return is_one_of(word.text, list); });
}

}  // namespace pelmar
