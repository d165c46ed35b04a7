/*
 * Takes SQL text apart into tokens and builds a masked rendering from them, for single statements
 * and for SQL nested in JSON values. The text becomes Unicode scalars, is cut at the character
 * limit and goes through a one-pass tokenizer; one unreadable spot discards the whole result.
 * Reduction then turns each token into a placeholder, an upper-cased vocabulary word, a known name
 * or its own punctuation. The JSON walk applies this to strings under one key before it hands them
 * to the caller's view. The lenient variant retries the same tokenizer on shorter prefixes.
 */
#include "gate/allow/statement_reduction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "gate/allow/word_lists.hpp"
#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Kind = StatementToken::Kind;

constexpr std::u32string_view kPunctuation = U"(),.;:=<>!+-*/%|&^~?{}";

// The range test comes first because the cast keeps only the low byte: U+0141 would turn into 0x41
// and pass for the letter A.
bool is_ascii_alnum(char32_t scalar) {
  return scalar < 0x80 && (is_ascii_letter(static_cast<char>(scalar)) || is_ascii_digit(static_cast<char>(scalar)));
}
bool is_digit(char32_t scalar) { return scalar >= U'0' && scalar <= U'9'; }
bool is_alnum(char32_t scalar) { return scalar < 0x80 ? is_ascii_alnum(scalar) : is_unicode_alphanumeric(scalar); }

// One pass over the characters; `failed` ends it without a result.
class StatementTokenizer {
 public:
  // Keeps a view, not a copy, so the caller's scalars must outlive run(). Tokens carry their own
  // UTF-8 text and may outlive both.
  StatementTokenizer(std::u32string_view text, Engine engine) : text_(text), engine_(engine) {}

  // Good for one call, since the tokens are moved out. A failure also drops the tokens read before
  // it, so callers never get a partial list.
  std::optional<std::vector<StatementToken>> run() {
    while (at_ < text_.size() && !failed_) step();
    if (failed_) return std::nullopt;
    return std::move(tokens_);
  }

 private:
  bool mysql() const { return engine_ == Engine::mysql; }
  // Gives 0 past the end, which spares the lookahead tests a bounds check. Loops ask has()
  // instead, because a NUL inside the text is 0 too.
  char32_t peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : 0; }
  bool has(std::size_t ahead) const { return at_ + ahead < text_.size(); }
  void push(Kind kind, std::string text = {}, char32_t close = 0) { tokens_.push_back({kind, std::move(text), close}); }
  Kind last_kind() const { return tokens_.empty() ? Kind::space : tokens_.back().kind; }

  // Reads one token or comment at at_. The order of the branches matters: comments are tried
  // before punctuation, which holds their first characters, prefixed strings before words, and
  // numbers before punctuation, so that ".5" is one number.
  void step() {
    const char32_t current = peek();
    if (is_unicode_white_space(current)) {
      // last_kind() also answers space for an empty list, hence the separate test. Comments push
      // nothing, so blanks on both sides of one still make a single space token.
      if (tokens_.empty() || last_kind() != Kind::space) push(Kind::space);
      ++at_;
    } else if ((current == U'-' && peek(1) == U'-') || (current == U'#' && mysql())) {
      while (has(0) && peek() != U'\n') ++at_;
    } else if (current == U'/' && peek(1) == U'*') {
      block_comment();
    } else if (is_prefix_letter(current) && peek(1) == U'\'' && !after_value()) {
      // Skips the prefix letter only; the literal starts at the quote. Backslash escapes count
      // after E, or anywhere on MySQL, so E'a\'b' is one literal.
      at_ += 1;
      quoted_string(U'\'', mysql() || current == U'e' || current == U'E');
    } else if ((current == U'u' || current == U'U') && peek(1) == U'&' && (peek(2) == U'\'' || peek(2) == U'"')) {
      const char32_t quote = peek(2);
      at_ += 2;
      scan_doubled(quote, false);
      // Escapes in a U&"..." name are not decoded, so it gets a kind of its own, without text, and
      // can't be matched against the known names.
      if (!failed_) push(quote == U'\'' ? Kind::string_literal : Kind::unicode_quoted_identifier);
    } else if (current == U'\'') {
      quoted_string(U'\'', mysql());
    } else if (current == U'$' && engine_ == Engine::postgres) {
      dollar();
    } else if (current == U'"' && mysql()) {
      quoted_string(U'"', true);
    } else if (current == U'"' || current == U'`' || (current == U'[' && engine_ == Engine::mssql)) {
      quoted_identifier(current == U'[' ? U']' : current);
    } else if (is_digit(current) || (current == U'.' && is_digit(peek(1)))) {
      number();
    } else if (starts_word(current)) {
      word();
    } else if (kPunctuation.find(current) != std::u32string_view::npos ||
               ((current == U'[' || current == U']') && engine_ != Engine::mssql)) {
      std::string text;
      append_utf8(text, current);
      push(Kind::punctuation, std::move(text));
      ++at_;
    } else {
      // Anything else ends the run, such as a currency sign, or a dollar sign on an engine other
      // than Postgres.
      failed_ = true;
    }
  }

  static bool is_prefix_letter(char32_t scalar) {
    return scalar == U'b' || scalar == U'B' || scalar == U'e' || scalar == U'E' || scalar == U'n' || scalar == U'N' ||
           scalar == U'x' || scalar == U'X';
  }
  bool after_value() const {
    const Kind kind = last_kind();
    return !tokens_.empty() && (kind == Kind::number || kind == Kind::parameter || kind == Kind::word);
  }
  bool starts_word(char32_t scalar) const {
    if (scalar < 0x80) {
      return is_ascii_letter(static_cast<char>(scalar)) || scalar == U'_' || scalar == U'@' || scalar == U'#';
    }
    return is_unicode_alphanumeric(scalar);
  }

  void block_comment() {
    if (mysql() && peek(2) == U'!') {
      failed_ = true;
      return;
    }
    at_ += 2;
    int depth = 1;
    while (has(0)) {
      if (engine_ == Engine::postgres && peek() == U'/' && peek(1) == U'*') {
        ++depth;
        at_ += 2;
      } else if (peek() == U'*' && peek(1) == U'/') {
        at_ += 2;
        if (--depth == 0) return;
      } else {
        ++at_;
      }
    }
    failed_ = true;
  }

  // From an opening quote at at_ to past its close; a doubled close continues.
  void scan_doubled(char32_t quote, bool backslash) {
    ++at_;
    while (has(0)) {
      // An escaped character is skipped unseen, so a quote after a backslash neither closes the
      // literal nor counts as half of a doubled one.
      if (backslash && peek() == U'\\') {
        at_ += 2;
        continue;
      }
      if (peek() == quote) {
        if (peek(1) == quote) {
          at_ += 2;
          continue;
        }
        ++at_;
        return;
      }
      ++at_;
    }
    failed_ = true;
  }

  void quoted_string(char32_t quote, bool backslash) {
    scan_doubled(quote, backslash);
    if (at_ > text_.size()) failed_ = true;
    if (!failed_) push(Kind::string_literal);
  }

  void quoted_identifier(char32_t close) {
    const std::size_t start = at_ + 1;
    scan_doubled(close, false);
    if (failed_) return;
    std::string inner;
    // at_ now stands past the closing quote, so the bound leaves that quote out. Doubled quotes
    // inside stay doubled.
    for (std::size_t index = start; index + 1 < at_; ++index) append_utf8(inner, text_[index]);
    push(Kind::quoted_identifier, std::move(inner), close);
  }

  // Reads $1 as a parameter, otherwise a dollar-quoted string. The tag between the dollars may be
  // empty or hold letters, digits and underscores; "$a" never finds its second dollar and fails.
  void dollar() {
    if (is_digit(peek(1))) {
      std::string text = "$";
      ++at_;
      while (has(0) && is_digit(peek())) append_utf8(text, text_[at_++]);
      push(Kind::parameter, std::move(text));
      return;
    }
    std::size_t end = at_ + 1;
    while (end < text_.size() && text_[end] != U'$') {
      if (!is_alnum(text_[end]) && text_[end] != U'_') {
        failed_ = true;
        return;
      }
      ++end;
    }
    if (end >= text_.size()) {
      failed_ = true;
      return;
    }
    // The tag includes both dollars, so $body$ closes only at the next $body$, and single quotes
    // between them mean nothing.
    const std::u32string_view tag = text_.substr(at_, end + 1 - at_);
    const std::size_t close = text_.find(tag, end + 1);
    if (close == std::u32string_view::npos) {
      failed_ = true;
      return;
    }
    at_ = close + tag.size();
    push(Kind::string_literal);
  }

  void number() {
    ++at_;
    while (has(0)) {
      const char32_t current = peek();
      if (is_ascii_alnum(current) || current == U'.') {
        // Letters and dots are taken without checking the number's form, which covers 0x1F. A sign
        // belongs to the number only right after e or E: "1e-5+2" gives a number, a plus and a
        // number.
        ++at_;
      } else if ((current == U'+' || current == U'-') && (text_[at_ - 1] == U'e' || text_[at_ - 1] == U'E')) {
        ++at_;
      } else {
        break;
      }
    }
    push(Kind::number);
  }

  void word() {
    std::string text;
    while (has(0)) {
      const char32_t current = peek();
      if (!is_alnum(current) && current != U'_' && current != U'$' && current != U'@' && current != U'#') break;
      append_utf8(text, current);
      ++at_;
    }
    push(Kind::word, std::move(text));
  }

  std::u32string_view text_;
  Engine engine_;
  std::size_t at_ = 0;
  bool failed_ = false;
  std::vector<StatementToken> tokens_;
};

std::optional<std::vector<StatementToken>> tokenize_scalars(std::u32string_view scalars, Engine engine) {
  return StatementTokenizer(scalars, engine).run();
}

// Leading @ and # are set aside for the lookup and put back in the output. The vocabulary goes
// before the known names, so a word in both comes out upper-cased.
void append_word(std::string& output, const std::string& word, const KnownNames& known) {
  const std::size_t lead = word.find_first_not_of("@#");
  const std::string rest = lead == std::string::npos ? std::string() : word.substr(lead);
  const bool plain = !rest.empty() && std::ranges::all_of(rest, [](char byte) {
    return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_' || byte == '$';
  });
  // A word of nothing but @ and # has an empty rest and leaves here, before lead, then npos, is
  // used as a length. Words with non-ASCII letters leave here too.
  if (!plain) {
    output += "<id>";
    return;
  }
  const std::string lowered = ascii_lowered(rest);
  if (allowed_words().contains(lowered)) {
    output += word.substr(0, lead) + ascii_uppered(rest);
  } else if (known.contains(lowered)) {
    output += word;
  } else {
    output += "<id>";
  }
}

}  // namespace

std::optional<StatementTokens> tokenize_statement(std::string_view text, Engine engine) {
  std::u32string scalars = utf8_scalars(text);
  const bool over_limit = scalars.size() > kMaxStatementChars;
  // The limit counts scalars, not bytes. A cut inside a literal or comment leaves it unterminated,
  // and then the whole text is refused.
  if (over_limit) scalars.resize(kMaxStatementChars);
  std::optional<std::vector<StatementToken>> tokens = tokenize_scalars(scalars, engine);
  if (!tokens) return std::nullopt;
  return StatementTokens{std::move(*tokens), over_limit};
}

std::vector<StatementToken> tokenize_statement_lenient(std::string_view text, Engine engine) {
  if (std::optional<StatementTokens> whole = tokenize_statement(text, engine)) return std::move(whole->tokens);
  std::u32string scalars = utf8_scalars(text);
  if (scalars.size() > kMaxStatementChars) scalars.resize(kMaxStatementChars);
  std::size_t low = 0;
  std::size_t high = scalars.size();
  std::vector<StatementToken> best;
  // low is the length of a prefix that tokenized, and best holds its tokens; both start empty.
  // Rounding the probe up makes the range shrink even when high is low + 1.
  while (low < high) {
    const std::size_t probe = low + (high - low + 1) / 2;
    if (auto tokens = tokenize_scalars(std::u32string_view(scalars).substr(0, probe), engine)) {
      low = probe;
      best = std::move(*tokens);
    } else {
      high = probe - 1;
    }
  }
  return best;
}

std::optional<std::string> reduce_statement_text(std::string_view text, Engine engine, const KnownNames& known) {
  std::optional<StatementTokens> tokens = tokenize_statement(text, engine);
  if (!tokens) return std::nullopt;
  std::string output;
  for (const StatementToken& token : tokens->tokens) {
    switch (token.kind) {
      case Kind::space:
        // Output is still empty at a leading blank, so that one is dropped; the trim below takes
        // the trailing one.
        if (!output.empty() && output.back() != ' ') output += ' ';
        break;
      case Kind::string_literal:
      case Kind::number: output += '?'; break;
      case Kind::parameter:
      case Kind::punctuation: output += token.text; break;
      case Kind::quoted_identifier:
        // The lookup lowers with full Unicode, but the name is shown as written, in double quotes
        // whatever the engine's own: [Orders] becomes "Orders".
        output += known.contains(unicode_lower(token.text)) ? "\"" + token.text + "\"" : "<id>";
        break;
      case Kind::unicode_quoted_identifier: output += "<id>"; break;
      case Kind::word: append_word(output, token.text, known); break;
    }
  }
  std::string reduced(trim_unicode_white_space(output));
  // Added after the trim, so that the space before the mark stays.
  if (tokens->over_limit) reduced += " \u2026";
  return reduced;
}

// Walks the value recursively and returns a new one. The key is the member name a string was found
// under, none at the top; numbers, booleans and nulls come back unchanged.
nlohmann::json withheld_statement_text(const nlohmann::json& value, const std::optional<std::string>& key,
                                       const AgentView& agent_view, Engine engine, const KnownNames& known) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (key == "sql" && !text.empty()) {
      text = reduce_statement_text(text, engine, known).value_or(std::string(kQueryTextWithheld));
    }
    return agent_view(text);
  }
  if (value.is_array()) {
    nlohmann::json items = nlohmann::json::array();
    // Items inherit the array's key, so strings listed under "sql" are reduced as well.
    for (const nlohmann::json& item : value)
      items.push_back(withheld_statement_text(item, key, agent_view, engine, known));
    return items;
  }
  if (value.is_object()) {
    nlohmann::json members = nlohmann::json::object();
    for (const auto& [name, member] : value.items()) {
      // Inside an object each member's own name replaces the inherited key.
      members[name] = withheld_statement_text(member, name, agent_view, engine, known);
    }
    return members;
  }
  return value;
}

}  // namespace pelmar
