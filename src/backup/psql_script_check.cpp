/*
 * Checks a SQL script before psql restores it, and refuses the first construct that could make
 * psql run a client command, touch a file or read quotes differently. Both entry points feed a
 * LineSplitter, which hands whole lines to its ScriptReader. The reader follows quotes, comments
 * and dollar texts across lines, gathers the first tokens of each statement and judges them at the
 * closing semicolon. Client commands are judged as soon as they are met. A returned error means
 * refusal and ends the check, while an empty optional means the text passed so far.
 */
#include "backup/psql_script_check.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 16;
// Enough tokens of a statement to tell a COPY or a SET apart.
constexpr std::size_t kKeptTokens = 8;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, so a name with multi-byte characters stays one word.
bool ident_start(unsigned char c) { return is_ascii_letter(static_cast<char>(c)) || c == '_' || c >= 0x80; }
bool ident_cont(unsigned char c) { return ident_start(c) || is_digit(c) || c == '$'; }
bool dollar_tag_char(unsigned char c) { return ident_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n'; }

// Encodings in which no byte of a character other than ASCII reads as a
// quote or a backslash, so that psql reads the text as this check does.
bool safe_client_encoding(std::string_view name) {
  // Case and punctuation are dropped before comparing, so UTF-8 becomes utf8 and ISO_8859_5
  // becomes iso88595, which passes as the family iso8859 followed by 5. A family name without
  // digits doesn't pass.
  std::string plain;
  for (const char c : name) {
    if (is_ascii_letter(c) || is_digit(static_cast<unsigned char>(c))) plain += ascii_lowered(std::string_view(&c, 1));
  }
  static constexpr std::array<std::string_view, 13> kSafe = {"utf8",  "unicode",    "sqlascii",    "default", "koi8r",
                                                             "koi8u", "koi8",       "eucjp",       "euccn",   "euckr",
                                                             "euctw", "eucjis2004", "muleinternal"};
  for (const std::string_view safe : kSafe) {
    if (plain == safe) return true;
  }
  for (const std::string_view family : {"latin", "iso8859", "win"}) {
    if (plain.size() > family.size() && plain.starts_with(family) &&
        plain.find_first_not_of("0123456789", family.size()) == std::string::npos)
      return true;
  }
  return false;
}

// What the reader is inside of. The mode outlives a line, since all but sql can span several.
enum class Mode : std::uint8_t { sql, block_comment, standard_text, escape_text, dollar_text, quoted_name };
enum class TokenKind : std::uint8_t { word, text, other };

// A quoted name and a dollar text become an other token without text, so neither can be taken for
// a keyword.
struct Token {
  TokenKind kind = TokenKind::other;
  std::string text;  // a word lowered, a text's content, an operator
};

// One script read as psql reads it, a line at a time.
class ScriptReader {
 public:
  std::optional<AppError> line(std::string_view text) {
    // Counted before anything else, so a refusal names the line being read, COPY rows included.
    ++number_;
    if (in_copy_data_) {
      // psql ends the rows at a line of "\." alone, whatever quoting they use.
      if (text == "\\." || text == "\\.\r") in_copy_data_ = --copy_blocks_ > 0;
      return std::nullopt;
    }
    if (text.find('\0') != std::string_view::npos) {
      return refusal(
          "holds a NUL byte, which psql drops together with what follows it, so it would run a "
          "text other than the one checked: remove the byte and restore again.");
    }
    if (auto refused = sql_line(text)) return refused;
    // Rows start on the line after the COPY, so the switch waits until the whole line is read. Two
    // COPY statements on one line make copy_blocks_ 2: the first end mark lowers it to 1 and the
    // rows go on, the second lowers it to 0 and SQL resumes.
    in_copy_data_ = copy_blocks_ > 0;
    return std::nullopt;
  }

  // Refusal of a line too long to be read outside COPY data.
  std::optional<AppError> overlong_line() {
    ++number_;
    // A row of any length may pass, since the line that ends the rows is far shorter than the
    // limit.
    if (in_copy_data_) return std::nullopt;
    return refusal("is longer than " + std::to_string(kPsqlCheckedLineBytes >> 20) +
                   " MiB outside COPY data, more than the restore's check reads: split it and restore again.");
  }
  bool in_copy_data() const { return in_copy_data_; }

 private:
  AppError refusal(const std::string& sentence) const {
    return AppError::query("Line " + std::to_string(number_) + " of the restore file " + sentence);
  }

  std::optional<AppError> sql_line(std::string_view text) {
    std::size_t at = 0;
    // Each handler takes the line from the offset it is given and returns where the next one goes
    // on, which may be the line's end. An empty line skips the loop but still adds its line feed
    // to an open text.
    while (at < text.size()) {
      switch (mode_) {
        case Mode::block_comment: at = in_block_comment(text, at); break;
        case Mode::standard_text:
        case Mode::escape_text:
        case Mode::quoted_name: {
          auto next = in_quotes(text, at);
          if (!next) return std::move(next).error();
          at = *next;
          break;
        }
        case Mode::dollar_text: at = in_dollar_text(text, at); break;
        case Mode::sql: {
          auto next = in_sql(text, at);
          if (!next) return std::move(next).error();
          at = *next;
          break;
        }
      }
    }
    // A text or quoted name goes on across the line feed.
    if (mode_ == Mode::standard_text || mode_ == Mode::escape_text || mode_ == Mode::quoted_name) {
      add_to_quoted('\n');
    }
    return std::nullopt;
  }

  std::size_t in_block_comment(std::string_view text, std::size_t at) {
    for (; at < text.size(); ++at) {
      if (text.substr(at, 2) == "/*") {
        ++comment_depth_;
        ++at;
      } else if (text.substr(at, 2) == "*/") {
        ++at;
        if (--comment_depth_ == 0) {
          mode_ = Mode::sql;
          return at + 1;
        }
      }
    }
    return at;
  }

  Result<std::size_t> in_quotes(std::string_view text, std::size_t at) {
    const char closing = mode_ == Mode::quoted_name ? '"' : '\'';
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '\\' && mode_ == Mode::escape_text) {
        // The byte after the backslash is taken unseen, so the quote in E'\'' doesn't close the
        // text.
        if (at + 1 < text.size()) add_to_quoted(text[++at]);
        continue;
      }
      if (c == '\\' && mode_ == Mode::standard_text && backslash_matters_) {
        // In 'a\' the last quote closes the text if the setting is on, but is part of it if the
        // setting is off. All that follows would then be read differently, so the check doesn't
        // guess.
        if (!strings_standard_) {
          return fail(
              refusal("has a backslash inside a quoted text before the script sets "
                      "standard_conforming_strings = on, so how psql reads the quote after it depends on "
                      "the server's setting: add SET standard_conforming_strings = on; at the start (as "
                      "pg_dump writes it) and restore again."));
        }
      }
      // A doubled quote stands for one quote inside the text; a single one ends it.
      if (c == closing) {
        if (at + 1 < text.size() && text[at + 1] == closing) {
          add_to_quoted(c);
          ++at;
          continue;
        }
        end_quoted();
        return at + 1;
      }
      add_to_quoted(c);
    }
    return at;
  }

  std::size_t in_dollar_text(std::string_view text, std::size_t at) {
    // The tag holds both its dollar signs, so a text opened by $fn$ runs past any $$ inside it.
    // Its content is skipped: quotes, semicolons and backslashes there have no effect on the
    // state.
    const std::size_t end = text.find(dollar_tag_, at);
    if (end == std::string_view::npos) return text.size();
    mode_ = Mode::sql;
    other_token();
    return end + dollar_tag_.size();
  }

  // Reads one token or blank at the offset and returns the offset after it. The order of the tests
  // matters: comments come before single-character operators, and the quote prefixes before plain
  // words, or E'…' would be read as the word e and a plain text.
  Result<std::size_t> in_sql(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::string_view rest = text.substr(at);
    if (is_space(static_cast<char>(c))) return at + 1;
    if (rest.starts_with("--")) return text.size();
    if (rest.starts_with("/*")) {
      mode_ = Mode::block_comment;
      comment_depth_ = 1;
      return at + 2;
    }
    if (c == '\\') {
      // A command takes the rest of its line, so nothing after it is read as SQL.
      if (auto refused = client_command(text, at)) return fail(std::move(*refused));
      return text.size();
    }
    if (c == '\'') return start_quoted(Mode::standard_text, true, at + 1);
    if (c == '"') return start_quoted(Mode::quoted_name, false, at + 1);
    if ((c == 'e' || c == 'E') && rest.size() > 1 && rest[1] == '\'')
      return start_quoted(Mode::escape_text, false, at + 2);
    // N'…' reads as a plain text; B'…', X'…' and U&'…' take no backslash escapes.
    if ((c == 'n' || c == 'N') && rest.size() > 1 && rest[1] == '\'')
      return start_quoted(Mode::standard_text, true, at + 2);
    if ((c == 'b' || c == 'B' || c == 'x' || c == 'X') && rest.size() > 1 && rest[1] == '\'')
      return start_quoted(Mode::standard_text, false, at + 2);
    if ((c == 'u' || c == 'U') && rest.size() > 2 && rest[1] == '&' && (rest[2] == '\'' || rest[2] == '"'))
      return start_quoted(rest[2] == '"' ? Mode::quoted_name : Mode::standard_text, false, at + 3);
    if (c == '$') return dollar(text, at);
    // The whole word is taken at once, so the e that ends type in type'a' isn't seen as a quote
    // prefix.
    if (ident_start(c)) {
      std::size_t end = at + 1;
      while (end < text.size() && ident_cont(static_cast<unsigned char>(text[end]))) ++end;
      word(text.substr(at, end - at));
      return end;
    }
    if (is_digit(c) || (c == '.' && rest.size() > 1 && is_digit(static_cast<unsigned char>(rest[1])))) {
      return number(text, at);
    }
    if (c == ':') {
      // A cast is taken as one token. Otherwise the second colon of x::INT would be met with a
      // capital after it and be refused as a variable.
      if (rest.starts_with("::")) {
        other_token("::");
        return at + 2;
      }
      // psql puts a variable's value into the text, and reads that too.
      if (rest.size() > 1 &&
          (rest[1] == '\'' || rest[1] == '"' || rest[1] == '{' || (rest[1] >= 'A' && rest[1] <= 'Z')))
        return fail(refusal("uses a psql variable (" + std::string(rest.substr(0, 2)) +
                            "…), whose value psql would put into the text: remove it and restore again."));
    }
    if (c == '(') {
      ++paren_depth_;
    } else if (c == ')') {
      // A stray closing parenthesis leaves the depth at 0, so that later semicolons still end
      // their statements.
      if (paren_depth_ > 0) --paren_depth_;
    } else if (c == ';') {
      // A semicolon inside parentheses or a routine's body is kept as an ordinary token. The one
      // that ends the statement isn't kept, which set_value_of relies on when it counts tokens.
      if (paren_depth_ == 0 && begin_depth_ == 0) {
        if (auto refused = end_statement()) return fail(std::move(*refused));
        return at + 1;
      }
    }
    other_token(std::string(1, static_cast<char>(c)));
    return at + 1;
  }

  // The flag tells in_quotes whether a backslash's meaning hangs on standard_conforming_strings.
  // It is false for forms where the answer doesn't depend on that setting.
  std::size_t start_quoted(Mode mode, bool backslash_matters, std::size_t at) {
    mode_ = mode;
    backslash_matters_ = backslash_matters;
    quoted_.clear();
    return at;
  }
  void add_to_quoted(char c) {
    // The cap keeps a long text from growing in memory; the setting names looked for are well
    // below 64 bytes.
    if (quoted_.size() < 64) quoted_ += c;
  }
  void end_quoted() {
    const bool name = mode_ == Mode::quoted_name;
    mode_ = Mode::sql;
    // Quoted names are searched too: SET "client_encoding" TO utf8 raises the mention flag, but
    // its name isn't a word token, so set_value_of finds no value and the statement is refused.
    note_mentions(quoted_);
    if (name) {
      other_token();
    } else {
      keep(Token{TokenKind::text, quoted_});
    }
  }

  // Tells apart a parameter such as $1, the opening of a dollar text such as $$ or $fn$, and a
  // dollar sign that is neither. Digits are tried first because a tag can't start with one.
  Result<std::size_t> dollar(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    if (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) {
      while (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) ++end;
      other_token();
      return end;
    }
    if (end < text.size() && ident_start(static_cast<unsigned char>(text[end]))) {
      while (end < text.size() && dollar_tag_char(static_cast<unsigned char>(text[end]))) ++end;
    }
    if (end < text.size() && text[end] == '$') {
      dollar_tag_ = std::string(text.substr(at, end + 1 - at));
      mode_ = Mode::dollar_text;
      return end + 1;
    }
    other_token();
    return end;
  }

  // As psql: digits, a fraction and an exponent, and one letter run into them.
  std::size_t number(std::string_view text, std::size_t at) {
    const auto digit_at = [&](std::size_t i) {
      return i < text.size() && is_digit(static_cast<unsigned char>(text[i]));
    };
    std::size_t end = at;
    while (digit_at(end)) ++end;
    // A dot followed by another is left alone, so 1..10 is read as 1, two dots and 10.
    if (end < text.size() && text[end] == '.' && !(end + 1 < text.size() && text[end + 1] == '.')) {
      ++end;
      while (digit_at(end)) ++end;
    }
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      std::size_t exponent = end + 1;
      if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
      // Without digits after it the e isn't an exponent, and end stays before it for the next test
      // to take as the stray letter.
      if (digit_at(exponent)) {
        end = exponent;
        while (digit_at(end)) ++end;
      }
    }
    // Taking the letter here matters in 1E'a': the quote that follows then opens a plain text and
    // not one with escapes.
    if (end < text.size() && ident_start(static_cast<unsigned char>(text[end]))) ++end;
    other_token();
    return end;
  }

  // psql's guess of a function body's BEGIN … END, whose semicolons don't end the statement.
  void word(std::string_view spelled) {
    const std::string lowered = ascii_lowered(spelled);
    // The slots hold the first letters of the statement's first four words, or a zero for a word
    // outside the list. CREATE OR REPLACE FUNCTION gives c, o, r, f and counts as a routine;
    // CREATE TABLE leaves the second slot zero and doesn't.
    if (identifier_count_ == 0) identifiers_.fill('\0');
    if (lowered == "create" || lowered == "function" || lowered == "procedure" || lowered == "or" ||
        lowered == "replace") {
      if (identifier_count_ < static_cast<int>(identifiers_.size())) identifiers_[identifier_count_] = lowered[0];
    }
    ++identifier_count_;
    const bool routine =
        identifiers_[0] == 'c' &&
        (identifiers_[1] == 'f' || identifiers_[1] == 'p' ||
         (identifiers_[1] == 'o' && identifiers_[2] == 'r' && (identifiers_[3] == 'f' || identifiers_[3] == 'p')));
    if (routine && paren_depth_ == 0) {
      if (lowered == "begin") {
        ++begin_depth_;
      } else if (lowered == "case") {
        // CASE counts inside a body because it has an END of its own. BEGIN, CASE, END, END takes
        // the depth through 1, 2, 1, 0; without this the first END would close the body too early.
        if (begin_depth_ >= 1) ++begin_depth_;
      } else if (lowered == "end") {
        if (begin_depth_ > 0) --begin_depth_;
      }
    }
    note_mentions(lowered);
    if (paren_depth_ == 0) {
      // stdin must directly follow from, outside parentheses, so a subquery's FROM doesn't count.
      // The test comes before the flag is set anew for the next word.
      if (previous_from_ && lowered == "stdin") from_stdin_ = true;
      previous_from_ = lowered == "from";
    }
    keep(Token{TokenKind::word, lowered});
  }

  void other_token(std::string text = {}) {
    if (paren_depth_ == 0) previous_from_ = false;
    keep(Token{TokenKind::other, std::move(text)});
  }

  void keep(Token token) {
    // A text or operator between the two words breaks the pair, so FROM 'stdin', which names a
    // file, isn't taken for the script's own rows.
    if (token.kind != TokenKind::word && paren_depth_ == 0) previous_from_ = false;
    if (tokens_.empty()) statement_line_ = number_;
    // The count goes on after the kept tokens are full, so set_value_of can tell that a statement
    // is longer than what it sees.
    ++token_count_;
    if (tokens_.size() < kKeptTokens) tokens_.push_back(std::move(token));
  }

  // A mention anywhere in a word or quoted text is enough, so set_config('client_encoding', …) is
  // noticed as well as SET. The flag only leads to a closer look in judge_statement.
  void note_mentions(std::string_view text) {
    const std::string lowered = ascii_lowered(text);
    if (lowered.find("standard_conforming_strings") != std::string::npos) mentions_strings_ = true;
    if (lowered.find("client_encoding") != std::string::npos) mentions_encoding_ = true;
  }

  bool token_is(std::size_t index, TokenKind kind, std::string_view text) const {
    return index < tokens_.size() && tokens_[index].kind == kind && tokens_[index].text == text;
  }

  // SET [SESSION|LOCAL] <name> {=|TO} <value>: the value's index, else none.
  std::optional<std::size_t> set_value_of(std::string_view name, bool local_allowed) const {
    if (!token_is(0, TokenKind::word, "set")) return std::nullopt;
    std::size_t at = 1;
    if (token_is(at, TokenKind::word, "session") || (local_allowed && token_is(at, TokenKind::word, "local"))) ++at;
    if (!token_is(at, TokenKind::word, name)) return std::nullopt;
    ++at;
    if (name != "names") {
      if (!token_is(at, TokenKind::other, "=") && !token_is(at, TokenKind::word, "to")) return std::nullopt;
      ++at;
    }
    // The value must be the last token, and a word or a quoted text. A list, an expression or a
    // quoted name gives none, which the callers refuse.
    if (at + 1 != token_count_ || at >= tokens_.size() || tokens_[at].kind == TokenKind::other) return std::nullopt;
    return at;
  }

  // Clears what belongs to one statement, whether it passed or not. strings_standard_ and
  // copy_blocks_ stay, since they govern the text that follows, and paren_depth_ is already 0
  // here.
  std::optional<AppError> end_statement() {
    std::optional<AppError> refused = judge_statement();
    tokens_.clear();
    token_count_ = 0;
    identifier_count_ = 0;
    begin_depth_ = 0;
    previous_from_ = false;
    from_stdin_ = false;
    mentions_strings_ = false;
    mentions_encoding_ = false;
    return refused;
  }

  std::optional<AppError> judge_statement() {
    if (tokens_.empty()) return std::nullopt;
    const std::string& first = tokens_.front().kind == TokenKind::word ? tokens_.front().text : std::string();
    if (first == "copy") {
      // Refuses COPY to anywhere as well as COPY from a file or a program, since none of these
      // sets from_stdin_.
      if (!from_stdin_) {
        return refusal(
            "holds a COPY that doesn't read its rows from the script, as a dump's COPY does: remove it "
            "and restore again.");
      }
      ++copy_blocks_;
      return std::nullopt;
    }
    // These return the session's settings to values this check can't know.
    if (first == "reset" || first == "discard" || first == "rollback" || first == "abort") strings_standard_ = false;
    if (mentions_strings_) {
      // LOCAL isn't accepted here: its effect ends with the transaction, while strings_standard_
      // holds for the statements after it.
      const std::optional<std::size_t> value = set_value_of("standard_conforming_strings", false);
      if (!value || (tokens_[*value].text != "on" && tokens_[*value].text != "true")) {
        return refusal_at_statement(
            "changes standard_conforming_strings other than by SET standard_conforming_strings = on, which "
            "changes how psql reads the quotes after it: remove the statement and restore again.");
      }
      strings_standard_ = true;
    }
    // The word names is too common to be noted as a mention, so it counts only in the second or
    // third place of a SET, as in SET NAMES or SET SESSION NAMES.
    if (mentions_encoding_ ||
        (first == "set" && (token_is(1, TokenKind::word, "names") || token_is(2, TokenKind::word, "names")))) {
      std::optional<std::size_t> value = set_value_of("client_encoding", true);
      if (!value) value = set_value_of("names", true);
      if (!value || !safe_client_encoding(tokens_[*value].text)) {
        return refusal_at_statement(
            "sets the client encoding other than to UTF8 or an encoding like it, in which psql could read a byte "
            "inside a character as a quote or a backslash: make the dump in UTF8 (pg_dump --encoding=UTF8) and "
            "restore again.");
      }
    }
    return std::nullopt;
  }

  AppError refusal_at_statement(const std::string& sentence) const {
    return AppError::query("Line " + std::to_string(statement_line_) + " of the restore file " + sentence);
  }

  // A client command: psql runs it as soon as it reads it, wherever it
  // stands in a statement. Only those a dump holds pass, each in the form
  // the dump writes it, alone on the rest of its line.
  std::optional<AppError> client_command(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && !is_space(text[end]) && text[end] != '\\') ++end;
    // The name ends at a blank or at another backslash. In \connect\! the second command thus
    // lands in the arguments, where command_arguments gives none and the line is refused.
    const std::string name(text.substr(at + 1, end - at - 1));
    const std::string_view arguments = trim_ascii_space(text.substr(end));
    std::optional<std::vector<std::string>> words = command_arguments(arguments);
    const bool allowed = words && allowed_command(name, *words);
    // psql's guess of where a statement ends counts its words anew after a
    // command; a dump writes commands between statements only.
    if (allowed && (token_count_ > 0 || paren_depth_ > 0 || begin_depth_ > 0)) {
      return refusal("runs the psql command \\" + name +
                     " inside a statement, where a dump never writes one: put it on a line of its own after the "
                     "statement's semicolon and restore again.");
    }
    if (!allowed) {
      const std::string shown = name.empty() ? std::string("\\") : "\\" + name.substr(0, 20);
      return refusal("runs the psql command " + shown +
                     ", which a dump doesn't need and which could start a program, write or read a file on this "
                     "computer: remove it and restore again (a dump may hold \\connect to a database, \\restrict, "
                     "\\unrestrict and \\set ON_ERROR_STOP on).");
    }
    // A new connection starts with the server's own setting, so the script has to set it again
    // before a backslash may stand in a plain text.
    if (name == "connect" || name == "c") strings_standard_ = false;
    return std::nullopt;
  }

  // The plain words and double-quoted names of a command's line; none for
  // anything psql would read further (a backquote runs a shell, a colon a
  // variable, a backslash another command, a single quote its escapes).
  static std::optional<std::vector<std::string>> command_arguments(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
      if (is_space(text[at])) {
        ++at;
        continue;
      }
      std::string word;
      if (text[at] == '"') {
        ++at;
        for (;;) {
          if (at >= text.size()) return std::nullopt;
          if (text[at] == '"') {
            if (at + 1 < text.size() && text[at + 1] == '"') {
              word += '"';
              at += 2;
              continue;
            }
            ++at;
            break;
          }
          word += text[at++];
        }
        // The leading quote mark, which has no closing partner, records that the word was quoted.
        // It keeps a quoted word from passing as a plain one: allowed_command doesn't take
        // "ON_ERROR_STOP" in quotes as the variable's name.
        words.push_back("\"" + word);
      } else {
        while (at < text.size() && !is_space(text[at])) {
          const char c = text[at];
          if (c == '`' || c == ':' || c == '\\' || c == '\'' || c == '"') return std::nullopt;
          word += c;
          ++at;
        }
        words.push_back(word);
      }
    }
    return words;
  }

  // Leaves out the equals sign, colon, slash and hyphen, so a single word after \connect can't be
  // a connection string, a URI or an option.
  static bool plain_name(std::string_view word) {
    return !word.empty() &&
           word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") ==
               std::string_view::npos;
  }

  // dbname='…' (or a value without quotes) and nothing else: the same server.
  static bool database_only(std::string_view conninfo) {
    if (!conninfo.starts_with("dbname=")) return false;
    std::string_view value = conninfo.substr(7);
    if (value.empty()) return false;
    if (value.front() != '\'') return value.find_first_of(" \t\r\n'\\") == std::string_view::npos;
    // Looks for the quote that closes the value, skipping the byte after a backslash, and accepts
    // it only at the very end. dbname='a b' passes; in dbname='a' host='b' the quote after a isn't
    // last, so it fails.
    for (std::size_t at = 1; at < value.size(); ++at) {
      if (value[at] == '\\') {
        ++at;
      } else if (value[at] == '\'') {
        return at + 1 == value.size();
      }
    }
    return false;
  }

  static bool allowed_command(std::string_view name, const std::vector<std::string>& words) {
    if (name == "restrict" || name == "unrestrict") return words.size() == 1 && plain_name(words[0]);
    if (name == "set") {
      if (words.size() != 2 || words[0] != "ON_ERROR_STOP") return false;
      const std::string value = ascii_lowered(words[1]);
      return value == "on" || value == "true" || value == "1";
    }
    if (name == "connect" || name == "c") {
      if (words.size() == 1) return plain_name(words[0]);
      // The form with two words is \connect -reuse-previous=on "dbname='a'". The second must have
      // been quoted, and its mark is cut off before the check.
      return words.size() == 2 && words[0] == "-reuse-previous=on" && words[1].starts_with('"') &&
             database_only(std::string_view(words[1]).substr(1));
    }
    return false;
  }

  std::uint64_t number_ = 0;
  Mode mode_ = Mode::sql;
  int comment_depth_ = 0;
  std::string dollar_tag_;
  bool backslash_matters_ = false;
  std::string quoted_;  // the first bytes of the text being read
  // Whether psql reads a backslash in a plain text as itself: only once the
  // script set it, since the server's own setting isn't known.
  bool strings_standard_ = false;
  // Raised by judge_statement and lowered by line at each end mark.
  std::size_t copy_blocks_ = 0;  // COPY … FROM stdin statements whose rows come next
  bool in_copy_data_ = false;
  // The statement being read.
  int paren_depth_ = 0;
  // Open BEGIN and CASE of a routine's body; semicolons don't end the statement while it is above
  // 0.
  int begin_depth_ = 0;
  int identifier_count_ = 0;
  std::array<char, 4> identifiers_{};
  std::vector<Token> tokens_;
  // May exceed the size of tokens_, which stops at kKeptTokens.
  std::size_t token_count_ = 0;
  std::uint64_t statement_line_ = 0;
  bool previous_from_ = false;
  bool from_stdin_ = false;
  bool mentions_strings_ = false;
  bool mentions_encoding_ = false;
};

// Splits pieces of a script into lines as psql's reading does (at line
// feeds only), keeping at most kPsqlCheckedLineBytes of each.
class LineSplitter {
 public:
  // A piece may end anywhere, so an unfinished line waits in line_. Pieces holding ab, a line feed
  // and cd, then e and a line feed, give the lines ab and cde.
  std::optional<AppError> feed(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t feed = piece.find('\n');
      const std::string_view part = piece.substr(0, feed);
      if (!overlong_) {
        // Past the limit the content is dropped and no more is stored until the line feed, yet the
        // line still counts as one, which keeps the line numbers right.
        if (line_.size() + part.size() > kPsqlCheckedLineBytes) {
          overlong_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (feed == std::string_view::npos) return std::nullopt;
      if (auto refused = end_line()) return refused;
      piece.remove_prefix(feed + 1);
    }
    return std::nullopt;
  }
  // Hands over a last line without a line feed. After a final line feed nothing is waiting, so no
  // extra empty line is counted.
  std::optional<AppError> finish() {
    if (line_.empty() && !overlong_) return std::nullopt;
    return end_line();
  }

 private:
  std::optional<AppError> end_line() {
    // Only the reader knows whether it is within COPY rows, so it decides if an overlong line is
    // refused.
    std::optional<AppError> refused = overlong_ ? reader_.overlong_line() : reader_.line(line_);
    line_.clear();
    overlong_ = false;
    return refused;
  }

  ScriptReader reader_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

Result<void> check_psql_script_text(std::string_view script) {
  LineSplitter lines;
  if (auto refused = lines.feed(script)) return fail(std::move(*refused));
  if (auto refused = lines.finish()) return fail(std::move(*refused));
  return {};
}

Result<void> check_psql_script(const std::filesystem::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return fail(AppError::query("The restore file couldn't be read."));
  LineSplitter lines;
  std::string piece(kReadPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read is usually short and sets the stream's fail state, but the bytes it did get
    // must still be fed; the loop ends after that.
    const auto count = static_cast<std::size_t>(in.gcount());
    if (auto refused = lines.feed(std::string_view(piece.data(), count))) return fail(std::move(*refused));
  }
  // Tested before finish, so that a script cut short by a read error isn't passed as a whole one.
  // Reaching the end of the file doesn't set bad.
  if (in.bad()) return fail(AppError::query("The restore file couldn't be read."));
  if (auto refused = lines.finish()) return fail(std::move(*refused));
  return {};
}

}  // namespace pelmar
