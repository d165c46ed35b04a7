/*
 * Reduces SQL expressions to one spelling in three passes: fold, drop casts, drop needless
 * parentheses. The order matters, since the cast pass looks for the lower-case, space-free type
 * names that folding leaves, and the parenthesis pass finds a bare name or literal only once its
 * cast is gone. So ('active'::character varying) becomes ('active'::charactervarying), then
 * ('active'), then 'active'. Every pass hands quoted literals to copy_literal.
 */
#include "diff/expressions.hpp"

#include <array>

#include "ddl/guard/guard.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A name character of a cast's type name.
bool is_type_name_char(char32_t c) {
  if (c < 0x80) {
    const char byte = static_cast<char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '"' || byte == '.' || byte == '_';
  }
  return is_unicode_alphanumeric(c);
}

// A name character inside parentheses that may go.
bool is_paren_name_char(char32_t c) { return is_type_name_char(c) || c == '[' || c == ']' || c == '`'; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Copies a literal that starts at `index` (the quote) up to and including
// its closing quote, or to the end; answers where the walk goes on.
std::size_t copy_literal(std::string_view text, std::size_t index, std::string& out) {
  // A doubled quote needs no case of its own: 'it''s' is copied as 'it' and then 's', one straight
  // after the other.
  const std::size_t close = text.find('\'', index + 1);
  const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
  out.append(text.substr(index, end - index));
  return end;
}

// Answers the index after the type name, or `index` itself when there is none, as in "1::". A
// listed name ends where its spelling ends, whatever follows; another name runs on as long as name
// characters last.
std::size_t skip_type_name(std::string_view text, std::size_t index) {
  static constexpr std::array<std::string_view, 7> kMultiWord = {
      "charactervarying", "doubleprecision", "timestampwithouttimezone", "timestampwithtimezone", "timewithouttimezone",
      "timewithtimezone", "bitvarying"};
  for (const auto name : kMultiWord) {
    if (text.substr(index).starts_with(name)) return index + name.size();
  }
  while (index < text.size()) {
    const Utf8Char next = decode_utf8_at(text, index);
    if (!is_type_name_char(next.scalar)) break;
    index += next.length;
  }
  return index;
}

// Starts just after the "::". Takes the type name, then a group of digits and commas such as
// (10,2), then any number of []. In 0::numeric(p) the group isn't numeric, so "(p)" stays and the
// result is 0(p).
std::size_t skip_cast(std::string_view text, std::size_t index) {
  index = skip_type_name(text, index);
  if (index < text.size() && text[index] == '(') {
    std::size_t look = index + 1;
    while (look < text.size() && ((text[look] >= '0' && text[look] <= '9') || text[look] == ',')) ++look;
    if (look < text.size() && text[look] == ')') index = look + 1;
  }
  while (text.substr(index).starts_with("[]")) index += 2;
  return index;
}

// One pass of strip_redundant_parens; `changed` tells whether it removed a pair.
std::string strip_pass(std::string_view text, bool& changed) {
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const char c = text[index];
    if (c == '\'') {
      index = copy_literal(text, index, out);
      continue;
    }
    if (c != '(') {
      out += c;
      ++index;
      continue;
    }
    // What may stand bare is one literal, one array[...] or one run of name characters; `end` left
    // equal to `start` means none was found and the parenthesis stays.
    const std::size_t start = index + 1;
    std::size_t end = start;
    if (start < text.size() && text[start] == '\'') {
      const std::size_t close = text.find('\'', start + 1);
      end = close == std::string_view::npos ? start : close + 1;
    } else if (text.substr(start).starts_with("array[")) {
      int depth = 0;
      // Points at the "[" of "array[", so the first turn makes the depth 1 and nested brackets are
      // counted from there.
      std::size_t look = start + 5;
      for (; look < text.size(); ++look) {
        if (text[look] == '[') ++depth;
        if (text[look] == ']' && --depth == 0) break;
      }
      end = look < text.size() ? look + 1 : start;
    } else {
      while (end < text.size()) {
        const Utf8Char next = decode_utf8_at(text, end);
        if (!is_paren_name_char(next.scalar)) break;
        end += next.length;
      }
    }
    // After a word character the parenthesis belongs to a call, so f(x) keeps it. An empty pair,
    // as in now(), stays because `end` equals `start`.
    const bool after_word = !out.empty() && is_word_char(out.back());
    if (end > start && end < text.size() && text[end] == ')' && !after_word) {
      out.append(text.substr(start, end - start));
      index = end + 1;
      changed = true;
      continue;
    }
    // Copies the parenthesis alone and goes on inside it, so f((a)) still loses its inner pair in
    // this pass.
    out += '(';
    ++index;
  }
  return out;
}

}  // namespace

std::string fold_expression(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    if (text[index] == '\'') {
      index = copy_literal(text, index, out);
      continue;
    }
    // Decodes whole characters, so É is lowered and a no-break space removed as their ASCII
    // counterparts are.
    const Utf8Char next = decode_utf8_at(text, index);
    if (!is_unicode_white_space(next.scalar)) out += unicode_lower(text.substr(index, next.length));
    index += next.length;
  }
  return out;
}

std::string strip_casts(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  std::size_t index = 0;
  while (index < folded.size()) {
    if (folded[index] == '\'') {
      index = copy_literal(folded, index, out);
      continue;
    }
    if (folded.substr(index).starts_with("::")) {
      index = skip_cast(folded, index + 2);
      continue;
    }
    out += folded[index];
    ++index;
  }
  return out;
}

std::string strip_redundant_parens(std::string_view text) {
  std::string current(text);
  // Each repeat follows the removal of at least one pair, so the text shrinks and the loop ends.
  // ((now())) takes two repeats, both through the outer check, since the pass itself finds no bare
  // name in it.
  while (true) {
    bool changed = false;
    std::string out = strip_pass(current, changed);
    // The first and last characters alone don't prove a pair: in (a+1)*(b+2) they belong to
    // different ones.
    if (out.size() >= 2 && out.front() == '(' && out.back() == ')' && is_fully_parenthesized(out)) {
      current = out.substr(1, out.size() - 2);
      continue;
    }
    if (!changed) return out;
    current = std::move(out);
  }
}

std::string normalize_expression(std::string_view text) {
  return strip_redundant_parens(strip_casts(fold_expression(text)));
}

}  // namespace pelmar
