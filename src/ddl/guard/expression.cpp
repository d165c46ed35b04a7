/*
 * Splits an SQL expression into tokens and refuses it at the first thing that does not fit one
 * plain expression, without parsing its grammar. Tokenizer walks the decoded characters from left
 * to right and stops with a reason at a character or quoting form it does not accept. Its tokens
 * then go to check_expression_tokens, which judges words, commas and parentheses. On PostgreSQL
 * the token list is first copied without some type syntax that those plain checks would refuse.
 * The foreign-key action and index method checks at the end compare their text directly and do not
 * use the tokenizer.
 */
#include <algorithm>
#include <array>

#include "ddl/guard/guard.hpp"
#include "ddl/guard/guard_text.hpp"
#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using guard_detail::is_ascii_digit_scalar;
using guard_detail::is_ascii_letter_scalar;
using guard_detail::is_symbol;
using guard_detail::is_word;
using guard_detail::is_word_scalar;

// Token texts are UTF-8 while token positions count characters, so a text's size says nothing
// about its span. A quoted "é" has a text of 2 bytes and a span of 3 characters, quotes included.
std::string utf8_of(std::u32string_view chars) {
  std::string out;
  for (char32_t scalar : chars) append_utf8(out, scalar);
  return out;
}

bool is_hex_scalar(char32_t scalar) {
  return is_ascii_digit_scalar(scalar) || (scalar >= U'a' && scalar <= U'f') || (scalar >= U'A' && scalar <= U'F');
}

// Characters that may end the text on their own.
bool may_end_text(char32_t scalar, SqlEngine engine) {
  // symbol() decides by the character that follows, and the last character has none. A final ! or
  // | is missing here because it is accepted only as half of a pair. A trailing operator such as
  // the > in "a >" passes, since grammar is not checked. Every accepted character is ASCII, which
  // symbol() relies on when it casts to char.
  static constexpr std::u32string_view kEnders = U"%()*+,-./<=>";
  if (kEnders.find(scalar) != std::u32string_view::npos) return true;
  return engine == SqlEngine::postgres && (scalar == U'[' || scalar == U']');
}

// Serves one text: run() moves the result out, so a second call would not see the input again.
class Tokenizer {
 public:
  Tokenizer(std::u32string chars, SqlEngine engine) : engine_(engine) { out_.chars = std::move(chars); }

  Expected<TokenizedText, GuardReason> run() {
    // Each round either skips a blank, refuses, or pushes a token that ends after its start, so
    // the loop comes to an end.
    while (position_ < size()) {
      const char32_t scalar = at(position_);
      if (scalar == U' ' || scalar == U'\t' || scalar == U'\n' || scalar == U'\r') {
        ++position_;
        continue;
      }
      if (auto reason = next_token(scalar)) return Unexpected<GuardReason>(*reason);
    }
    return std::move(out_);
  }

 private:
  std::size_t size() const { return out_.chars.size(); }
  // Past the end this gives U'\0', which the text itself may also contain. Callers pair it with
  // has() to tell the two apart.
  char32_t at(std::size_t position) const { return position < size() ? out_.chars[position] : U'\0'; }
  bool has(std::size_t position) const { return position < size(); }

  void push(GuardTokenKind kind, std::string text, std::size_t start, std::size_t end) {
    out_.tokens.push_back(GuardToken{kind, std::move(text), start, end});
    // Apart from white space in run(), this is the one place where the cursor moves. The methods
    // that read a token work on local positions until they accept it.
    position_ = end;
  }

  GuardCheck next_token(char32_t scalar) {
    if (is_ascii_letter_scalar(scalar) || scalar == U'_') return name();
    // A dot starts a number only when a digit follows: .5 is one Number, while the dot in a.b
    // becomes a Symbol.
    if (is_ascii_digit_scalar(scalar) ||
        (scalar == U'.' && is_ascii_digit_scalar(at(position_ + 1)) && has(position_ + 1))) {
      return number();
    }
    // Must come before symbol(), because [ opens a name on SQLite and SQL Server but is an array
    // bracket on PostgreSQL. On MySQL a double quote opens nothing here and ends up refused by
    // symbol().
    if (opens_quoted_name(scalar)) return quoted_name(scalar == U'[' ? U']' : scalar);
    if (scalar == U'\'') return string_literal(position_, position_);
    return symbol(scalar);
  }

  bool opens_quoted_name(char32_t scalar) const {
    switch (engine_) {
      case SqlEngine::mysql: return scalar == U'`';
      case SqlEngine::postgres: return scalar == U'"';
      case SqlEngine::sqlite:
      case SqlEngine::mssql: return scalar == U'"' || scalar == U'[';
    }
    return false;
  }

  GuardCheck name() {
    const std::size_t start = position_;
    std::size_t end = start;
    while (has(end) && is_word_scalar(at(end))) ++end;
    const char32_t after = at(end);
    // A word that touches a quote or & could be a prefixed form such as E'..' or U&'..', whose
    // content follows other rules. It is refused unless one of the two cases below knows the
    // prefix. With a space between them, the word and the string are separate tokens.
    const bool prefixed = has(end) && (after == U'"' || after == U'&' || after == U'\'' || after == U'`');
    if (!prefixed) {
      push(GuardTokenKind::Word, utf8_of(std::u32string_view(out_.chars).substr(start, end - start)), start, end);
      return std::nullopt;
    }
    // Setting bit 0x20 lowers an ASCII letter, so B and b compare alike. A longer word leaves
    // U'\0', which matches no prefix.
    const char32_t letter = end - start == 1 ? (at(start) | 0x20) : U'\0';
    if (after == U'\'' && engine_ == SqlEngine::mysql && (letter == U'b' || letter == U'x')) {
      return string_literal(start, end, letter);
    }
    if (after == U'\'' && engine_ == SqlEngine::mssql && letter == U'n') return string_literal(start, end);
    return "prefixed string or identifier";
  }

  // The literal whose quote is at `quote`; a token from `start` (its prefix).
  GuardCheck string_literal(std::size_t start, std::size_t quote, char32_t bits_or_hex = U'\0') {
    auto literal = scan_string_literal(out_.chars, quote);
    if (!literal) return literal.error();
    // With a b or x prefix the content is limited to its digits: b'012' is refused for the 2.
    // Without one, whatever scan_string_literal let through is kept.
    for (char32_t scalar : literal->content) {
      const bool fits = bits_or_hex == U'b'   ? (scalar == U'0' || scalar == U'1')
                        : bits_or_hex == U'x' ? is_hex_scalar(scalar)
                                              : true;
      if (!fits) return "bad bit/hex literal";
    }
    // The span includes prefix and quotes, the text neither: X'1F' at the start of the input spans
    // 0 to 5 with the text 1F.
    push(GuardTokenKind::String, utf8_of(literal->content), start, literal->end);
    return std::nullopt;
  }

  GuardCheck number() {
    const std::size_t start = position_;
    std::size_t end = start;
    while (is_ascii_digit_scalar(at(end)) && has(end)) ++end;
    if (at(end) == U'.' && has(end)) {
      ++end;
      while (is_ascii_digit_scalar(at(end)) && has(end)) ++end;
    }
    if ((at(end) == U'e' || at(end) == U'E') && has(end)) {
      // The exponent is taken only if a digit follows its optional sign. For 1e5 the end moves
      // past the 5; for 1e+ it stays before the e, and the check below then refuses the number.
      std::size_t exponent = end + 1;
      if ((at(exponent) == U'+' || at(exponent) == U'-') && has(exponent)) ++exponent;
      if (is_ascii_digit_scalar(at(exponent)) && has(exponent)) {
        while (is_ascii_digit_scalar(at(exponent)) && has(exponent)) ++exponent;
        end = exponent;
      }
    }
    const char32_t after = at(end);
    // A number must not run into a word, a second dot or a quote, so 12abc and 1.2.3 are refused
    // instead of being split into several tokens.
    if (has(end) && (is_word_scalar(after) || after == U'.' || after == U'\'')) return "malformed number";
    push(GuardTokenKind::Number, utf8_of(std::u32string_view(out_.chars).substr(start, end - start)), start, end);
    return std::nullopt;
  }

  GuardCheck quoted_name(char32_t close) {
    const std::size_t start = position_;
    std::size_t end = start + 1;
    // The closing character is tested before the refused ones, which include the closers
    // themselves; in the other order no name could end.
    while (has(end) && at(end) != close) {
      const char32_t scalar = at(end);
      if (is_control_char(scalar) || scalar == U'"' || scalar == U'\'' || scalar == U'[' || scalar == U']' ||
          scalar == U'\\' || scalar == U'`') {
        return "character not allowed in quoted identifier";
      }
      ++end;
    }
    // Covers both a name that is never closed and an empty one such as "".
    if (!has(end) || end == start + 1) return "bad quoted identifier";
    push(GuardTokenKind::QuotedName, utf8_of(std::u32string_view(out_.chars).substr(start + 1, end - start - 1)), start,
         end + 1);
    return std::nullopt;
  }

  GuardCheck symbol(char32_t scalar) {
    const std::size_t start = position_;
    if (!has(start + 1)) {
      if (!may_end_text(scalar, engine_)) return "character not allowed";
      push(GuardTokenKind::Symbol, std::string(1, static_cast<char>(scalar)), start, start + 1);
      return std::nullopt;
    }
    const char32_t next = at(start + 1);
    // The length of the text sets the end of the token, so a two-character symbol also consumes
    // the next character.
    auto one = [&](std::string_view text) {
      push(GuardTokenKind::Symbol, std::string(text), start, start + text.size());
      return GuardCheck();
    };
    switch (scalar) {
      case U'!': return next == U'=' ? one("!=") : GuardCheck("character not allowed");
      case U'%': return one("%");
      case U'(': return one("(");
      case U')': return one(")");
      case U'+': return one("+");
      case U',': return one(",");
      case U'.': return one(".");
      case U'=': return one("=");
      // Comment markers are refused at their first character, even where the expression would go
      // on after them: "a --b" does not pass as two minus signs.
      case U'*': return next == U'/' ? GuardCheck("comment marker") : one("*");
      case U'-': return next == U'-' ? GuardCheck("comment marker") : one("-");
      case U'/': return next == U'*' ? GuardCheck("comment marker") : one("/");
      // A single colon is refused on every engine; only the PostgreSQL cast :: is accepted.
      case U':':
        return engine_ == SqlEngine::postgres && next == U':' ? one("::") : GuardCheck("character not allowed");
      case U'<': return next == U'=' ? one("<=") : next == U'>' ? one("<>") : one("<");
      case U'>': return next == U'=' ? one(">=") : one(">");
      case U'|': return next == U'|' ? one("||") : GuardCheck("character not allowed");
      case U'[': return engine_ == SqlEngine::postgres ? one("[") : GuardCheck("character not allowed");
      case U']': return engine_ == SqlEngine::postgres ? one("]") : GuardCheck("character not allowed");
      default: return "character not allowed";
    }
  }

  SqlEngine engine_;
  TokenizedText out_;
  std::size_t position_ = 0;
};

// ARRAY[...] becomes a parenthesised list and a type suffix such as text[]
// is dropped, so the plain token checks apply to what is left.
std::vector<GuardToken> rewrite_array_syntax(const std::vector<GuardToken>& tokens) {
  std::vector<GuardToken> out;
  int open_constructors = 0;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const GuardToken& token = tokens[index];
    // Looks at the output, not the input, so a second suffix still follows the name once the first
    // is dropped: text[][] becomes text.
    const bool after_name =
        !out.empty() && (out.back().kind == GuardTokenKind::Word || out.back().kind == GuardTokenKind::QuotedName);
    // An empty ARRAY[] also ends here, before the constructor case, and leaves just the word
    // ARRAY.
    if (is_symbol(token, "[") && index + 1 < tokens.size() && is_symbol(tokens[index + 1], "]") && after_name) {
      ++index;
      continue;
    }
    // ARRAY[1, 2] becomes ARRAY(1, 2), which puts the comma inside parentheses where
    // check_expression_tokens allows it.
    if (is_symbol(token, "[") && !out.empty() && out.back().kind == GuardTokenKind::Word &&
        equals_ignoring_ascii_case(out.back().text, "array")) {
      out.push_back(GuardToken{GuardTokenKind::Symbol, "(", token.start, token.end});
      ++open_constructors;
      continue;
    }
    if (is_symbol(token, "]") && open_constructors > 0) {
      out.push_back(GuardToken{GuardTokenKind::Symbol, ")", token.start, token.end});
      --open_constructors;
      continue;
    }
    // Other brackets stay as they are and are refused later as "array brackets". That holds for a
    // subscript a[1] and for the inner lists of ARRAY[[1], [2]], whose [ does not follow the word
    // ARRAY.
    out.push_back(token);
  }
  return out;
}

// The index before is that of the token just ahead of WITH. In now()::timestamp(3) with time zone
// it is 7, the closing parenthesis, and the type name is found three tokens back at 4.
bool names_a_time_type(const std::vector<GuardToken>& tokens, std::size_t before) {
  if (is_word(tokens[before], "timestamp") || is_word(tokens[before], "time")) return true;
  // timestamp(3) with time zone
  return before >= 3 && is_symbol(tokens[before], ")") && tokens[before - 1].kind == GuardTokenKind::Number &&
         is_symbol(tokens[before - 2], "(") &&
         (is_word(tokens[before - 3], "timestamp") || is_word(tokens[before - 3], "time"));
}

// The server writes a cast to an instant type as `::timestamp with time zone`: that WITH is the type's name, not
// a statement's, so the three words are dropped before the statement-word check.
std::vector<GuardToken> drop_time_zone_words(const std::vector<GuardToken>& tokens) {
  std::vector<GuardToken> out;
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const bool zone_suffix = index > 0 && index + 2 < tokens.size() && is_word(tokens[index], "with") &&
                             is_word(tokens[index + 1], "time") && is_word(tokens[index + 2], "zone") &&
                             names_a_time_type(tokens, index - 1);
    if (zone_suffix) {
      // Skips two words here and the third through the loop's own increment.
      index += 2;
      continue;
    }
    out.push_back(tokens[index]);
  }
  return out;
}

}  // namespace

Expected<TokenizedText, GuardReason> guard_tokenize(std::string_view text, SqlEngine engine) {
  return Tokenizer(utf8_scalars(text), engine).run();
}

GuardCheck check_expression_tokens(const std::vector<GuardToken>& tokens) {
  if (tokens.empty()) return "empty expression";
  int depth = 0;
  for (const GuardToken& token : tokens) {
    // Only Word tokens are compared, so a quoted name or a string may contain a statement word.
    if (token.kind == GuardTokenKind::Word && guard_words::is_statement_word(token.text)) return "statement keyword";
    if (token.kind != GuardTokenKind::Symbol) continue;
    if (token.text == "(") ++depth;
    // Checked at each closing parenthesis and not just by the final count, because a)(b has as
    // many of one as of the other.
    if (token.text == ")" && --depth < 0) return "unbalanced parentheses";
    if (token.text == "," && depth == 0) return "comma outside parentheses";
    if (token.text == "[" || token.text == "]") return "array brackets";
  }
  if (depth > 0) return "unbalanced parentheses";
  return std::nullopt;
}

GuardCheck check_expression(std::string_view text, SqlEngine engine) {
  // The tokenizer skips only space, tab, line feed and carriage return, and would answer another
  // blank character with "character not allowed".
  if (is_blank(text)) return "empty expression";
  auto tokenized = guard_tokenize(text, engine);
  if (!tokenized) return tokenized.error();
  if (engine == SqlEngine::postgres)
    return check_expression_tokens(rewrite_array_syntax(drop_time_zone_words(tokenized->tokens)));
  return check_expression_tokens(tokenized->tokens);
}

GuardCheck check_index_condition(std::string_view text, SqlEngine engine) {
  auto tokenized = guard_tokenize(text, engine);
  if (!tokenized) return tokenized.error();
  // Array syntax is not rewritten here, so ARRAY[1, 2] and text[] are refused as "array brackets"
  // although check_expression accepts them.
  if (engine == SqlEngine::postgres) return check_expression_tokens(drop_time_zone_words(tokenized->tokens));
  return check_expression_tokens(tokenized->tokens);
}

std::optional<std::string> parse_fk_action(std::string_view text) {
  // Returns the normalised spelling, which equals one of the listed constants, never the caller's
  // own. Inner spaces are not merged, so SET NULL with two spaces gives nothing.
  std::string action = ascii_uppered(trim_unicode_white_space(text));
  std::ranges::replace(action, '_', ' ');
  static constexpr std::array<std::string_view, 5> kActions = {"CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT",
                                                               "NO ACTION"};
  if (std::ranges::find(kActions, action) == kActions.end()) return std::nullopt;
  return action;
}

bool is_index_method_name(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  // Upper case is refused, not folded. Position does not matter, so a leading digit or underscore
  // passes.
  return std::ranges::all_of(
      text, [](char byte) { return (byte >= 'a' && byte <= 'z') || is_ascii_digit(byte) || byte == '_'; });
}

}  // namespace pelmar
