#include "ai/secrets/regex_replace.hpp"

#include <re2/re2.h>

namespace pelmar {

void for_each_match(std::string_view text, const re2::RE2& pattern,
                    const std::function<void(const std::vector<std::string_view>& groups)>& visit) {
  const int group_count = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(group_count));
  std::vector<std::string_view> groups(pieces.size());
  std::size_t position = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (position <= text.size() &&
         pattern.Match(whole, position, text.size(), re2::RE2::UNANCHORED, pieces.data(), group_count)) {
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      groups[index] = pieces[index].data() == nullptr ? std::string_view{}
                                                      : std::string_view(pieces[index].data(), pieces[index].size());
    }
    visit(groups);
    const std::size_t match_end = static_cast<std::size_t>(pieces[0].data() - text.data()) + pieces[0].size();
    // An empty match moves on by one byte so the scan always ends.
    position = pieces[0].empty() ? match_end + 1 : match_end;
  }
}

std::string replace_matches(std::string_view text, const re2::RE2& pattern, const MatchRewrite& rewrite) {
  std::string output;
  output.reserve(text.size());
  std::size_t copied = 0;
  for_each_match(text, pattern, [&](const std::vector<std::string_view>& groups) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    output.append(text.substr(copied, start - copied));
    output += rewrite(groups);
    copied = start + groups[0].size();
  });
  output.append(text.substr(copied));
  return output;
}

}  // namespace pelmar
