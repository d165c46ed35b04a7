#include "gate/redact/name_patterns.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(GlobMatch, WildcardsAndCase) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"*password*", "User_PASSWORD_hash", true},
      {"ssn", "SSN", true},
      {"ssn", "ssn2", false},
      {"s?n", "sun", true},
      {"s?n", "sn", false},
      {"*", "", true},
      {"a*", "a", true},
      {"*x*y", "axbxy", true},
      {"**", "anything", true},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", true},
      {"a*b", "a*b", true},
      // A "*" in the name is a letter to the pattern's run, never a match for the run itself.
      {"*_ssn", "*x_ssn", true},
      {"*é", "*aé", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "a", false},
      // An ASCII side against a non-ASCII one: "?" is one character of
      // several bytes, and a sign that lowers to an ASCII letter matches it.
      {"?", "\u00e9", true},
      {"??", "\u00e9", false},
      {"*SECRET*", "stra\u00dfe_secret", true},
      {"k", "\u212a", true},
      {"\u212a?", "ka", true},
  };
  for (const auto& [pattern, text, matches] : cases) {
    EXPECT_EQ(glob_match(pattern, text), matches) << pattern << " ~ " << text;
  }
}

TEST(MatchesAnyPattern, WholeNameOrLastPart) {
  const std::vector<std::string> patterns = {"*password*", "ssn"};
  EXPECT_TRUE(matches_any_pattern(patterns, "users.ssn"));
  EXPECT_TRUE(matches_any_pattern(patterns, "password_hash"));
  EXPECT_TRUE(matches_any_pattern(patterns, "a.password.b"));
  EXPECT_FALSE(matches_any_pattern(patterns, "ssn.users"));
  EXPECT_FALSE(matches_any_pattern({}, "ssn"));
  EXPECT_FALSE(matches_any_pattern({"users.ssn"}, "ssn"));
}

TEST(MaskSecretLike, ShowsOnlyPlainLabels) {
  EXPECT_EQ(mask_secret_like("  app  "), "app");
  EXPECT_EQ(mask_secret_like("psql (15.2) \u00b7 client"), "psql (15.2) \u00b7 client");
  EXPECT_EQ(mask_secret_like("psql;x"), std::nullopt);
  EXPECT_EQ(mask_secret_like("bob@example.com"), std::nullopt);
  EXPECT_EQ(mask_secret_like("http://x"), std::nullopt);
  EXPECT_EQ(mask_secret_like("0123456789abcdef0123"), std::nullopt);
  EXPECT_EQ(mask_secret_like("abcd1234efgh5678ijkl"), std::nullopt);
  EXPECT_EQ(mask_secret_like(std::string(49, 'a')), std::nullopt);
  EXPECT_EQ(mask_secret_like("   "), std::nullopt);
}

}  // namespace
}  // namespace pelmar
