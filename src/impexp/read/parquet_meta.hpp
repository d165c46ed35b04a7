// The parts of a Parquet file's Thrift metadata the import reads: the schema,
// the row groups with their column chunks, and page headers. Decoding is
// bounded by the bytes given: every length and list size is checked against
// what is left before anything is allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar::parquet {

enum class PhysicalType : std::int32_t {
  boolean = 0,
  int32 = 1,
  int64 = 2,
  int96 = 3,
  float32 = 4,
  float64 = 5,
  byte_array = 6,
  fixed_len_byte_array = 7,
};

enum class Repetition : std::int32_t { required = 0, optional = 1, repeated = 2 };

enum class TimeUnit { millis, micros, nanos };

// The logical annotation of a column, from the logical type or, in older
// files, the converted type.
enum class Logical {
  none,
  string,
  enumeration,
  json,
  bson,
  uuid,
  decimal,
  date,
  time,
  timestamp,
  integer,
  interval,
  float16,
  unknown,  // the null type
  list,
  map,
};

struct SchemaElement {
  std::string name;
  std::optional<PhysicalType> type;  // none for a group
  std::int32_t type_length = 0;
  Repetition repetition = Repetition::required;
  std::int32_t num_children = 0;
  Logical logical = Logical::none;
  std::int32_t scale = 0;
  std::int32_t precision = 0;
  TimeUnit unit = TimeUnit::millis;
  bool adjusted_to_utc = false;
  std::int32_t bit_width = 64;
  bool is_signed = true;
};

enum class Codec : std::int32_t {
  uncompressed = 0,
  snappy = 1,
  gzip = 2,
  lzo = 3,
  brotli = 4,
  lz4 = 5,
  zstd = 6,
  lz4_raw = 7,
};

struct ColumnChunk {
  PhysicalType type = PhysicalType::int32;
  Codec codec = Codec::uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
  bool in_other_file = false;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
};

struct FileMetaData {
  std::vector<SchemaElement> schema;  // depth first, the root first
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
};

enum class PageType : std::int32_t { data = 0, index = 1, dictionary = 2, data_v2 = 3 };

enum class Encoding : std::int32_t {
  plain = 0,
  plain_dictionary = 2,
  rle = 3,
  bit_packed = 4,
  delta_binary_packed = 5,
  delta_length_byte_array = 6,
  delta_byte_array = 7,
  rle_dictionary = 8,
  byte_stream_split = 9,
};

struct PageHeader {
  PageType type = PageType::data;
  std::int32_t uncompressed_size = 0;
  std::int32_t compressed_size = 0;
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::plain;
  // Data pages of version 1 only.
  Encoding definition_level_encoding = Encoding::rle;
  Encoding repetition_level_encoding = Encoding::rle;
  // Data pages of version 2 only.
  std::int32_t num_nulls = 0;
  std::int32_t num_rows = 0;
  std::int32_t definition_levels_length = 0;
  std::int32_t repetition_levels_length = 0;
  bool is_compressed = true;
};

// Kind queryError: "couldn't read the Parquet file: <detail>".
inline constexpr std::string_view kEncryptedFile = "the file is encrypted, and encrypted Parquet files aren't read";
inline constexpr std::string_view kEncryptedColumns =
    "its columns are encrypted, and encrypted Parquet files aren't read";

AppError parquet_read_error(std::string_view detail);
// The same error told of a place in the file (`column "x" in row group 2`), put before its detail; other kinds
// of error (the system's own) are returned as they are.
AppError parquet_error_at(std::string_view place, AppError error);
// `column "x" in row group 2`, the group counted from 1.
std::string column_place(std::string_view column, std::size_t group_index);

Result<FileMetaData> decode_file_metadata(std::span<const std::uint8_t> bytes);

// The header and the number of bytes it took. A header cut short by the end
// of `bytes` is `std::nullopt`: the caller reads more and tries again.
struct DecodedHeader {
  PageHeader header;
  std::size_t length = 0;
};
Result<std::optional<DecodedHeader>> decode_page_header(std::span<const std::uint8_t> bytes);

}  // namespace pelmar::parquet
