/*
 * Walks the statement once and collects parameters in text order, trying each byte the mask marks
 * as code as the start of one. Which signs count depends on the engine, and the bytes on either
 * side must not tie the sign to something else. For SQL Server the batch is first cut into tokens,
 * so that variables it declares itself, and whole module definitions, are left out. That token
 * scan is also available on its own through scan_batch_variables.
 */
#include "sql_text/placeholders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters of a name. The
// cast matters because char may be signed, which would make them negative.
bool is_identifier_byte(char byte) { return is_ascii_word_byte(byte) || static_cast<unsigned char>(byte) >= 0x80; }

// A sign touching one of these is part of something else, as the second colon of "a::text" is.
bool is_guard_byte(char byte) { return std::string_view("\"#$':?@[\\]`").find(byte) != std::string_view::npos; }

// Used by find_placeholders: one pass over one mask.
class PlaceholderScan {
 public:
  PlaceholderScan(std::string_view sql, Engine engine, std::span<const std::uint8_t> mask)
      : sql_(sql), engine_(engine), mask_(mask) {
    // Must run before the scan, as named() consults the result; for other engines it stays empty.
    if (engine_ == Engine::mssql) batch_ = scan_batch_variables(sql, mask);
  }

  std::vector<Placeholder> run() {
    std::vector<Placeholder> found;
    std::size_t index = 0;
    while (index < sql_.size()) {
      std::optional<Placeholder> placeholder = is_code(index) ? placeholder_at(index) : std::nullopt;
      if (placeholder) {
        // Going on from the end keeps the bytes of a found placeholder from being tried again.
        index = placeholder->end;
        found.push_back(std::move(*placeholder));
      } else {
        ++index;
      }
    }
    return found;
  }

 private:
  // Bytes past the end of a short mask count as not code.
  bool is_code(std::size_t index) const { return index < mask_.size() && mask_[index] == 1; }
  bool has(std::size_t index) const { return index < sql_.size(); }

  bool free_before(std::size_t index) const {
    return index == 0 || (!is_identifier_byte(sql_[index - 1]) && !is_guard_byte(sql_[index - 1]));
  }

  // What follows a :name, @name or $n decides whether it was one.
  bool free_after(std::size_t end) const {
    if (!has(end)) return true;
    const char next = sql_[end];
    // A single colon after the name rules it out, but exactly two are a cast: ":id::text" gives
    // "id", while ":id:" and ":id:::" give nothing.
    if (next == ':') return has(end + 1) && sql_[end + 1] == ':' && !(has(end + 2) && sql_[end + 2] == ':');
    return !is_identifier_byte(next) && !is_guard_byte(next);
  }

  std::optional<Placeholder> placeholder_at(std::size_t index) {
    const char byte = sql_[index];
    if (byte == ':' || (byte == '@' && engine_ == Engine::mssql)) return named(index, byte);
    if (byte == '$' && engine_ == Engine::postgres) return numbered(index);
    if (byte == '?' && (engine_ == Engine::mysql || engine_ == Engine::sqlite)) return positional(index);
    return std::nullopt;
  }

  std::optional<Placeholder> named(std::size_t index, char sigil) {
    if (!has(index + 1) || !is_code(index + 1)) return std::nullopt;
    const char first = sql_[index + 1];
    if ((!is_ascii_letter(first) && first != '_') || !free_before(index)) return std::nullopt;
    std::size_t end = index + 1;
    while (has(end) && is_code(end) && is_ascii_word_byte(sql_[end])) ++end;
    // The name is read in ASCII only, so ":né" stops after "n" and is refused here because a name
    // byte follows, instead of passing as "n".
    if (!free_after(end)) return std::nullopt;
    std::string name(sql_.substr(index + 1, end - index - 1));
    // A declared variable is the batch's own and needs no value from outside. Only the @ form is
    // compared with the declarations, so ":id" stays a placeholder beside "DECLARE @id int".
    if (engine_ == Engine::mssql && (batch_.is_module_definition || (sigil == '@' && is_declared(name)))) {
      return std::nullopt;
    }
    return Placeholder{std::move(name), index, end};
  }

  // The declared names are in lower case, while the placeholder keeps its spelling, so "@ID" has
  // to be lowered to match "declare @id".
  bool is_declared(std::string_view name) const { return batch_.declared.contains(ascii_lowered(name)); }

  std::optional<Placeholder> numbered(std::size_t index) {
    if (!has(index + 1) || !is_code(index + 1) || !is_ascii_digit(sql_[index + 1]) || !free_before(index)) {
      return std::nullopt;
    }
    std::size_t end = index + 1;
    while (has(end) && is_code(end) && is_ascii_digit(sql_[end])) ++end;
    std::uint32_t number = 0;
    const auto [stop, error] = std::from_chars(sql_.data() + index + 1, sql_.data() + end, number);
    // A number too large for 32 bits is refused, as is one with a name byte after it, such as
    // "$1a".
    if (error != std::errc() || stop != sql_.data() + end || !free_after(end)) return std::nullopt;
    return Placeholder{"$" + std::to_string(number), index, end};
  }

  std::optional<Placeholder> positional(std::size_t index) {
    if (!free_before(index)) return std::nullopt;
    if (has(index + 1) && (is_identifier_byte(sql_[index + 1]) || is_guard_byte(sql_[index + 1]))) return std::nullopt;
    return Placeholder{"?" + std::to_string(++question_marks_), index, index + 1};
  }

  std::string_view sql_;
  Engine engine_;
  std::span<const std::uint8_t> mask_;
  BatchVariables batch_;
  std::size_t question_marks_ = 0;
};

// A token of a SQL Server batch: a lower-cased word or one of ( ) , ;.
std::vector<std::string> batch_tokens(std::string_view sql, std::span<const std::uint8_t> mask) {
  std::vector<std::string> tokens;
  std::size_t index = 0;
  const auto code = [&](std::size_t at) { return at < mask.size() && mask[at] == 1; };
  while (index < sql.size()) {
    const char byte = sql[index];
    // A byte that isn't code yields no token and ends the word before it.
    if (!code(index)) {
      ++index;
    } else if (is_ascii_letter(byte) || byte == '@' || byte == '_') {
      std::string word;
      while (index < sql.size() && code(index) && (is_ascii_word_byte(sql[index]) || sql[index] == '@')) {
        word.push_back(ascii_lower(sql[index++]));
      }
      tokens.push_back(std::move(word));
    } else if (byte == '(' || byte == ')' || byte == ',' || byte == ';') {
      tokens.emplace_back(1, byte);
      ++index;
    } else {
      ++index;
    }
  }
  return tokens;
}

// Four words are enough to reach the kind in "create or alter procedure"; in "create procedure" it
// is the second.
bool is_module_definition(const std::vector<std::string>& tokens) {
  std::vector<std::string_view> head;
  for (const std::string& token : tokens) {
    if (token == "(" || token == ")") continue;
    head.push_back(token);
    if (head.size() == 4) break;
  }
  const auto at = [&](std::size_t index) { return index < head.size() ? head[index] : std::string_view(); };
  std::string_view kind;
  if (at(0) == "create" && at(1) == "or" && at(2) == "alter") {
    kind = at(3);
  } else if (at(0) == "create" || at(0) == "alter") {
    kind = at(1);
  }
  return kind == "proc" || kind == "procedure" || kind == "function" || kind == "trigger";
}

// Lets a declaration end without a semicolon: in "declare @a int select @b" the word "select"
// closes it. Tokens must already be in lower case.
bool ends_declaration(std::string_view token) {
  static constexpr std::array<std::string_view, 34> kWords = {
      "select",  "insert", "update",   "delete",     "merge",    "set",     "if",        "while", "exec",
      "execute", "with",   "begin",    "print",      "return",   "declare", "raiserror", "throw", "waitfor",
      "open",    "fetch",  "close",    "deallocate", "truncate", "create",  "alter",     "drop",  "use",
      "goto",    "commit", "rollback", "save",       "else",     "end",     ";"};
  return std::find(kWords.begin(), kWords.end(), token) != kWords.end();
}

// Takes the first @ word of each list item at depth 0. In "declare @a int = @b, @c decimal(10, 2)
// select @d" the "@b" comes when no name is expected, the comma in "(10, 2)" is at depth 1 and
// starts no item, and "select" ends the list, leaving a and c.
std::set<std::string> declared_variables(const std::vector<std::string>& tokens) {
  std::set<std::string> declared;
  bool in_declaration = false;
  bool expecting = false;
  std::size_t depth = 0;
  for (const std::string& token : tokens) {
    if (token == "declare") {
      in_declaration = expecting = true;
      depth = 0;
      continue;
    }
    if (!in_declaration) continue;
    if (token == "(") {
      ++depth;
    } else if (token == ")") {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      if (token == ",") {
        expecting = true;
      } else if (ends_declaration(token)) {
        in_declaration = false;
      } else if (expecting && token.front() == '@') {
        const std::size_t name_start = token.find_first_not_of('@');
        // A token made only of @ signs has no name and adds nothing.
        if (name_start != std::string::npos) declared.insert(token.substr(name_start));
        expecting = false;
      }
    }
  }
  return declared;
}

}  // namespace

// The mask must belong to this very text, one entry per byte.
std::vector<Placeholder> find_placeholders(std::string_view sql, Engine engine, std::span<const std::uint8_t> mask) {
  return PlaceholderScan(sql, engine, mask).run();
}

BatchVariables scan_batch_variables(std::string_view sql, std::span<const std::uint8_t> mask) {
  const std::vector<std::string> tokens = batch_tokens(sql, mask);
  return BatchVariables{declared_variables(tokens), is_module_definition(tokens)};
}

}  // namespace pelmar
