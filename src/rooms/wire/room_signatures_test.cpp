/*
 * Checks the digests against known values, then that a signature changes with its inputs, then the
 * comparison and the hex check. The known values matter because signing and verifying with the
 * same code would agree even if both were wrong. The signature cases start from one fixed token
 * and nonce, so a difference comes from the input that was changed.
 */
#include "rooms/wire/room_signatures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

namespace pelmar {
namespace {

// Token and nonce have the 64 characters that random_hex_token gives by default.
const std::string kToken(64, 'a');
const std::string kNonce(64, 'b');

// hmac_sha256 returns raw bytes and hex_of is local to its source file, so the test brings its own
// conversion.
TEST(RoomSignatures, HmacMatchesThePublishedVectors) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  const auto hex = [](const std::array<unsigned char, 32>& mac) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : mac) {
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0x0f];
    }
    return text;
  };
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC hashes a key of more than 64 bytes before using it, so these 131 bytes take a path the
  // short key doesn't.
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RoomSignatures, EachKindAndEveryInputChangesTheSignature) {
  const std::string request = sign_room_request(kToken, kNonce, 7, "{}");
  EXPECT_EQ(request.size(), 64U);
  EXPECT_TRUE(is_hex64(request));
  EXPECT_NE(request, sign_room_response(kToken, kNonce, 7, "{}"));
  EXPECT_NE(request, sign_hello_proof(kToken, kNonce, kNonce));
  EXPECT_NE(request, sign_room_request(kToken, kNonce, 8, "{}"));
  EXPECT_NE(request, sign_room_request(kToken, std::string(64, 'c'), 7, "{}"));
  // The body is hashed as bytes, not as parsed JSON, so a trailing space or line feed alone
  // changes the signature.
  for (const std::string_view body : {"{} ", "{}\n", "[]"})
    EXPECT_NE(request, sign_room_request(kToken, kNonce, 7, body));
  EXPECT_NE(request, sign_room_request(std::string(64, 'd'), kNonce, 7, "{}"));
  // The same inputs give the same signature; no clock or random value enters it, which is what
  // lets the other side recompute it.
  EXPECT_EQ(request, sign_room_request(kToken, kNonce, 7, "{}"));
  EXPECT_NE(sign_room_request(kToken, kNonce, std::numeric_limits<std::uint64_t>::max(), ""),
            sign_room_request(kToken, kNonce, 1, ""));
}

TEST(RoomSignatures, ComparisonAndHexChecks) {
  const std::string signature = sign_room_request(kToken, kNonce, 1, "");
  std::string capitals = signature;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(constant_time_eq(signature, signature));
  EXPECT_FALSE(constant_time_eq(signature, capitals));
  // A text that is a prefix of the other is still unequal: 63 characters against 64.
  EXPECT_FALSE(constant_time_eq(signature.substr(0, 63), signature));
  EXPECT_TRUE(constant_time_eq("", ""));

  struct Case {
    std::string text;
    bool hex;
  };
  // The wrong characters stand last, so a check that stopped early would miss them; "A" and "g"
  // lie just outside what is accepted.
  const Case cases[] = {{std::string(64, '0'), true},        {std::string(63, 'f'), false},
                        {std::string(65, 'f'), false},       {std::string(63, 'a') + "A", false},
                        {std::string(63, 'a') + "g", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_hex64(c.text), c.hex) << c.text;
  for (int round = 0; round < 20; ++round) EXPECT_TRUE(is_hex64(random_hex_token()));
  EXPECT_NE(random_hex_token(), random_hex_token());
}

}  // namespace
}  // namespace pelmar
