// The text by which a data compare sees a value, whichever engine sent it: a
// decimal as 1.5 or '1.50', a timestamp with or without zone, a JSON object
// with its members in any order all come out the same. Keys and chunk
// digests are built from it. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

using CompareRow = std::vector<nlohmann::json>;

// A null is a NUL byte and NULL, which no text equals; booleans are 1 and 0.
std::string comparable_text(const nlohmann::json& value);
// MySQL's DATETIME and TIMESTAMP refuse a zone: a timestamp text in UTC (or
// without zone) becomes the plain text it compares equal to; any other value
// is left as it is.
nlohmann::json mysql_temporal_value(const nlohmann::json& value);
// A MySQL DATETIME or TIMESTAMP type name.
bool is_mysql_temporal_type(std::string_view type);
// Trailing zeros after a point go, then a bare point; "-0" becomes "0".
std::string trim_decimal_text(std::string_view text);
// The comparable texts of the first `key_count` values joined by 0x01; the
// row holds at least that many.
std::string row_key_text(const CompareRow& row, std::size_t key_count);
// Whether two values are the same value of the same kind (a null, a
// boolean, an integer, the same bits of a float, the same text or bytes, or
// arrays and objects made of such), and so have the same comparable text
// without its being made. False says nothing.
bool identical_values(const nlohmann::json& a, const nlohmann::json& b);
// The indexes in [first, end) whose comparable texts differ; `end` is at
// most the shorter row's length.
std::vector<std::uint64_t> differing_columns(const CompareRow& source, const CompareRow& target, std::size_t first,
                                             std::size_t end);
// SipHash-1-3 under the all-zero key over every value's comparable text,
// each followed by 0xFF, and one more 0xFF after each row.
std::uint64_t chunk_digest(const std::vector<CompareRow>& rows);

// SipHash-1-3 with a 128-bit key of two little-endian halves.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0 = 0, std::uint64_t key1 = 0);

// Streams bytes into SipHash-1-3 without holding them.
class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);
  void update(std::string_view bytes);
  std::uint64_t finish();

 private:
  void sip_round();
  void compress(std::uint64_t word);
  void add_byte(char byte);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

// chunk_digest of rows handed over one at a time, so a chunk need not lie in
// one vector.
class ChunkDigest {
 public:
  ChunkDigest();
  void add_row(const CompareRow& row);
  std::uint64_t finish();

 private:
  SipHash13 hash_;
  std::string run_;
  std::string scratch_;
};

}  // namespace pelmar
