/*
 * Table-driven checks of trimming, decoding, number parsing and ASCII case, with inputs written as
 * raw bytes. They pin down the edges: look-alikes of white space, cut or forbidden sequences, and
 * numbers at and just past their limit.
 */
#include "ssh_config/text_scan.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pelmar::text {
namespace {

TEST(TextScan, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  // Literals are split after a hex escape because a following "a" would be read as another hex
  // digit. The lone 0xFF decodes to U+FFFD but comes back as the original byte, since trimming
  // only cuts the view.
  for (const auto& [input, trimmed] : std::initializer_list<Case>{
           {"  a b \t\r\n", "a b"},
           {"\xC2\xA0"
            "a"
            "\xE3\x80\x80",
            "a"},  // no-break space, ideographic space
           {"\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a"},  // zero-width space is no white space
           {"\xEF\xBB\xBF"
            "a",
            "\xEF\xBB\xBF"
            "a"},  // nor is the byte-order mark
           {" \xFF ", "\xFF"},
           {"   ", ""},
       }) {
    EXPECT_EQ(trim(input), trimmed) << input;
  }
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(TextScan, DecodesAndReplacesLikeTheStandard) {
  EXPECT_EQ(decode_char("\xE2\x82\xAC", 0).code, U'\u20AC');
  EXPECT_EQ(decode_char("\xE2\x82"
                        "A",
                        0)
                .length,
            2u);                                       // the longest valid beginning
  // 0xED allows a second byte up to 0x9F, so 0xA0 is refused.
  EXPECT_FALSE(decode_char("\xED\xA0\x80", 0).valid);  // a surrogate
  EXPECT_FALSE(decode_char("\xC0\xAF", 0).valid);      // an overlong form
  // The cut pair E2 82 gives one replacement, not two, and the "b" that broke it survives.
  EXPECT_EQ(lossy_utf8("a\xE2\x82"
                       "b\xFF"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(TextScan, PlainUnsignedNumbers) {
  constexpr std::uint64_t kPort = std::numeric_limits<std::uint16_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  for (const auto& [text, value] : std::initializer_list<Case>{
           {"5432", 5432},
           {"+22", 22},
           {"0065535", 65535},
           {"65536", std::nullopt},
           {"99999999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"++1", std::nullopt},
           {" 1", std::nullopt},
           {"1a", std::nullopt},
       }) {
    EXPECT_EQ(parse_plain_unsigned(text, kPort), value) << text;
  }
  // The limit itself is accepted: before the last digit the value is 429496729, exactly (max - 5)
  // / 10.
  EXPECT_EQ(parse_plain_unsigned("4294967295", std::numeric_limits<std::uint32_t>::max()), 4294967295u);
}

TEST(TextScan, AsciiCase) {
  // The two bytes of the accented capital stay as they are, as only A to Z are lowered.
  EXPECT_EQ(ascii_lower("JDBC:\xC3\x89"), "jdbc:\xC3\x89");
  EXPECT_TRUE(starts_with_ascii_ci("JdBc:x", "jdbc:"));
  EXPECT_FALSE(starts_with_ascii_ci("jdb", "jdbc:"));
  EXPECT_TRUE(equals_ascii_ci("NONE", "none"));
}

}  // namespace
}  // namespace pelmar::text
