// Snappy's raw format inflated into a buffer the caller sized: the page
// reader's hottest loop, so copies go sixteen bytes at a time into the room
// past the end that the caller keeps free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pelmar::parquet {

// Bytes an inflate may write past the stated length.
inline constexpr std::size_t kSnappySlack = 16;

// The length a stream states in its preamble, and the preamble's size; none when it is damaged.
struct SnappyPreamble {
  std::size_t length = 0;
  std::size_t size = 0;
};
std::optional<SnappyPreamble> snappy_preamble(std::span<const std::uint8_t> input);

// Writes the elements after the preamble over `out`, which holds the stated length plus kSnappySlack bytes;
// false when an element reaches past the input, behind the output's start or past its length, or the stream
// ends short of it.
bool snappy_inflate(std::span<const std::uint8_t> elements, std::uint8_t* out, std::size_t length);

}  // namespace pelmar::parquet
