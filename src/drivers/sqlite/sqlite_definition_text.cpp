/*
 * Reads the CREATE TABLE, CREATE INDEX and CREATE TRIGGER texts of SQLite without a full SQL
 * parser: definition_tokens cuts a text into tokens, and the readers then walk that list by index.
 * Some readers are lenient: they pick out the clauses they look for and pass over the rest. The
 * two built on TokenWalker are strict: they follow one exact shape to the last token and give
 * nothing when a step does not fit. Tokens and views point into the caller's text, so text and
 * token list must stay alive during a read, while the strings in the results are copies.
 */
#include "drivers/sqlite/sqlite_definition_text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "text/text.hpp"

namespace pelmar {

namespace {

// The character that closes a quote opened by `open`, or NUL when `open`
// opens none.
char closing_quote(char open) {
  switch (open) {
    case '"':
    case '\'':
    case '`': return open;
    case '[': return ']';
    default: return '\0';
  }
}

// The vertical tab is not among these bytes, so definition_tokens makes it a token of kind
// `other`; trimmed_as_kept adds it for DEFAULT texts.
bool is_blank_byte(char byte) { return byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' || byte == ' '; }

// Also tests the characters after the first, which is why digits count: 12 and 2x are words too.
// `offset` must lie inside the text.
bool is_word_start(std::string_view text, std::size_t offset) {
  // Most definition texts are ASCII: no decoding or Unicode lookup for its bytes.
  if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
    // Setting bit 0x20 folds a capital onto its small letter, so one range test covers both: 'A'
    // (0x41) becomes 0x61. '@' becomes 0x60 and '[' becomes 0x7B, both just outside the range.
    return byte == '_' || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
  }
  const char32_t scalar = decode_utf8_at(text, offset).scalar;
  return scalar == U'_' || is_unicode_alphanumeric(scalar);
}

// Numbers have no kind of their own: 1.5 arrives as word, dot, word and -1 as other, word.
// take_number puts them together again.
enum class TokenKind : std::uint8_t { word, quoted, open, close, comma, dot, other };

// One token of a definition text. A quoted token (string or name) holds its
// content with a doubled closing quote reduced; any other holds its bytes.
// Only a reduced content is a copy: the rest point into the scanned text.
struct TextToken {
  TokenKind kind = TokenKind::other;
  // For a quoted token the range includes the quotes, so the byte at `offset` still tells which
  // quote opened it.
  std::size_t offset = 0;
  std::size_t end = 0;  // just after its last byte
  // Stays empty when `reduced` holds the content; text() gives whichever applies.
  std::string_view bytes;
  std::optional<std::string> reduced;

  // With `reduced` set, the view points into this token and lasts only while the token stays in
  // place. That holds because a token list is complete before views are taken from it.
  std::string_view text() const { return reduced ? std::string_view(*reduced) : bytes; }
};

// `offset` is the opening quote. `end` starts as the text's size, so an unterminated quote takes
// the whole rest of the text as its content.
TextToken quoted_token(std::string_view text, std::size_t offset, char close) {
  TextToken token{TokenKind::quoted, offset, text.size(), {}, std::nullopt};
  std::size_t at = offset + 1;
  while (at < text.size()) {
    if (text[at] == close) {
      // A bracketed name cannot escape its "]".
      if (close != ']' && at + 1 < text.size() && text[at + 1] == close) {
        // The first doubled quote switches to a copy: the content so far is copied and later bytes
        // are appended one by one. For 'it''s' the copy starts as it, gains one quote, then the s.
        if (!token.reduced) token.reduced = std::string(text.substr(offset + 1, at - offset - 1));
        token.reduced->push_back(close);
        at += 2;
        continue;
      }
      token.end = at + 1;
      break;
    }
    if (token.reduced) token.reduced->push_back(text[at]);
    ++at;
  }
  // `at` is now on the closing quote or at the end of the text, so the slice leaves the quotes out
  // in both cases.
  if (!token.reduced) token.bytes = text.substr(offset + 1, at - offset - 1);
  return token;
}

TokenKind punctuation_kind(char byte) {
  switch (byte) {
    case '(': return TokenKind::open;
    case ')': return TokenKind::close;
    case ',': return TokenKind::comma;
    case '.': return TokenKind::dot;
    default: return TokenKind::other;
  }
}

// The one scan of SQLite definition texts: words, quoted strings and names,
// punctuation; blanks and comments are skipped.
std::vector<TextToken> definition_tokens(std::string_view text) {
  std::vector<TextToken> tokens;
  // A guess of one token per four bytes to spare reallocations; the list still grows past it when
  // needed.
  tokens.reserve(text.size() / 4);
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char byte = text[offset];
    const char next = offset + 1 < text.size() ? text[offset + 1] : '\0';
    if (const char close = closing_quote(byte); close != '\0') {
      tokens.push_back(quoted_token(text, offset, close));
      offset = tokens.back().end;
    } else if (byte == '-' && next == '-') {
      // Stops at the newline, which the next round skips as a blank. Without one, find gives npos
      // and min brings it back to the text's size.
      offset = std::min(text.find('\n', offset), text.size());
    } else if (byte == '/' && next == '*') {
      const std::size_t end = text.find("*/", offset + 2);
      offset = end == std::string_view::npos ? text.size() : end + 2;
    } else if (is_word_start(text, offset)) {
      const std::size_t start = offset;
      while (offset < text.size() && is_word_start(text, offset)) {
        offset += static_cast<unsigned char>(text[offset]) < 0x80 ? 1 : decode_utf8_at(text, offset).length;
      }
      tokens.push_back(TextToken{TokenKind::word, start, offset, text.substr(start, offset - start), std::nullopt});
    } else {
      // A non-ASCII symbol is taken whole, so the next round does not start in the middle of its
      // bytes.
      const std::size_t length = static_cast<unsigned char>(byte) < 0x80 ? 1 : decode_utf8_at(text, offset).length;
      if (!is_blank_byte(byte)) {
        tokens.push_back(
            TextToken{punctuation_kind(byte), offset, offset + length, text.substr(offset, length), std::nullopt});
      }
      offset += length;
    }
  }
  return tokens;
}

// The index of the token that closes the "(" at `open`; the token count
// when it never closes.
std::size_t closing_token(const std::vector<TextToken>& tokens, std::size_t open) {
  // For ( a ( b ) ) the level goes 1, 2, 1, 0 and the index of the last token is returned.
  // Parentheses inside strings and comments do not count, as the scan made no tokens of them.
  int level = 0;
  for (std::size_t index = open; index < tokens.size(); ++index) {
    if (tokens[index].kind == TokenKind::open) ++level;
    if (tokens[index].kind == TokenKind::close && --level == 0) return index;
  }
  return tokens.size();
}

// The text from the "(" at `open` through its ")", or to the end of the
// text when it never closes.
std::string_view group_text(std::string_view text, const std::vector<TextToken>& tokens, std::size_t open,
                            std::size_t close) {
  // `close` may be the token count, closing_token's answer for an unclosed group, so it is tested
  // before it serves as an index.
  const std::size_t end = close < tokens.size() ? tokens[close].end : text.size();
  return text.substr(tokens[open].offset, end - tokens[open].offset);
}

// Only a bare word matches, so a quoted "check" is not taken for the keyword.
bool is_word(const TextToken& token, std::string_view word) {
  return token.kind == TokenKind::word && equals_ignoring_ascii_case(token.text(), word);
}

// One token of a column definition: a word, a quoted name or a
// parenthesised group (as written). Views into the text and its tokens.
struct DefinitionToken {
  std::string_view text;
  bool group = false;
};

// The tokens of each definition between the outer parentheses of a CREATE
// TABLE text, given to `each` one definition at a time in one reused list.
template <class Each>
void each_table_definition(std::string_view text, const std::vector<TextToken>& tokens, Each&& each) {
  // The list is cleared after each call, so `each` must copy what it wants to keep.
  std::vector<DefinitionToken> current;
  bool inside = false;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const TextToken& token = tokens[index];
    if (token.kind == TokenKind::open && !inside) {
      // The first "(" opens the column list; what stands before it, such as the table's name, is
      // passed over.
      inside = true;
    } else if (!inside) {
      continue;
    } else if (token.kind == TokenKind::open) {
      // An inner group becomes one token, so the comma in decimal(10, 2) does not split the
      // definition.
      const std::size_t close = closing_token(tokens, index);
      current.push_back(DefinitionToken{group_text(text, tokens, index, close), true});
      // Goes on behind the group. When the group never closes this ends the loop, and the
      // definition begun is not handed on.
      index = close;
    } else if (token.kind == TokenKind::comma || token.kind == TokenKind::close) {
      // The outer ")" ends the last definition as a comma ends the others. The list can be empty
      // here, so `each` must allow for that.
      each(current);
      current.clear();
      if (token.kind == TokenKind::close) return;
    } else if (token.kind == TokenKind::word || token.kind == TokenKind::quoted) {
      current.push_back(DefinitionToken{token.text()});
    }
  }
}

// The constraint name of CONSTRAINT name CHECK, from the tokens before CHECK.
std::string check_name(const std::vector<TextToken>& tokens, std::size_t definition_start, std::size_t check) {
  // CONSTRAINT and the name are the two tokens before CHECK, and both must belong to the current
  // definition. The first test also keeps check - 2 from wrapping below zero.
  if (check < definition_start + 2 || !is_word(tokens[check - 2], "constraint")) return {};
  const TextToken& name = tokens[check - 1];
  return name.kind == TokenKind::word || name.kind == TokenKind::quoted ? std::string(name.text()) : std::string();
}

// Looks for CHECK only at depth 1, directly inside the table's outer parentheses. Its group is
// jumped over as a whole, so `depth` does not change for it.
std::vector<CheckEntry> check_entries(std::string_view text, const std::vector<TextToken>& tokens) {
  std::vector<CheckEntry> entries;
  int depth = 0;
  std::size_t definition_start = 0;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const TextToken& token = tokens[index];
    if (token.kind == TokenKind::close) {
      --depth;
    } else if (token.kind == TokenKind::comma && depth == 1) {
      definition_start = index + 1;
    } else if (token.kind == TokenKind::open && depth == 1 && index > definition_start &&
               is_word(tokens[index - 1], "check")) {
      const std::size_t close = closing_token(tokens, index);
      const std::string_view group = group_text(text, tokens, index, close);
      // Drops both parentheses, or just the first when the group never closes: the 7 bytes of (a >
      // 0) give the 5 bytes a > 0.
      const std::string_view inner = group.substr(1, close < tokens.size() ? group.size() - 2 : group.size() - 1);
      entries.push_back(
          CheckEntry{check_name(tokens, definition_start, index - 1), std::string(trim_unicode_white_space(inner))});
      // Moving the start past this group keeps check_name from reaching back into it when a second
      // CHECK follows in the same definition.
      definition_start = close + 1;
      index = close;
    } else if (token.kind == TokenKind::open) {
      // Going from 0 to 1 is the table's outer "(", where the first definition begins; deeper
      // groups, such as a type's size, only raise the count.
      if (++depth == 1) definition_start = index + 1;
    }
  }
  return entries;
}

// The index of the "(" that opens the member list: the first one after a
// blank-delimited ON.
std::optional<std::size_t> member_list_start(std::string_view text, const std::vector<TextToken>& tokens) {
  // The bound test covers an ON that ends the text, where token.end equals the text's size.
  const auto blank_at = [text](std::size_t offset) { return offset < text.size() && is_blank_byte(text[offset]); };
  const auto on = std::find_if(tokens.begin(), tokens.end(), [&](const TextToken& token) {
    return is_word(token, "on") && token.offset > 0 && blank_at(token.offset - 1) && blank_at(token.end);
  });
  // When no ON was found this searches an empty range and gives the end as well, so both cases
  // meet in the test below.
  const auto open =
      std::find_if(on, tokens.end(), [](const TextToken& token) { return token.kind == TokenKind::open; });
  if (on == tokens.end() || open == tokens.end()) return std::nullopt;
  return static_cast<std::size_t>(open - tokens.begin());
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

bool is_word(const DefinitionToken& token, std::string_view word) {
  return !token.group && equals_ignoring_ascii_case(token.text, word);
}

bool starts_table_constraint(const DefinitionToken& token) {
  for (std::string_view word : {"constraint", "primary", "unique", "check", "foreign"}) {
    if (is_word(token, word)) return true;
  }
  return false;
}

// None for a column with neither clause: most columns, so their names are not copied.
std::optional<ColumnClauses> column_clauses(const std::vector<DefinitionToken>& tokens) {
  std::optional<ColumnClauses> clauses;
  // Makes the entry at the first clause and returns the same one afterwards, so a column with both
  // COLLATE and AS gives a single entry. It needs a non-empty list, which column_clauses_of makes
  // sure of.
  const auto found = [&]() -> ColumnClauses& {
    if (!clauses) clauses = ColumnClauses{std::string(tokens.front().text), std::nullopt, std::nullopt};
    return *clauses;
  };
  // Starts behind the column's name, so a column called collate is not read as a clause.
  for (std::size_t index = 1; index < tokens.size(); ++index) {
    if (is_word(tokens[index], "collate") && index + 1 < tokens.size() && !tokens[index + 1].group) {
      found().collation = std::string(tokens[index + 1].text);
      continue;
    }
    // GENERATED ALWAYS is optional before AS (...).
    if (!is_word(tokens[index], "as") || index + 1 >= tokens.size() || !tokens[index + 1].group) continue;
    // STORED counts only directly behind the group; anything else gives VIRTUAL. For b int as (a *
    // 2) stored the result is GENERATED ALWAYS AS (a * 2) STORED.
    const bool stored = index + 2 < tokens.size() && is_word(tokens[index + 2], "stored");
    found().generated =
        "GENERATED ALWAYS AS " + std::string(tokens[index + 1].text) + (stored ? " STORED" : " VIRTUAL");
  }
  return clauses;
}

// The words of a text, lower-cased, with "." kept as a word of its own;
// quoted names are one word that matches no keyword.
std::vector<std::string> head_words(std::string_view text) {
  // Parentheses, commas and operators are left out, as read_trigger_head needs only the words up
  // to the event.
  std::vector<std::string> words;
  for (const TextToken& token : definition_tokens(text)) {
    if (token.kind == TokenKind::quoted) words.emplace_back("\"");
    if (token.kind == TokenKind::dot) words.emplace_back(".");
    if (token.kind == TokenKind::word) words.push_back(ascii_lowered(token.text()));
  }
  return words;
}

std::vector<ColumnClauses> column_clauses_of(std::string_view text, const std::vector<TextToken>& tokens) {
  std::vector<ColumnClauses> columns;
  each_table_definition(text, tokens, [&columns](const std::vector<DefinitionToken>& definition) {
    // The emptiness test must come first because front() needs an element; column_clauses relies
    // on it too.
    if (definition.empty() || definition.front().group || starts_table_constraint(definition.front())) return;
    if (std::optional<ColumnClauses> clauses = column_clauses(definition)) columns.push_back(std::move(*clauses));
  });
  return columns;
}

}  // namespace

std::vector<ColumnClauses> read_column_clauses(std::string_view create_table) {
  return column_clauses_of(create_table, definition_tokens(create_table));
}

std::vector<CheckEntry> read_check_constraints(std::string_view create_table) {
  return check_entries(create_table, definition_tokens(create_table));
}

// One scan serves both readings.
TableTextDetails read_table_text_details(std::string_view create_table) {
  const std::vector<TextToken> tokens = definition_tokens(create_table);
  return TableTextDetails{check_entries(create_table, tokens), column_clauses_of(create_table, tokens)};
}

// Splits the member list at commas of level 1 only, so a member such as coalesce(a, b) stays
// whole. A list without its closing parenthesis gives nothing, even when members were already
// read.
std::optional<IndexBody> read_index_body(std::string_view create_index) {
  const std::vector<TextToken> tokens = definition_tokens(create_index);
  const std::optional<std::size_t> open = member_list_start(create_index, tokens);
  if (!open) return std::nullopt;
  IndexBody body;
  int level = 0;
  // Members are cut from the text between two separators, not rebuilt from tokens, so their inner
  // spacing and quotes stay as written.
  std::size_t member_start = tokens[*open].end;
  for (std::size_t index = *open; index < tokens.size(); ++index) {
    const TextToken& token = tokens[index];
    if (token.kind == TokenKind::open) {
      ++level;
    } else if (token.kind == TokenKind::comma && level == 1) {
      body.members.push_back(trimmed(create_index.substr(member_start, token.offset - member_start)));
      member_start = token.end;
    } else if (token.kind == TokenKind::close && --level == 0) {
      // The last member has no comma behind it, so it is added here. What follows the parenthesis,
      // such as a WHERE clause, becomes the tail.
      body.members.push_back(trimmed(create_index.substr(member_start, token.offset - member_start)));
      body.tail = trimmed(create_index.substr(token.end));
      return body;
    }
  }
  return std::nullopt;
}

namespace {

// Steps through the tokens of a text of one exact shape; each step takes what it expects or nothing.
class TokenWalker {
 public:
  // Holds a view of the text and a reference to the token list, so both must outlive the walker.
  TokenWalker(std::string_view text, const std::vector<TextToken>& tokens) : text_(text), tokens_(tokens) {}

 protected:
  // Null once the tokens are used up, so a step must test it before looking at the token.
  const TextToken* next() const { return at_ < tokens_.size() ? &tokens_[at_] : nullptr; }
  bool at_end() const { return at_ >= tokens_.size(); }

  bool take(TokenKind kind) {
    if (next() == nullptr || next()->kind != kind) return false;
    ++at_;
    return true;
  }

  bool take_word(std::string_view word) {
    if (next() == nullptr || !is_word(*next(), word)) return false;
    ++at_;
    return true;
  }

  // A bare word or a quoted name; a '...' string is no name here.
  std::optional<std::string_view> take_name() {
    const TextToken* token = next();
    if (token == nullptr) return std::nullopt;
    // The opening quote is looked up in the text because the token keeps only the content.
    const bool quoted_name = token->kind == TokenKind::quoted && text_[token->offset] != '\'' && is_closed(*token);
    if (token->kind != TokenKind::word && !quoted_name) return std::nullopt;
    ++at_;
    return token->text();
  }

  // Takes name or name.name. A failure may leave the position behind the first name and its dot,
  // so callers give up the whole read instead of trying another step.
  bool take_qualified_name() {
    if (!take_name()) return false;
    return !take(TokenKind::dot) || take_name().has_value();
  }

  bool is_closed(const TextToken& token) const {
    // The length test refuses a lone opening quote at the end of the text, whose single byte would
    // otherwise pass as its own closing quote.
    return token.end > token.offset + 1 && text_[token.end - 1] == closing_quote(text_[token.offset]);
  }

  std::string_view text_;
  const std::vector<TextToken>& tokens_;
  std::size_t at_ = 0;
};

// Walks the tokens of a plain index text; every step fails on anything but what it expects.
class PlainIndexReader : TokenWalker {
 public:
  using TokenWalker::TokenWalker;

  // Accepts CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (members) with nothing behind it,
  // so an index with a WHERE clause gives nothing. So does a member that is an expression: in
  // lower(a) the word lower passes as a name, but the "(" after it is neither a comma nor the end
  // of the list.
  std::optional<PlainIndex> read() {
    PlainIndex index;
    if (!take_word("create")) return std::nullopt;
    index.unique = take_word("unique");
    if (!take_word("index")) return std::nullopt;
    if (take_word("if") && !(take_word("not") && take_word("exists"))) return std::nullopt;
    if (!take_qualified_name() || !take_word("on") || !take_qualified_name() || !take(TokenKind::open)) {
      return std::nullopt;
    }
    do {
      std::optional<PlainIndexMember> member = take_member();
      if (!member) return std::nullopt;
      index.members.push_back(std::move(*member));
    } while (take(TokenKind::comma));
    if (!take(TokenKind::close) || !at_end()) return std::nullopt;
    return index;
  }

 private:
  std::optional<PlainIndexMember> take_member() {
    const std::optional<std::string_view> name = take_name();
    if (!name) return std::nullopt;
    PlainIndexMember member{std::string(*name), std::nullopt, false};
    if (take_word("collate")) {
      const TextToken* collation = next();
      // A quoted collation name is refused, and with it the whole index text.
      if (collation == nullptr || collation->kind != TokenKind::word) return std::nullopt;
      member.collation = std::string(collation->text());
      ++at_;
    }
    if (take_word("desc")) {
      member.descending = true;
    } else {
      // Ascending is the default order, so ASC is taken without being recorded.
      take_word("asc");
    }
    return member;
  }
};

// The words a column's type may be made of in a text read exactly, in order: none is a word of the engine's grammar,
// so the type ends where the engine ends it.
constexpr std::string_view kTypeWords[] = {
    "big",      "bigint",    "blob",   "bool",      "boolean", "char",     "character", "clob",    "date",
    "datetime", "decimal",   "double", "float",     "int",     "int2",     "int4",      "int8",    "integer",
    "json",     "mediumint", "native", "nchar",     "numeric", "nvarchar", "precision", "real",    "smallint",
    "string",   "text",      "time",   "timestamp", "tinyint", "unsigned", "uuid",      "varchar", "varying"};

// is_type_word searches this list by halving, which works only on sorted words; a word added out
// of place stops the build here.
static_assert(std::ranges::is_sorted(kTypeWords));

bool is_type_word(const TextToken& token) {
  // The length of the longest words in kTypeWords, such as character and timestamp. It sizes the
  // buffer below, so a longer word in the list needs a higher value; longer input is turned away
  // before it could overrun the buffer.
  constexpr std::size_t kLongest = 9;
  const std::string_view text = token.text();
  if (token.kind != TokenKind::word || text.size() > kLongest) return false;
  char lowered[kLongest];
  std::transform(text.begin(), text.end(), lowered, [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  return std::binary_search(std::begin(kTypeWords), std::end(kTypeWords), std::string_view(lowered, text.size()));
}

// 1e5 and 0x10 are single words to the scan but fail here, so take_number refuses them.
bool is_digits(const TextToken& token) {
  return token.kind == TokenKind::word &&
         std::all_of(token.bytes.begin(), token.bytes.end(), [](char byte) { return byte >= '0' && byte <= '9'; });
}

bool is_sign(const TextToken& token) { return token.bytes == "-" || token.bytes == "+"; }

// The blanks the engine trims from the text it keeps of a DEFAULT.
std::string_view trimmed_as_kept(std::string_view text) {
  const auto blank = [](char byte) { return is_blank_byte(byte) || byte == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The engine's own type names, which it gives in capitals however they are written.
std::string type_as_given(std::string_view written) {
  // Compares the written type as a whole: int becomes INT, while int(11) and bigint stay as
  // written.
  for (const std::string_view standard : {"INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY"}) {
    if (equals_ignoring_ascii_case(written, standard)) return std::string(standard);
  }
  return std::string(written);
}

// Walks the tokens of a plain table text; every step fails on anything but what it expects.
class PlainTableReader : TokenWalker {
 public:
  using TokenWalker::TokenWalker;

  // Moves table_ out at the end, so a reader serves for one read. A text that ends in WITHOUT
  // ROWID or STRICT stops at the at_end test and gives nothing.
  std::optional<PlainTable> read() {
    if (!take_word("create") || !take_word("table")) return std::nullopt;
    if (take_word("if") && !(take_word("not") && take_word("exists"))) return std::nullopt;
    if (!take_qualified_name() || !take(TokenKind::open)) return std::nullopt;
    do {
      if (!take_definition()) return std::nullopt;
    } while (take(TokenKind::comma));
    if (!take(TokenKind::close) || !at_end() || table_.columns.empty()) return std::nullopt;
    return std::move(table_);
  }

 private:
  bool take_definition() {
    const TextToken* first = next();
    if (first == nullptr) return false;
    for (std::string_view word : {"constraint", "primary", "unique", "check", "foreign"}) {
      // A quoted "check" is no bare word, so it goes on to take_column as a column's name.
      if (is_word(*first, word)) return take_table_constraint();
    }
    return take_column();
  }

  bool take_column() {
    const std::optional<std::string_view> name = take_name();
    if (!name) return false;
    PlainColumn column{std::string(*name), {}, false, std::nullopt, 0};
    if (!take_type(column)) return false;
    // Each round takes at least one token or fails, so the loop ends. An unknown type fails here
    // as well: for a money, take_type takes nothing and take_column_constraint refuses money.
    while (next() != nullptr && next()->kind != TokenKind::comma && next()->kind != TokenKind::close) {
      if (!take_column_constraint(column)) return false;
    }
    table_.columns.push_back(std::move(column));
    return true;
  }

  // Known words and an optional (n) or (n, m), kept as written.
  bool take_type(PlainColumn& column) {
    const std::size_t start = at_;
    while (next() != nullptr && is_type_word(*next())) ++at_;
    // A column may have no type; its type then stays empty.
    if (at_ == start) return true;
    if (next() != nullptr && next()->kind == TokenKind::open) {
      ++at_;
      if (!take_number()) return false;
      if (take(TokenKind::comma) && !take_number()) return false;
      if (!take(TokenKind::close)) return false;
    }
    // The slice runs from the first type word to the last token taken, so decimal(10, 2) keeps its
    // inner blank.
    column.type = type_as_given(text_.substr(tokens_[start].offset, tokens_[at_ - 1].end - tokens_[start].offset));
    return true;
  }

  // [+|-] digits [. digits]; nothing taken where it is not one.
  bool take_number() {
    const std::size_t start = at_;
    if (next() != nullptr && is_sign(*next())) ++at_;
    const bool whole = take_digits();
    // For -1.5 this takes the sign, 1, the dot and 5. For 1. the dot is taken but no digits
    // follow, so the position goes back to the start.
    if (whole && (!take(TokenKind::dot) || take_digits())) return true;
    at_ = start;
    return false;
  }

  bool take_digits() {
    if (next() == nullptr || !is_digits(*next())) return false;
    ++at_;
    return true;
  }

  bool take_column_constraint(PlainColumn& column) {
    // Takes just CONSTRAINT and its name; the constraint itself is read in the next round of
    // take_column's loop.
    if (take_word("constraint")) return take_name().has_value();
    if (take_word("not")) {
      if (column.not_null || !take_word("null")) return false;
      column.not_null = true;
      return true;
    }
    if (take_word("primary")) {
      // key_taken_ is shared with take_table_constraint, so a second primary key fails the read
      // whether it stands on a column or on the table.
      if (!take_word("key") || key_taken_) return false;
      take_word("autoincrement");
      key_taken_ = true;
      column.key_position = 1;
      return true;
    }
    if (take_word("unique")) return true;
    if (take_word("check")) return take_group();
    if (take_word("collate")) return take(TokenKind::word);
    // A second DEFAULT fails the read instead of replacing the first.
    if (take_word("default")) return !column.default_value && take_default(column);
    if (take_word("references")) {
      // With one referencing column, a column list behind the referenced table must name exactly
      // one too.
      std::optional<PlainForeignKey> key = take_reference({column.name});
      if (!key) return false;
      table_.foreign_keys.push_back(std::move(*key));
      return true;
    }
    return false;
  }

  // A literal, or (...) of which the engine keeps what is inside.
  bool take_default(PlainColumn& column) {
    const TextToken* first = next();
    if (first == nullptr) return false;
    if (first->kind == TokenKind::open) {
      // Jumps over the group without checking what is in it: DEFAULT ( 1 + 2 ) is kept as 1 + 2.
      const std::size_t close = closing_token(tokens_, at_);
      if (close >= tokens_.size()) return false;
      const std::size_t inner = first->end;
      column.default_value = std::string(trimmed_as_kept(text_.substr(inner, tokens_[close].offset - inner)));
      at_ = close + 1;
      return true;
    }
    const std::size_t start = at_;
    // A step that fails leaves the position where it was, so the next one tries the same token. A
    // bare name such as abc matches none of them and fails the read.
    const bool literal = take_string() || take_number() || take_word("null") || take_word("true") ||
                         take_word("false") || take_word("current_timestamp") || take_word("current_date") ||
                         take_word("current_time");
    if (!literal) return false;
    column.default_value =
        std::string(text_.substr(tokens_[start].offset, tokens_[at_ - 1].end - tokens_[start].offset));
    return true;
  }

  bool take_string() {
    const TextToken* token = next();
    if (token == nullptr || token->kind != TokenKind::quoted || text_[token->offset] != '\'' || !is_closed(*token)) {
      return false;
    }
    ++at_;
    return true;
  }

  // Steps over a balanced group without reading it: the contents of CHECK and of a table's UNIQUE
  // are not recorded. An unclosed group fails.
  bool take_group() {
    if (next() == nullptr || next()->kind != TokenKind::open) return false;
    const std::size_t close = closing_token(tokens_, at_);
    if (close >= tokens_.size()) return false;
    at_ = close + 1;
    return true;
  }

  // (name, ...) of plain names.
  std::optional<std::vector<std::string>> take_names() {
    if (!take(TokenKind::open)) return std::nullopt;
    std::vector<std::string> names;
    do {
      const std::optional<std::string_view> name = take_name();
      if (!name) return std::nullopt;
      names.emplace_back(*name);
    } while (take(TokenKind::comma));
    if (!take(TokenKind::close)) return std::nullopt;
    return names;
  }

  // After REFERENCES: name [(column, ...)] and ON DELETE|UPDATE actions, each at most once, for the columns `from`.
  std::optional<PlainForeignKey> take_reference(std::vector<std::string> from) {
    const std::optional<std::string_view> table = take_name();
    if (!table) return std::nullopt;
    PlainForeignKey key{std::string(*table), std::move(from), {}};
    if (next() != nullptr && next()->kind == TokenKind::open) {
      std::optional<std::vector<std::string>> to = take_names();
      // The two column lists pair up by position, so their lengths must agree.
      if (!to || to->size() != key.from.size()) return std::nullopt;
      key.to.assign(to->begin(), to->end());
    } else {
      // Without a list, `to` still gets one default-made entry per referencing column, which keeps
      // both lists equally long.
      key.to.resize(key.from.size());
    }
    bool deletes = false;
    bool updates = false;
    while (take_word("on")) {
      const bool on_delete = take_word("delete");
      if (!on_delete && !take_word("update")) return std::nullopt;
      // Refers to the flag of the action at hand, so DELETE and UPDATE may come in either order
      // but not twice. Clauses such as DEFERRABLE are not taken here and fail the read further on.
      bool& seen = on_delete ? deletes : updates;
      std::optional<std::string> action = take_action();
      if (seen || !action) return std::nullopt;
      seen = true;
      (on_delete ? key.on_delete : key.on_update) = std::move(*action);
    }
    return key;
  }

  // A referential action as the engine names it.
  std::optional<std::string> take_action() {
    if (take_word("cascade")) return "CASCADE";
    if (take_word("restrict")) return "RESTRICT";
    if (take_word("set")) {
      if (take_word("null")) return "SET NULL";
      if (take_word("default")) return "SET DEFAULT";
      return std::nullopt;
    }
    if (take_word("no") && take_word("action")) return "NO ACTION";
    return std::nullopt;
  }

  // The column of that name as the table declares it, matched as the engine matches names.
  PlainColumn* column_named(std::string_view name) {
    // The result points into table_.columns, so it holds only until another column is added.
    const auto column = std::find_if(table_.columns.begin(), table_.columns.end(), [&name](const PlainColumn& known) {
      return equals_ignoring_ascii_case(known.name, name);
    });
    return column == table_.columns.end() ? nullptr : &*column;
  }

  bool take_table_constraint() {
    if (take_word("constraint") && !take_name()) return false;
    if (take_word("unique") || take_word("check")) return take_group();
    if (take_word("foreign")) return take_word("key") && take_foreign_key();
    if (!take_word("primary") || !take_word("key") || key_taken_) return false;
    key_taken_ = true;
    const std::optional<std::vector<std::string>> names = take_names();
    if (!names) return false;
    int position = 0;
    // Positions count from 1 in the order of the key, not of the table: PRIMARY KEY (b, a) gives b
    // 1 and a 2.
    for (const std::string& name : *names) {
      PlainColumn* column = column_named(name);
      // A position already set means that the key lists the column twice. A column declared only
      // after this constraint is not found either.
      if (column == nullptr || column->key_position != 0) return false;
      column->key_position = ++position;
    }
    return true;
  }

  // (column, ...) REFERENCES ...
  bool take_foreign_key() {
    std::optional<std::vector<std::string>> from = take_names();
    if (!from || !take_word("references")) return false;
    // Each name takes the spelling of its declaration: FOREIGN KEY (ID) on a column declared as id
    // is recorded as id.
    for (std::string& name : *from) {
      const PlainColumn* column = column_named(name);
      if (column == nullptr) return false;
      name = column->name;
    }
    std::optional<PlainForeignKey> key = take_reference(std::move(*from));
    if (!key) return false;
    table_.foreign_keys.push_back(std::move(*key));
    return true;
  }

  PlainTable table_;
  bool key_taken_ = false;
};

}  // namespace

std::optional<PlainIndex> read_plain_index(std::string_view create_index) {
  // A named list, because the reader refers to it while it reads.
  const std::vector<TextToken> tokens = definition_tokens(create_index);
  return PlainIndexReader(create_index, tokens).read();
}

namespace {

// The engine keeps a comment inside a type or a DEFAULT as written: left to it.
bool holds_comment(std::string_view text) {
  // Searches the raw bytes, so a string or a name with -- in it counts as well, and such a table
  // is not read as plain.
  return text.find("--") != std::string_view::npos || text.find("/*") != std::string_view::npos;
}

}  // namespace

std::optional<PlainTable> read_plain_table(std::string_view create_table) {
  if (holds_comment(create_table)) return std::nullopt;
  const std::vector<TextToken> tokens = definition_tokens(create_table);
  return PlainTableReader(create_table, tokens).read();
}

// One scan serves all three readings. The details are filled even when `plain` stays empty, as it
// does for a text with a comment or of another shape.
TableText read_table_text(std::string_view create_table) {
  const std::vector<TextToken> tokens = definition_tokens(create_table);
  TableText text{std::nullopt,
                 TableTextDetails{check_entries(create_table, tokens), column_clauses_of(create_table, tokens)}};
  if (!holds_comment(create_table)) text.plain = PlainTableReader(create_table, tokens).read();
  return text;
}

std::string index_member_expression(std::string_view member) {
  // A name and the shortest suffix, the 4 bytes of " ASC", need at least 5 bytes.
  if (member.size() < 5) return std::string(member);
  // At most one suffix is taken off: name COLLATE nocase DESC leaves name COLLATE nocase.
  for (const std::string_view suffix : {" DESC", " ASC", " desc", " asc"}) {
    if (member.ends_with(suffix)) {
      member.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(trim_unicode_white_space_end(member));
}

std::optional<TriggerHead> read_trigger_head(std::string_view create_trigger) {
  const std::vector<std::string> words = head_words(create_trigger);
  // Starting from the first bare TRIGGER passes over a TEMP or TEMPORARY before it.
  auto word = std::find(words.begin(), words.end(), "trigger");
  // Tests for the end before reading the word, so a text that breaks off early simply does not
  // match.
  const auto at = [&words](auto position, std::string_view expected) {
    return position != words.end() && *position == expected;
  };
  if (word == words.end()) return std::nullopt;
  ++word;
  // Each match proves that its position is not the end, so the next position is at most the end
  // and may be formed.
  if (at(word, "if") && at(word + 1, "not") && at(word + 2, "exists")) word += 3;
  if (word == words.end()) return std::nullopt;
  ++word;  // the name
  // For main.t the position is now on the dot; two steps lead past t.
  if (at(word, ".") && word + 1 != words.end()) word += 2;
  // SQLite takes a trigger without a written timing as BEFORE.
  TriggerHead head{"BEFORE", ""};
  if (at(word, "before") || at(word, "after")) {
    head.timing = ascii_uppered(*word);
    ++word;
  } else if (at(word, "instead") && at(word + 1, "of")) {
    head.timing = "INSTEAD OF";
    word += 2;
  }
  if (!at(word, "delete") && !at(word, "insert") && !at(word, "update")) return std::nullopt;
  // Just the first word of the event is kept: UPDATE OF a, b gives UPDATE.
  head.event = ascii_uppered(*word);
  return head;
}

std::optional<std::string> index_condition(std::string_view tail) {
  // More than 5 bytes are required so that `rest` has at least one for front() and the decoding.
  if (tail.size() <= 5 || ascii_lowered(tail.substr(0, 5)) != "where") return std::nullopt;
  const std::string_view rest = tail.substr(5);
  // WHERE must end as a word: whereas x is refused, while where a > 0 gives a > 0 and where(a > 0)
  // gives (a > 0), parentheses kept.
  if (rest.front() != '(' && !is_unicode_white_space(decode_utf8_at(rest, 0).scalar)) return std::nullopt;
  return trimmed(rest);
}

}  // namespace pelmar
