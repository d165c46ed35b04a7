/*
 * Compiles the patterns into one RE2 set and keeps it only if every step succeeds; an empty `set_`
 * therefore records a failure, and may_match then answers true.
 */
#include "history/pattern_prefilter.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <string>

namespace pelmar {

struct PatternPrefilter::Set {
  re2::RE2::Set patterns{re2::RE2::Options(), re2::RE2::UNANCHORED};
};

PatternPrefilter::PatternPrefilter(std::initializer_list<std::string_view> patterns) {
  auto set = std::make_unique<Set>();
  for (std::string_view pattern : patterns) {
    std::string error;
    // One refused pattern gives up the whole set: without it, may_match could answer false for a
    // text that pattern matches.
    if (set->patterns.Add(re2::StringPiece(pattern.data(), pattern.size()), &error) < 0) return;
  }
  // RE2 requires Compile before the first Match.
  if (set->patterns.Compile()) set_ = std::move(set);
}

PatternPrefilter::~PatternPrefilter() = default;

bool PatternPrefilter::may_match(std::string_view text) const {
  if (!set_) return true;
  re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
  // Null, because which patterns matched is not needed.
  if (set_->patterns.Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
  // The matcher gave up (its memory ran out): the passes decide.
  return error.kind != re2::RE2::Set::kNoError;
}

}  // namespace pelmar
