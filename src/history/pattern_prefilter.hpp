// One pass over a text that tells whether any of several patterns could
// match it, so that texts none of them matches skip a pass per pattern.
// Built once and then only read: any thread may ask.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

namespace pelmar {

class PatternPrefilter {
 public:
  // The patterns as the RE2 objects they stand for are given them (default options).
  PatternPrefilter(std::initializer_list<std::string_view> patterns);
  ~PatternPrefilter();
  PatternPrefilter(const PatternPrefilter&) = delete;
  PatternPrefilter& operator=(const PatternPrefilter&) = delete;

  // False only when none of the patterns matches anywhere in the text; a
  // pattern set that couldn't be built or run answers true.
  bool may_match(std::string_view text) const;

 private:
  struct Set;
  std::unique_ptr<Set> set_;  // none when a pattern or the set was refused
};

}  // namespace pelmar
