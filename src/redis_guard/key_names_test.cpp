/*
 * Tests escaping and reading back as a pair: a name must give the expected text and then return to
 * its own bytes. Backslashes that escaping can't produce must be refused.
 */
#include "redis_guard/key_names.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(RedisKeyNames, EscapedFormReadsBackToTheSameBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"user:1", "user:1"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\\b", "a\\\\b"},
      {"\\x41", "\\\\x41"},  // a text name that looks escaped stays apart from the byte
      {"bin:\xFF\xFEz", "bin:\\xff\\xfez"},
      {"\xC3", "\\xc3"},  // a cut sequence
      {"\xE2\x82", "\\xe2\\x82"},
      {"", ""},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(escape_redis_key(bytes), std::string(shown)) << shown;
    EXPECT_EQ(unescape_redis_key(escape_redis_key(bytes)).value(), bytes) << shown;
  }
  // The explicit length keeps the NUL, where a plain literal would end the string after one byte.
  const std::string with_nul("\xFF\0z", 3);
  EXPECT_EQ(escape_redis_key(with_nul), std::string("\\xff\0z", 6));
  EXPECT_EQ(unescape_redis_key(escape_redis_key(with_nul)).value(), with_nul);
  // Upper-case digits are read too, though escaping writes lower case.
  EXPECT_EQ(unescape_redis_key("\\xFF").value(), "\xFF");
}

TEST(RedisKeyNames, AStrayBackslashIsRefused) {
  // A backslash at the end, an unknown escape, a missing digit, a non-hex digit and no digits at
  // all.
  for (std::string_view shown : {"a\\", "a\\n", "\\x4", "\\xg1", "\\x"}) {
    const auto bytes = unescape_redis_key(shown);
    ASSERT_FALSE(bytes.has_value()) << shown;
    EXPECT_EQ(bytes.error(), "A backslash in a key name must be written \\\\ (or \\xNN for a byte that isn't text).");
  }
}

}  // namespace
}  // namespace pelmar
