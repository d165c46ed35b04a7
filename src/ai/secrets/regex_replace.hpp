// Replacement of every match of an RE2 pattern, left to right and without
// overlap, by a text the caller builds from the match's groups.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pelmar {

// groups[0] is the whole match; a group that took no part is empty.
using MatchRewrite = std::function<std::string(const std::vector<std::string_view>& groups)>;

std::string replace_matches(std::string_view text, const re2::RE2& pattern, const MatchRewrite& rewrite);

// Each match of the pattern in the text, in order, groups included.
void for_each_match(std::string_view text, const re2::RE2& pattern,
                    const std::function<void(const std::vector<std::string_view>& groups)>& visit);

}  // namespace pelmar
