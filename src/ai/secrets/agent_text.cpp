/*
 * Prepares text for the agent by replacing look-alikes of a block tag with a plain note and by
 * cutting long text to a number of characters. Patterns for the known tags live in a static table;
 * remove_block_tags builds one on the spot for any other tag.
 */
#include "ai/secrets/agent_text.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "ai/secrets/regex_replace.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

std::string tag_pattern_text(std::string_view tag) {
  // The word boundary keeps longer names out: "pelmar_contexts" doesn't match "pelmar_context". A
  // tag without ">" matches up to the end of the text.
  return R"((?i)<\s*/?\s*)" + RE2::QuoteMeta(std::string(tag)) + R"(\b[^>]*>?)";
}

// The application's block tags are compiled once and shared; any other tag
// (none today) is compiled for its call.
const re2::RE2* known_tag_pattern(std::string_view tag) {
  static constexpr std::array<std::string_view, 5> kTags{"pelmar_context", "pelmar_glossary", "pelmar_history",
                                                         "pelmar_file", "pelmar_data"};
  static const auto kPatterns = [] {
    std::array<std::unique_ptr<re2::RE2>, kTags.size()> patterns;
    for (std::size_t index = 0; index < kTags.size(); ++index) {
      patterns[index] = std::make_unique<re2::RE2>(tag_pattern_text(kTags[index]));
    }
    return patterns;
  }();
  for (std::size_t index = 0; index < kTags.size(); ++index) {
    if (kTags[index] == tag) return kPatterns[index].get();
  }
  return nullptr;
}

}  // namespace

std::string remove_block_tags(std::string_view text, std::string_view tag) {
  const std::string replacement = "[" + std::string(tag) + " tag removed]";
  const auto rewrite = [&](const auto&) { return replacement; };
  if (const re2::RE2* pattern = known_tag_pattern(tag)) return replace_matches(text, *pattern, rewrite);
  const re2::RE2 pattern(tag_pattern_text(tag));
  return replace_matches(text, pattern, rewrite);
}

std::string clip_chars(std::string_view text, std::size_t limit) {
  const std::size_t count = count_chars(text);
  if (count <= limit) return std::string(text);
  // The early return guarantees count > limit, so the subtraction can't wrap.
  return std::string(first_chars(text, limit)) + "\u2026 (+" + std::to_string(count - limit) + " chars)";
}

}  // namespace pelmar
