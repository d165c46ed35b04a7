// One column chunk of a Parquet file, decoded a page at a time: the page is
// read, decompressed (Snappy, gzip, zstd, Brotli, LZ4_RAW), its levels and
// values decoded (plain, dictionary, RLE, delta and byte-stream-split
// encodings) and every value turned into its import cell. Each length a page
// states is checked against the chunk, the page and the caps below before
// anything is allocated for it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "helpers/values.hpp"
#include "impexp/read/parquet_meta.hpp"

namespace pelmar::parquet {

// Largest page the reader inflates, and most values one page may hold.
inline constexpr std::uint64_t kMaxPageBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPageValues = 16ull * 1024 * 1024;

// `count` values of `width` bits in the run-length and bit-packed hybrid.
Result<std::vector<std::uint32_t>> decode_rle_bit_packed(std::span<const std::uint8_t> input, int width,
                                                         std::size_t count);

// A page's bytes as its codec inflates them, exactly `expected` of them.
Result<std::vector<std::uint8_t>> decompress_page(Codec codec, std::span<const std::uint8_t> input,
                                                  std::size_t expected);

// Blocking reads of an open file; I/O failures are kind internal.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) const;
  // The same over `bytes`, reusing its room.
  Result<void> read_into(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& bytes) const;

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
  std::vector<std::int16_t> definition;  // empty while every entry is defined
  std::vector<std::int16_t> repetition;  // empty for a column that repeats nowhere
  std::size_t entries = 0;
  std::vector<CellValue> values;

  void clear();
};

// The values of a data page whose levels were read, turned into cells only
// as rows ask for them: a queued page costs its bytes, not a cell per value.
struct QueuedValues {
  std::vector<std::uint8_t> bytes;  // the page as inflated (or as stored)
  std::size_t at = 0;               // the next plain value's place in `bytes`
  std::size_t given = 0;
  std::size_t count = 0;
  Encoding encoding = Encoding::plain;
  std::vector<std::uint32_t> indexes;  // dictionary pages, checked against `dictionary`
  std::shared_ptr<const std::vector<CellValue>> dictionary;
  std::vector<CellValue> decoded;  // the encodings decoded whole (delta, byte-stream-split, boolean runs)
};

// Page buffers handed back by the readers of a file for the next pages, whichever column and row group they
// belong to: a page read into one is neither zeroed nor faulted in again. Holds at most `most` of them.
class PageBuffers {
 public:
  explicit PageBuffers(std::size_t most) : most_(most) {}
  std::vector<std::uint8_t> take(std::size_t wanted);
  void hand_back(std::vector<std::uint8_t> buffer);

 private:
  std::size_t most_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// The cells the next values are written over: cell `i` is `rows[i][column]`, so a list of cells is column 0 of
// their pointers, and a column of rows is written without a list made for it.
class CellTargets {
 public:
  explicit CellTargets(std::span<CellValue* const> cells) : rows_(cells.data()), count_(cells.size()) {}
  CellTargets(CellValue* const* rows, std::size_t column, std::size_t count)
      : rows_(rows), column_(column), count_(count) {}
  std::size_t size() const { return count_; }
  CellValue& operator[](std::size_t i) const { return rows_[i][column_]; }
  CellTargets part(std::size_t first, std::size_t count) const { return {rows_ + first, column_, count}; }

 private:
  CellValue* const* rows_;
  std::size_t column_ = 0;
  std::size_t count_;
};

class ColumnChunkReader {
 public:
  // `place` names the chunk in its errors: `column "x" in row group 2`.
  ColumnChunkReader(const FileBytes& file, const ColumnChunk& chunk, Leaf leaf, PageBuffers& buffers,
                    std::string place);
  // Appends the next data page's level entries to `out` and queues its
  // values; false once the chunk is done.
  Result<bool> read_page(LeafValues& out);
  // Writes the next queued values, in order, over the target cells.
  Result<void> take_values(CellTargets targets);
  std::size_t queued_values() const;
  const std::string& place() const { return place_; }

 private:
  Result<bool> read_next_page(LeafValues& out);
  Result<void> take_queued_values(CellTargets targets);
  Result<void> read_dictionary(const PageHeader& header, std::span<const std::uint8_t> page);
  Result<void> read_data_page(const PageHeader& header, std::vector<std::uint8_t> body, LeafValues& out);
  void read_definition(std::span<const std::uint8_t> bytes, std::size_t count, std::vector<std::int16_t>& definition,
                       bool& all_defined) const;
  void check_counts_v2(const PageHeader& header, std::size_t nulls, const std::vector<std::int16_t>& repetition) const;
  void keep_definition(const std::vector<std::int16_t>& definition, bool all_defined, std::size_t count,
                       LeafValues& out) const;
  void give(QueuedValues& page, CellValue& target) const;
  bool give_plain_numbers(QueuedValues& page, CellTargets targets) const;
  void give_from_dictionary(QueuedValues& page, CellTargets targets) const;

  const FileBytes& file_;
  ColumnChunk chunk_;
  Leaf leaf_;
  std::uint64_t offset_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t values_read_ = 0;  // by the data pages' headers, checked against the chunk's count
  std::shared_ptr<const std::vector<CellValue>> dictionary_;
  std::deque<QueuedValues> queued_;
  std::vector<std::uint8_t> head_;
  PageBuffers& buffers_;
  std::string place_;
  bool first_page_ = true;
};

}  // namespace pelmar::parquet
