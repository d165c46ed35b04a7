// Matching against a pattern where "?" is any one element and "*" any run,
// elements compared after `fold` (their lower case, or themselves).
#pragma once

#include <cstddef>
#include <optional>

namespace pelmar {

template <typename Text, typename Fold>
bool wildcard_match(const Text& pattern, const Text& given, Fold fold) {
  std::size_t pattern_at = 0;
  std::size_t given_at = 0;
  std::optional<std::size_t> star;
  std::size_t star_given = 0;
  while (given_at < given.size()) {
    // A "*" is a run before it is anything else: compared as a letter, it
    // would match a "*" in the text and never stand for the run after it.
    if (pattern_at < pattern.size() && pattern[pattern_at] == '*') {
      star = pattern_at++;
      star_given = given_at;
    } else if (pattern_at < pattern.size() &&
               (pattern[pattern_at] == '?' || fold(pattern[pattern_at]) == fold(given[given_at]))) {
      ++pattern_at;
      ++given_at;
    } else if (star) {
      pattern_at = *star + 1;
      given_at = ++star_given;
    } else {
      return false;
    }
  }
  while (pattern_at < pattern.size() && pattern[pattern_at] == '*') ++pattern_at;
  return pattern_at == pattern.size();
}

}  // namespace pelmar
