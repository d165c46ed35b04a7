/*
 * Checks both directions of the codec against tables of cases. Decoding must give the exact bytes
 * or the exact failure text, and encoding must agree whether it starts a new string or appends to
 * one.
 */
#include "helpers/base64.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(DecodeBase64, DecodesCanonicalTextAndRefusesEverythingElse) {
  // "QR==" differs from the valid "QQ==" only in bits that no output byte uses, and "-_8=" uses
  // the URL-safe alphabet, so both must fail.
  const struct {
    std::string_view text;
    std::string_view bytes;   // when it decodes
    std::string_view reason;  // when it fails
  } cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"TWFu", "Man", ""},
      {"/+/+", "\xFF\xEF\xFE", ""},
      {"QQ", "", "Invalid padding."},
      {"QQ=", "", "Invalid padding."},
      {"QQ===", "", "Invalid padding."},
      {"QUJD=", "", "Invalid padding."},
      {"====", "", "Invalid padding."},
      {"QQ==QQ==", "", "Invalid padding."},
      {"Q", "", "Invalid input length."},
      {"QUJDR", "", "Invalid input length."},
      {"QR==", "", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "", "Invalid last symbol 74, offset 2."},
      {"QU#D", "", "Invalid symbol 35, offset 2."},
      {"QU JD", "", "Invalid symbol 32, offset 2."},
      {"-_8=", "", "Invalid symbol 45, offset 0."},
      {"QUJD\n", "", "Invalid symbol 10, offset 4."},
  };
  for (const auto& test : cases) {
    auto decoded = decode_base64(test.text);
    // An empty reason marks a row that must decode, so the first row expects success with no
    // bytes.
    if (test.reason.empty()) {
      ASSERT_TRUE(decoded) << test.text << ": " << decoded.error();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), test.bytes) << test.text;
    } else {
      // Stops here if decoding succeeded, as there would be no error to read.
      ASSERT_FALSE(decoded) << test.text;
      EXPECT_EQ(decoded.error(), test.reason) << test.text;
    }
  }
}

// Appending keeps what the text held: cells are refilled in place.
TEST(EncodeBase64, PadsAndAppendsAfterWhatIsThere) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"Man", "TWFu"}, {"\xFF\xEF\xFE", "/+/+"}};
  for (const auto& test : cases) {
    EXPECT_EQ(encode_base64(test.bytes), test.text);
    std::string text = "kept:";
    // The prefix is five characters long, so the output starts at an offset that is no multiple of
    // four.
    append_base64(text, test.bytes);
    EXPECT_EQ(text, "kept:" + std::string(test.text));
  }
}

}  // namespace
}  // namespace pelmar
