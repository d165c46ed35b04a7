/*
 * Checks how typed codes are parsed, which texts the guard lets through, how evenly generated
 * symbols fall, and the form of random tokens. The first two tests run over tables of texts, the
 * third draws 100,000 codes and counts their symbols. The tests call the code directly, with no
 * fixture or files.
 */
#include "rooms/room_codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

namespace pelmar {
namespace {

TEST(RoomCodes, TypedFormsReadBackCanonical) {
  struct Case {
    std::string_view typed;
    std::optional<std::string_view> canonical;
  };
  // The accepted forms differ in case, outer white space and separators. The refused ones have a
  // symbol too few or too many, another prefix, a symbol outside the alphabet, or a tab or en dash
  // in a separator's place.
  const Case cases[] = {
      {"  plm-k7q-4mx \n", "PLM-K7Q-4MX"}, {"PLM K7Q 4MX", "PLM-K7Q-4MX"},
      {"PLM_K7Q_4MX", "PLM-K7Q-4MX"},      {"PLMK7Q4MX", "PLM-K7Q-4MX"},
      {"PLM--K7Q__4MX", "PLM-K7Q-4MX"},    {"PLM-K7Q-4M", std::nullopt},
      {"PLM-K7Q-4MXX", std::nullopt},      {"PLN-K7Q-4MX", std::nullopt},
      {"PLM-K7Q-4MO", std::nullopt},       {"PLM-K7Q-4M1", std::nullopt},
      {"PLM-K7Q\t4MX", std::nullopt},      {"PLM\u2013K7Q\u20134MX", std::nullopt},
      {"PLM-K7Q-4M\u00c9", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_room_code(c.typed);
    if (c.canonical) {
      ASSERT_TRUE(parsed) << c.typed;
      EXPECT_EQ(*parsed, *c.canonical) << c.typed;
    } else {
      EXPECT_FALSE(parsed) << c.typed << " read as " << parsed.value_or("");
    }
  }
}

TEST(RoomCodes, OnlyCanonicalCodesMayNameAFile) {
  EXPECT_TRUE(require_room_code("PLM-K7Q-4MX"));
  // The first three read as a code but aren't written in its canonical form; the last two carry a
  // slash, which in a file name would lead to another path.
  for (std::string_view other : {"plm-k7q-4mx", "PLMK7Q4MX", " PLM-K7Q-4MX", "../PLM-K7Q-4MX", "PLM-K7Q-4MX/"}) {
    auto refused = require_room_code(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().message, kNoOpenRoom);
    EXPECT_EQ(refused.error().kind, ErrorKind::queryError);
  }
}

// 600,000 symbols over 32 buckets: 18,750 expected each; a bias of the low
// five bits of a byte (a modulo of a non-multiple) would stand far outside
// six standard deviations (about 800).
TEST(RoomCodes, GeneratedCodesAreCanonicalAndEvenlySpread) {
  std::array<std::size_t, 32> counts{};
  constexpr std::size_t kCodes = 100'000;
  for (std::size_t round = 0; round < kCodes; ++round) {
    const std::string code = generate_room_code();
    ASSERT_TRUE(require_room_code(code)) << code;
    // In PLM-XXX-XXX these are the places of the random symbols; 0 to 3 and 7 hold the prefix and
    // the hyphens.
    for (std::size_t index : {4U, 5U, 6U, 8U, 9U, 10U}) ++counts[kRoomCodeAlphabet.find(code[index])];
  }
  const double expected = kCodes * 6.0 / 32.0;
  for (std::size_t symbol = 0; symbol < counts.size(); ++symbol) {
    EXPECT_NEAR(static_cast<double>(counts[symbol]), expected, 800.0) << kRoomCodeAlphabet[symbol];
  }
}

TEST(RoomCodes, TokensAreLowerHexOfTheirLength) {
  const std::string token = random_hex_token(16);
  EXPECT_EQ(token.size(), 32U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, random_hex_token(16));
}

}  // namespace
}  // namespace pelmar
