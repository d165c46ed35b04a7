/*
 * Finds the first statement of a batch that counts by one forward pass over its bytes and compares
 * its opening word with the four data-changing verbs. is_dml_batch creates a single BatchScanner
 * and hands it to the helper by reference, so each call goes on from the offset where the last one
 * stopped. The word reader doesn't skip blanks, so they must be skipped before it is called. Text
 * that runs out reads as an empty word, which means no data change.
 */
#include "sql_text/mssql_batch.hpp"

#include <cstddef>
#include <string>

#include "text/text.hpp"

namespace pelmar {
namespace {

class BatchScanner {
 public:
  explicit BatchScanner(std::string_view sql) : sql_(sql) {}

  bool at_end() const { return at_ >= sql_.size(); }
  bool next_is(char byte) const { return !at_end() && sql_[at_] == byte; }
  // Checks no bound: call it only after next_is has matched the byte.
  void step() { ++at_; }

  void skip_blanks_and_comments() {
    while (!at_end()) {
      const char byte = sql_[at_];
      if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') {
        ++at_;
      } else if (!skip_comment()) {
        return;
      }
    }
  }

  // Stops before the first byte that isn't part of a word, so "(SELECT 1)" gives an empty word,
  // and "INSERTX" is read whole and doesn't pass for "insert".
  std::string read_word() {
    std::string word;
    while (!at_end() && is_word_byte(sql_[at_])) word.push_back(ascii_lower(sql_[at_++]));
    return word;
  }

  // Past the next ";" outside literals, comments and bracketed names.
  bool skip_past_semicolon() {
    while (!at_end()) {
      const char byte = sql_[at_];
      if (skip_comment()) continue;
      if (byte == '\'') {
        skip_literal();
      } else if (byte == '[') {
        // A name such as [a;b] may hold a semicolon, which must not end the preamble.
        std::size_t close = sql_.find(']', at_ + 1);
        at_ = close == std::string_view::npos ? sql_.size() : close + 1;
      } else {
        ++at_;
        if (byte == ';') return true;
      }
    }
    return false;
  }

  // At a "(": past its matching ")", nested parentheses and literals counted.
  void skip_parenthesised() {
    int depth = 0;
    while (!at_end()) {
      const char byte = sql_[at_];
      if (byte == '\'') {
        skip_literal();
        continue;
      }
      ++at_;
      // For "(a (b))" the depth goes 1, 2, 1, 0 and the scan stops just past the last parenthesis;
      // an unclosed one runs to the end of the text.
      if (byte == '(') ++depth;
      if (byte == ')' && --depth == 0) return;
    }
  }

 private:
  static bool is_word_byte(char byte) { return is_ascii_word_byte(byte) || byte == '#' || byte == '@'; }

  bool skip_comment() {
    if (sql_.substr(at_, 2) == "--") {
      std::size_t line_end = sql_.find('\n', at_);
      at_ = line_end == std::string_view::npos ? sql_.size() : line_end + 1;
      return true;
    }
    if (sql_.substr(at_, 2) == "/*") {
      std::size_t close = sql_.find("*/", at_ + 2);
      at_ = close == std::string_view::npos ? sql_.size() : close + 2;
      return true;
    }
    return false;
  }

  // A doubled quote stays inside the literal.
  void skip_literal() {
    ++at_;
    while (!at_end()) {
      if (sql_[at_] == '\'') {
        // In 'it''s;' the pair after "it" is stepped over as one, so the semicolon is still inside
        // the literal.
        if (sql_.substr(at_, 2) == "''") {
          at_ += 2;
          continue;
        }
        ++at_;
        return;
      }
      ++at_;
    }
  }

  std::string_view sql_;
  std::size_t at_ = 0;
};

// The common table expressions of a WITH list, then the word after them; the
// empty word when the list is malformed.
std::string word_after_cte_list(BatchScanner& scanner) {
  // Each round reads one "name (columns) AS (query)", the columns being optional. In "WITH AS
  // (SELECT 1) DELETE" the word "as" is taken for the name and "(SELECT 1)" for its columns, so
  // "delete" stands where "as" is due and the list is refused.
  while (true) {
    scanner.skip_blanks_and_comments();
    if (scanner.read_word().empty()) return {};
    scanner.skip_blanks_and_comments();
    if (scanner.next_is('(')) scanner.skip_parenthesised();
    scanner.skip_blanks_and_comments();
    if (scanner.read_word() != "as") return {};
    scanner.skip_blanks_and_comments();
    if (!scanner.next_is('(')) return {};
    scanner.skip_parenthesised();
    scanner.skip_blanks_and_comments();
    if (!scanner.next_is(',')) break;
    scanner.step();
  }
  return scanner.read_word();
}

}  // namespace

bool is_dml_batch(std::string_view sql) {
  BatchScanner scanner(sql);
  scanner.skip_blanks_and_comments();
  std::string word = scanner.read_word();
  // A preamble ends only at a semicolon: "SET NOCOUNT ON" without one leaves no statement to
  // judge, and the batch counts as no data change.
  while (word == "declare" || word == "set") {
    if (!scanner.skip_past_semicolon()) return false;
    scanner.skip_blanks_and_comments();
    word = scanner.read_word();
  }
  if (word == "with") word = word_after_cte_list(scanner);
  return is_one_of(word, {"insert", "update", "delete", "merge"});
}

}  // namespace pelmar
