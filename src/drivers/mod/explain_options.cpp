/*
 * Turns an EXPLAIN text as typed into a list of options and a statement, and builds a complete
 * EXPLAIN command from them. parse_explain_options strips the keyword, reads either a
 * parenthesised list or bare words, and takes what remains as the statement; build_explain parses
 * first and then adds its defaults. The helpers pass string views along, so the text they look
 * into must stay alive until the statement has been copied. Failures come back as query errors,
 * and build_explain hands on the parser's error unchanged.
 */
#include "drivers/mod/explain_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sql_text/sql_literals.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kKeywordLength = 7;  // "explain", "analyze", "analyse", "verbose"

bool only_option_bytes(std::string_view text, bool allow_apostrophe) {
  return std::all_of(text.begin(), text.end(),
                     [&](char byte) { return is_ascii_word_byte(byte) || (allow_apostrophe && byte == '\''); });
}

// Needs at least one word. Further words are joined with a space, and since a space is not an
// allowed byte, "format json yaml" is refused as a value. The name is lowered before the check, so
// its message shows the lowered form.
Result<ExplainOption> read_option(const std::vector<std::string_view>& words) {
  ExplainOption option{ascii_lowered(words.front()), "true"};
  if (!only_option_bytes(option.name, false)) {
    return fail(AppError::query(fmt::format("unrecognised EXPLAIN option “{}”", option.name)));
  }
  if (words.size() > 1) {
    option.value = fmt::format("{}", fmt::join(words.begin() + 1, words.end(), " "));
    if (!only_option_bytes(option.value, true)) {
      return fail(AppError::query(fmt::format("unrecognised value for EXPLAIN option “{}”", option.name)));
    }
  }
  return option;
}

// Reads "(...)" at the start of `text` into `options`; answers the rest.
Result<std::string_view> read_option_list(std::string_view text, std::vector<ExplainOption>& options) {
  const std::size_t close = text.find(')');
  if (close == std::string_view::npos) {
    return fail(AppError::query("EXPLAIN options are missing a closing parenthesis"));
  }
  // Relies on text starting with "(". For "(analyze) x" close is 8, so this takes the 7 bytes
  // between the parentheses.
  std::string_view list = text.substr(1, close - 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::vector<std::string_view> words = white_space_words(list.substr(0, comma));
    // Empty pieces are skipped, so "(analyze,, verbose )" gives two options and "()" gives none.
    if (!words.empty()) {
      auto option = read_option(words);
      if (!option) return fail(std::move(option).error());
      options.push_back(std::move(*option));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return trim_unicode_white_space_start(text.substr(close + 1));
}

// Reads leading ANALYZE / ANALYSE / VERBOSE words; answers the rest.
std::string_view read_bare_words(std::string_view text, std::vector<ExplainOption>& options) {
  while (true) {
    std::size_t letters = 0;
    while (letters < text.size() && is_ascii_letter(text[letters])) ++letters;
    // A word counts as an option just when white space follows it. "analyze" at the end of the
    // text and "verbose(x)" therefore stay part of the statement.
    if (letters != kKeywordLength || !starts_with_unicode_white_space(text.substr(letters))) return text;
    const std::string word = ascii_lowered(text.substr(0, letters));
    if (word == "analyze" || word == "analyse") {
      // Both spellings are stored as "analyze" here, while a parenthesised list keeps "analyse" as
      // written. That is why explain_has_analyze asks for both names.
      options.push_back({"analyze", "true"});
    } else if (word == "verbose") {
      options.push_back({"verbose", "true"});
    } else {
      return text;
    }
    text = trim_unicode_white_space_start(text.substr(letters));
  }
}

bool has_option(const std::vector<ExplainOption>& options, std::string_view name) {
  return std::any_of(options.begin(), options.end(), [&](const ExplainOption& option) { return option.name == name; });
}

}  // namespace

std::string strip_explain_keyword(std::string_view text) {
  text = trim_unicode_white_space_start(text);
  if (text.size() >= kKeywordLength && equals_ignoring_ascii_case(text.substr(0, kKeywordLength), "explain")) {
    const std::string_view rest = text.substr(kKeywordLength);
    // The byte after the keyword decides: "explain(format text) x" loses the keyword, "explained
    // x" stays as it is.
    if (rest.empty() || rest.front() == '(' || starts_with_unicode_white_space(rest))
      return std::string(trim_unicode_white_space_start(rest));
  }
  return std::string(text);
}

Result<ExplainRequest> parse_explain_options(std::string_view text) {
  // Owns the text that rest and statement point into, so it must live until the statement is
  // copied into the request.
  const std::string stripped = strip_explain_keyword(text);
  std::string_view rest = stripped;
  ExplainRequest request;
  if (rest.starts_with('(')) {
    auto after = read_option_list(rest, request.options);
    if (!after) return fail(std::move(after).error());
    rest = *after;
  } else {
    rest = read_bare_words(rest, request.options);
  }
  const std::string_view statement = explain_statement_body(rest);
  // The body loses its trailing semicolons first, so "explain ;" ends up empty. The check for a
  // leading ";" catches texts such as "; select 1".
  if (statement.empty() || statement.front() == ';') return fail(AppError::query("nothing to explain"));
  request.statement = std::string(statement);
  return request;
}

std::string_view explain_statement_body(std::string_view text) {
  // Just an unbroken run of semicolons at the end is removed: "select 1;;" becomes "select 1", but
  // "select 1; ;" becomes "select 1;" because the space stops the loop.
  text = trim_unicode_white_space(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  return trim_unicode_white_space_end(text);
}

bool explain_option_on(const std::vector<ExplainOption>& options, std::string_view name) {
  // With duplicates, one option that is on is enough, wherever it stands in the list.
  return std::any_of(options.begin(), options.end(), [name](const ExplainOption& option) {
    if (option.name != name) return false;
    return option.value.empty() || !is_one_of(ascii_lowered(option.value), {"0", "off", "false"});
  });
}

bool explain_has_analyze(const std::vector<ExplainOption>& options) {
  return explain_option_on(options, "analyze") || explain_option_on(options, "analyse");
}

Result<std::string> build_explain(std::string_view text) {
  auto request = parse_explain_options(text);
  if (!request) return fail(std::move(request).error());
  // Must be read before the loop below, which moves the names out of the options; a later search
  // could no longer find "costs".
  const bool has_costs = has_option(request->options, "costs");
  std::vector<std::pair<std::string, std::string>> pairs;
  // For "explain analyze select 1;" the pairs become format json, analyze true, costs true. With
  // "(costs off, format yaml) x" neither default is added and the user's order stands.
  if (!has_option(request->options, "format")) pairs.emplace_back("format", "json");
  for (ExplainOption& option : request->options) pairs.emplace_back(std::move(option.name), std::move(option.value));
  if (!has_costs) pairs.emplace_back("costs", "true");
  return fmt::format("EXPLAIN ({}) {}", fmt::join(explain_option_items(pairs), ", "), request->statement);
}

}  // namespace pelmar
