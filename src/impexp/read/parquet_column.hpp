// One column chunk of a Parquet file, decoded a page at a time: the page is
// read, decompressed (Snappy, gzip, zstd, Brotli, LZ4_RAW), its levels and
// values decoded (plain, dictionary, RLE, delta and byte-stream-split
// encodings) and every value turned into its import cell. Each length a page
// states is checked against the chunk, the page and the caps below before
// anything is allocated for it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "impexp/read/parquet_meta.hpp"

namespace pelmar::parquet {

// Largest page the reader inflates, and most values one page may hold.
inline constexpr std::uint64_t kMaxPageBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPageValues = 16ull * 1024 * 1024;

// Blocking reads of an open file; I/O failures are kind internal.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) const;

 private:
  int fd_;
  std::uint64_t size_;
};

// A leaf of the schema with the levels its ancestors give it.
struct Leaf {
  const SchemaElement* element = nullptr;
  std::int16_t max_definition = 0;
  std::int16_t max_repetition = 0;
};

// Level entries and the cells of the non-null values among them.
struct LeafValues {
  std::vector<std::int16_t> definition;  // empty when every entry is defined
  std::vector<std::int16_t> repetition;  // empty for a column that repeats nowhere
  std::size_t entries = 0;
  std::vector<CellValue> values;

  void clear();
};

class ColumnChunkReader {
 public:
  ColumnChunkReader(const FileBytes& file, const ColumnChunk& chunk, Leaf leaf);
  // Appends the next data page's entries to `out`; false once the chunk is done.
  Result<bool> read_page(LeafValues& out);

 private:
  Result<void> read_dictionary(const PageHeader& header, std::span<const std::uint8_t> page);
  Result<void> read_data_page(const PageHeader& header, std::span<const std::uint8_t> body, LeafValues& out);

  const FileBytes& file_;
  ColumnChunk chunk_;
  Leaf leaf_;
  std::uint64_t offset_ = 0;
  std::uint64_t end_ = 0;
  std::vector<CellValue> dictionary_;
  bool has_dictionary_ = false;
};

}  // namespace pelmar::parquet
