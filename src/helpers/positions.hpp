// Two small position finders: the dimension sizes of a PostgreSQL binary
// array value, read from just after its header, and where each of a list
// of names stands among column names. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// The bytes of one value and a read position (a byte index into them).
struct ByteCursor {
  std::string_view bytes;
  std::size_t position = 0;
};

// `count` sizes, outermost dimension first, each entry a big-endian signed
// size and lower bound (stepped over); a size below 1 reads as 0. A count
// below 1 answers no sizes and reads nothing. Nothing when an entry is cut
// short; the position is then of no use. On success the position has moved
// 8 bytes per dimension.
std::optional<std::vector<std::uint64_t>> pg_array_dimensions(ByteCursor& reader, std::int32_t count);

// The zero-based position of the first column equal (byte for byte) to each
// name, in the order of the names; nothing when a name has no column.
std::optional<std::vector<std::size_t>> name_positions(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& columns);

}  // namespace pelmar
