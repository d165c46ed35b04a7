// The keyed values of the room endpoint and its client: both share the
// bridge token of agent-bridge.json, and sign the hello, every request and
// every reply with it, each under its own label so one never verifies as
// another. Pure, but for random_hex_token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar {

// Lower-case hex of `bytes` bytes from the system's secure random source:
// 64 characters by default (the bridge token, the nonces), shorter for
// member tokens and element ids.
std::string random_hex_token(std::size_t bytes = 32);
std::string sha256_hex(std::string_view bytes);
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

std::string sign_hello_proof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce);
std::string sign_room_request(std::string_view token, std::string_view server_nonce, std::uint64_t seq,
                              std::string_view body);
std::string sign_room_response(std::string_view token, std::string_view server_nonce, std::uint64_t seq,
                               std::string_view body);

// Equal texts, compared over the whole length whatever differs first.
bool constant_time_eq(std::string_view a, std::string_view b);
// Exactly 64 characters of 0-9 and a-f.
bool is_hex64(std::string_view text);

}  // namespace pelmar
