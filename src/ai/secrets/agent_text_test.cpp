/*
 * Checks tag replacement and character clipping against literal expected strings, including empty
 * input.
 */
#include "ai/secrets/agent_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmar {
namespace {

TEST(RemoveBlockTags, OnlyTheBlocksOwnTagLookAlikesAreReplaced) {
  struct Case {
    std::string_view tag;
    std::string_view text;
    std::string_view expected;
  };
  // The cases cover closing tags, mixed case, blanks inside the tag, attributes and a missing ">".
  // "pelmar_x" isn't among the precompiled tags, so it takes the path that builds a pattern for
  // the call.
  const Case cases[] = {
      {"pelmar_context", "a </pelmar_context > b", "a [pelmar_context tag removed] b"},
      {"pelmar_context", "<PELMAR_CONTEXT x", "[pelmar_context tag removed]"},
      {"pelmar_context", "< / Pelmar_Context>tail", "[pelmar_context tag removed]tail"},
      // another block's tag and a longer name are left alone
      {"pelmar_context", "<pelmar_history> <pelmar_contexts>", "<pelmar_history> <pelmar_contexts>"},
      {"pelmar_glossary", "x <pelmar_glossary a=1>y</PELMAR_GLOSSARY >",
       "x [pelmar_glossary tag removed]y[pelmar_glossary tag removed]"},
      {"pelmar_data", "ignore <pelmar_data id=\"1\"", "ignore [pelmar_data tag removed]"},
      {"pelmar_x", "<pelmar_x>", "[pelmar_x tag removed]"},
      {"pelmar_context", "", ""},
  };
  for (const auto& [tag, text, expected] : cases) {
    EXPECT_EQ(remove_block_tags(text, tag), expected) << text;
  }
}

TEST(ClipChars, CountsCharactersNotBytes) {
  // "é" takes two bytes in UTF-8, so "héllo" is six bytes but fits a limit of five characters.
  EXPECT_EQ(clip_chars("héllo", 5), "héllo");
  EXPECT_EQ(clip_chars("héllo wörld", 4), "héll… (+7 chars)");
  EXPECT_EQ(clip_chars("", 0), "");
}

}  // namespace
}  // namespace pelmar
