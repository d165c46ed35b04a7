/*
 * Reads the tokens of a plan's call into one source per argument, and compares argument types with
 * a routine's parameter types. The path starts at the opening parenthesis: call_arguments cuts the
 * list at top-level commas, and argument_source turns a piece into a type, a column or nothing.
 * One piece it can't read makes the whole call unreadable, so a caller never gets a partial list.
 * routine_parameters_of supplies the other side from the catalog's text, and may_take joins the
 * two once the caller has a set of types for each argument.
 */
#include "gate/readonly/call_arguments.hpp"

#include <algorithm>
#include <array>

#include "text/text.hpp"

namespace pelmar {
namespace {

using plan_expression::is_name;
using plan_expression::is_punct;
using plan_expression::Kind;
using plan_expression::Token;

constexpr auto kPlainTypes = std::to_array<std::string_view>({"text",
                                                              "integer",
                                                              "bigint",
                                                              "smallint",
                                                              "numeric",
                                                              "boolean",
                                                              "character varying",
                                                              "character",
                                                              "real",
                                                              "double precision",
                                                              "date",
                                                              "timestamp without time zone",
                                                              "timestamp with time zone",
                                                              "time without time zone",
                                                              "interval",
                                                              "uuid",
                                                              "json",
                                                              "jsonb",
                                                              "bytea",
                                                              "name",
                                                              "oid"});

// True for empty text too, so both callers test for emptiness first.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_keyword_at(const std::vector<Token>& tokens, std::size_t index, std::string_view word) {
  return index < tokens.size() && tokens[index].kind == Kind::word && tokens[index].text == word;
}

// Tokens [begin, end) are one operand: one token, a qualified name, or one parenthesized group.
bool single_operand(const std::vector<Token>& tokens, std::size_t begin, std::size_t end) {
  if (end == begin + 1) return tokens[begin].kind != Kind::op && tokens[begin].kind != Kind::punct;
  if (end == begin + 3 && is_name(tokens, begin) && is_punct(tokens, begin + 1, '.') && is_name(tokens, begin + 2))
    return true;
  // Matching ends alone don't prove one group: `(a) + (b)` also starts with "(" and ends with ")".
  // The walk refuses it because the depth is back to 0 at the first ")", before the last token.
  if (!is_punct(tokens, begin, '(') || !is_punct(tokens, end - 1, ')')) return false;
  int depth = 0;
  for (std::size_t at = begin; at < end; ++at) {
    if (is_punct(tokens, at, '(')) ++depth;
    if (is_punct(tokens, at, ')')) --depth;
    if (depth == 0 && at + 1 < end) return false;
  }
  return true;
}

// The argument in tokens [begin, end): a small integer, a cast of one
// operand to a plain type, or a column.
std::optional<ArgumentSource> argument_source(const std::vector<Token>& tokens, std::size_t begin, std::size_t end) {
  if (begin >= end) return std::nullopt;
  if (end == begin + 1 && tokens[begin].kind == Kind::number) {
    const std::string& digits = tokens[begin].text;
    // A constant with a point and no exponent is numeric.
    const bool decimal = std::ranges::count(digits, '.') == 1 &&
                         std::ranges::all_of(digits, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    // `1.5` is numeric; a lone `.` has size 1, falls through and is refused by the digit test
    // below.
    if (decimal && digits.size() > 1) return ArgumentSource{{"numeric"}, std::nullopt, ""};
    // Nine digits at most: 999999999 fits a 4-byte integer, while a ten-digit number may not and
    // would have another type.
    if (digits.empty() || digits.size() > 9 || !all_digits(digits)) return std::nullopt;
    return ArgumentSource{{"integer"}, std::nullopt, ""};
  }
  // A cast of one operand that spans the argument.
  std::size_t cast = end;
  // The last cast outside parentheses wins. In `a::text::name` that leaves `a::text` before it,
  // which is no single operand, so it is refused; `(a::text)::name` passes, the inner cast being
  // at depth 1.
  int depth = 0;
  for (std::size_t at = begin; at < end; ++at) {
    if (is_punct(tokens, at, '(')) ++depth;
    if (is_punct(tokens, at, ')')) --depth;
    if (depth == 0 && tokens[at].kind == Kind::cast) cast = at;
  }
  if (cast != end) {
    // The type must run exactly to the end: anything after it, such as an operator, would change
    // the argument's type.
    if (plan_expression::skip_type(tokens, cast) != end || !single_operand(tokens, begin, cast)) return std::nullopt;
    std::string type;
    // Joins the type's words with single spaces, as kPlainTypes spells them; a length in
    // parentheses ends the loop, so `character varying(20)` gives `character varying`.
    for (std::size_t at = cast + 1; at < end && tokens[at].kind == Kind::word; ++at) {
      type += (type.empty() ? "" : " ") + tokens[at].text;
    }
    if (!is_plain_type(type)) return std::nullopt;
    return ArgumentSource{{type}, std::nullopt, ""};
  }
  if (end == begin + 1 && tokens[begin].kind == Kind::word) {
    return ArgumentSource{{}, std::nullopt, unicode_lower(tokens[begin].text)};
  }
  if (end == begin + 3 && is_name(tokens, begin) && is_punct(tokens, begin + 1, '.') && is_name(tokens, begin + 2)) {
    return ArgumentSource{{}, tokens[begin].text, unicode_lower(tokens[begin + 2].text)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ArgumentSource> operand_source(const std::vector<Token>& tokens, std::size_t begin, std::size_t end) {
  return argument_source(tokens, begin, end);
}

// `1|false|integer|text` gives one default, not loose, and the types integer and text.
std::optional<RoutineParameters> routine_parameters_of(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    parts.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // At most three digits, so std::stoul can neither throw nor overflow below.
  if (parts.size() < 2 || parts[0].empty() || parts[0].size() > 3 || !all_digits(parts[0]) ||
      (parts[1] != "true" && parts[1] != "false")) {
    return std::nullopt;
  }
  RoutineParameters parameters{{parts.begin() + 2, parts.end()}, std::stoul(parts[0]), parts[1] == "true"};
  // A routine without parameters is written with one empty part.
  if (parameters.types.size() == 1 && parameters.types.front().empty()) parameters.types.clear();
  return parameters;
}

bool is_plain_type(std::string_view type) { return std::ranges::find(kPlainTypes, type) != kPlainTypes.end(); }

std::optional<std::vector<ArgumentSource>> call_arguments(const std::vector<Token>& tokens, std::size_t open) {
  std::vector<ArgumentSource> arguments;
  std::size_t start = open + 1;
  // An aggregate's ORDER BY sorts what it is given and passes nothing more.
  bool sorting = false;
  int depth = 0;
  for (std::size_t at = open + 1; at < tokens.size(); ++at) {
    if (is_punct(tokens, at, '(') || is_punct(tokens, at, '[')) ++depth;
    const bool closes = is_punct(tokens, at, ')') || is_punct(tokens, at, ']');
    // The keywords are matched in upper case only, and at depth 0, so an ORDER BY inside a nested
    // call doesn't end this argument.
    const bool orders =
        depth == 0 && !sorting && is_keyword_at(tokens, at, "ORDER") && is_keyword_at(tokens, at + 1, "BY");
    if ((closes && depth == 0) || (depth == 0 && !sorting && is_punct(tokens, at, ',')) || orders) {
      if (sorting) return arguments;
      // `f()` is a call with no arguments, but in `f(a, )` the empty last piece reaches
      // argument_source and makes the call unreadable.
      if (at == start && closes && arguments.empty()) return arguments;  // no arguments
      std::optional<ArgumentSource> source = argument_source(tokens, start, at);
      if (!source) return std::nullopt;
      arguments.push_back(std::move(*source));
      if (closes) return arguments;
      // From here commas are ignored until the closing parenthesis: `array_agg(x ORDER BY y, z)`
      // yields x alone.
      sorting = orders;
      start = at + 1;
      continue;
    }
    if (closes) --depth;
  }
  return std::nullopt;
}

bool may_take(const RoutineParameters& parameters, const std::vector<std::set<std::string>>& arguments,
              const std::set<std::string>& implicit_casts) {
  if (parameters.loose) return true;
  // With three parameters and one default, two or three arguments fit. Adding the defaults avoids
  // subtracting unsigned sizes, which could wrap.
  if (arguments.size() > parameters.types.size() || arguments.size() + parameters.defaults < parameters.types.size()) {
    return false;
  }
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& parameter = parameters.types[at];
    // One possible type that equals the parameter's or casts to it is enough; an argument with no
    // known types fits nothing.
    const bool takes = std::ranges::any_of(arguments[at], [&](const std::string& type) {
      return type == parameter || implicit_casts.contains(type + ">" + parameter);
    });
    if (!takes) return false;
  }
  return true;
}

}  // namespace pelmar
