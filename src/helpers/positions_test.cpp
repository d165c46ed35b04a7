/*
 * Table-driven tests of the two position finders. Each case is a row with its input and the
 * expected optional, and one loop runs the rows and names the failing one. The array cases are
 * built from encoded entries placed behind a block of filler bytes, so they also show that reading
 * starts at the cursor and not at byte 0.
 */
#include "helpers/positions.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// One 8-byte dimension entry: size, then lower bound, both big-endian.
std::string entry(std::uint32_t size, std::uint32_t lower_bound) {
  std::string bytes;
  for (std::uint32_t word : {size, lower_bound}) {
    // The highest byte goes first, so entry(3, 1) gives 00 00 00 03 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
  }
  return bytes;
}

TEST(PgArrayDimensions, ReadsSizesAndStepsOverLowerBounds) {
  struct Case {
    const char* what;
    std::string entries;
    std::int32_t count;
    std::optional<std::vector<std::uint64_t>> sizes;
  };
  // The cut-short rows fail for want of a whole entry: in the first of them 14 bytes are present,
  // the second entry has 6 of its 8, and the answer is nullopt although its size could be read.
  const Case cases[] = {
      {"two dimensions", entry(3, 1) + entry(4, 1), 2, std::vector<std::uint64_t>{3, 4}},
      {"negative size", entry(0xFFFFFFFF, 1), 1, std::vector<std::uint64_t>{0}},
      {"zero size", entry(0, 1), 1, std::vector<std::uint64_t>{0}},
      {"largest size", entry(0x7FFFFFFF, 1), 1, std::vector<std::uint64_t>{2147483647}},
      {"lower bound -5", entry(2, static_cast<std::uint32_t>(-5)), 1, std::vector<std::uint64_t>{2}},
      {"ends inside the last lower bound", entry(3, 1) + entry(4, 1).substr(0, 6), 2, std::nullopt},
      {"ends inside a size", entry(3, 1).substr(0, 2), 1, std::nullopt},
      {"more dimensions than entries", entry(3, 1), 2, std::nullopt},
      {"count zero", "", 0, std::vector<std::uint64_t>{}},
      {"negative count", entry(3, 1), -1, std::vector<std::uint64_t>{}},
  };
  for (const Case& test : cases) {
    const std::string header(12, '\0');
    const std::string value = header + test.entries;
    // The cursor only views the bytes, so `value` has to outlive it; position 12 is the first byte
    // after the filler.
    ByteCursor reader{value, 12};
    EXPECT_EQ(pg_array_dimensions(reader, test.count), test.sizes) << test.what;
    // The position is checked on success only, since a failed read leaves it unspecified. With two
    // dimensions it must be 12 + 16 = 28.
    if (test.sizes) {
      EXPECT_EQ(reader.position, 12 + 8 * test.sizes->size()) << test.what;
    }
  }
}

TEST(NamePositions, FindsTheFirstExactlyEqualColumn) {
  using Names = std::vector<std::string>;
  using Positions = std::optional<std::vector<std::size_t>>;
  struct Case {
    Names names;
    Names columns;
    Positions positions;
  };
  // A repeated name gets the same position twice, and an empty list of names succeeds with no
  // positions, which differs from the nullopt of a missing column.
  const Case cases[] = {
      {{"id"}, {"ID", "id"}, std::vector<std::size_t>{1}},
      {{"a"}, {"a", "b", "a"}, std::vector<std::size_t>{0}},
      {{"a", "a"}, {"x", "a"}, std::vector<std::size_t>{1, 1}},
      {{"b", "a"}, {"a", "b"}, std::vector<std::size_t>{1, 0}},
      {{}, {}, std::vector<std::size_t>{}},
      {{"a"}, {}, std::nullopt},
      {{"a "}, {"a"}, std::nullopt},
      {{"a", "missing"}, {"a"}, std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(name_positions(test.names, test.columns), test.positions) << ::testing::PrintToString(test.names);
  }
}

}  // namespace
}  // namespace pelmar
