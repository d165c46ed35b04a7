/*
 * Joins a label and the values to be signed with bars, then turns the HMAC-SHA256 of that text
 * into 64 hex characters. Requests and replies share one layout, in which the body stands as its
 * own SHA-256, so the signed text stays short for a body of any size. Signer and verifier must
 * build the same text byte for byte, so a change to a label, the order or a separator has to reach
 * both.
 */
#include "rooms/wire/room_signatures.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace pelmar {
namespace {

// Each ends in the bar that parts it from the first value.
constexpr std::string_view kRequestLabel = "pelmar-room-req-v1|";
constexpr std::string_view kHelloLabel = "pelmar-room-srv-v1|";
constexpr std::string_view kResponseLabel = "pelmar-room-rsp1|";
// A label that gains or loses a character stops the build; a change of equal length still passes.
static_assert(kRequestLabel.size() == 19 && kHelloLabel.size() == 19 && kResponseLabel.size() == 17);

// Takes unsigned bytes because a negative char would shift to a negative index. The high half
// comes first and zeros are kept, so 0x05 gives "05" and the text is twice `count` long.
std::string hex_of(const unsigned char* bytes, std::size_t count) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t at = 0; at < count; ++at) {
    text += kDigits[bytes[at] >> 4];
    text += kDigits[bytes[at] & 0x0f];
  }
  return text;
}

// The key is the token's characters as they stand, not the bytes its hex would decode to.
std::string signed_hex(std::string_view token, const std::string& text) {
  const std::array<unsigned char, 32> mac = hmac_sha256(token, text);
  return hex_of(mac.data(), mac.size());
}

// With number 7 the text is the label, the nonce, "|7|" and the body's hash. Without the bar,
// nonce "ab1" with 2 and nonce "ab" with 12 would both read "ab12".
std::string numbered_text(std::string_view label, std::string_view server_nonce, std::uint64_t seq,
                          std::string_view body) {
  std::string text(label);
  text += server_nonce;
  text += '|';
  text += std::to_string(seq);
  text += '|';
  text += sha256_hex(body);
  return text;
}

}  // namespace

// `bytes` counts raw bytes, so 8 gives 16 characters. RAND_bytes takes an int, which the count has
// to fit.
std::string random_hex_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // Nothing in the rooms can go on without secure randomness.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) std::abort();
  return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_of(digest.data(), digest.size());
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &length);
  return mac;
}

// The client's nonce comes first; swapping two different nonces gives another proof.
std::string sign_hello_proof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce) {
  std::string text(kHelloLabel);
  text += client_nonce;
  text += '|';
  text += server_nonce;
  return signed_hex(token, text);
}

std::string sign_room_request(std::string_view token, std::string_view server_nonce, std::uint64_t seq,
                              std::string_view body) {
  return signed_hex(token, numbered_text(kRequestLabel, server_nonce, seq, body));
}

std::string sign_room_response(std::string_view token, std::string_view server_nonce, std::uint64_t seq,
                               std::string_view body) {
  return signed_hex(token, numbered_text(kResponseLabel, server_nonce, seq, body));
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp tells only equal from unequal, not an order. Two empty texts are settled before
  // it, as an empty view may hold a null pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Capitals are refused because hex_of writes lower case and signatures are compared character by
// character.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace pelmar
