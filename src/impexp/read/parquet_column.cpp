/*
 * Reads one Parquet column chunk page by page and hands its values out as cells. `read_page`
 * inflates the next data page, decodes its levels into LeafValues and queues its values; a
 * dictionary page met on the way is kept for the pages after it. `take_values` drains that queue
 * in order into the given cells, so a page must be read before its values are taken. Plain and
 * dictionary values become cells only then, while the other encodings are decoded up front. Damage
 * found in the decoders is thrown as PageFault and becomes an error value at the public functions.
 */
#include "impexp/read/parquet_column.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <lz4.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "helpers/varint.hpp"
#include "impexp/read/parquet_values.hpp"
#include "impexp/read/row_source.hpp"
#include "impexp/read/snappy_inflate.hpp"
#include "text/text.hpp"

namespace pelmar::parquet {

namespace {

// A header's length is known only once it is decoded, so a read of this size is tried first and
// enlarged while the header is incomplete: 64 KB, 256 KB, 1 MB, 4 MB, then 16 MB.
constexpr std::uint64_t kFirstHeaderRead = 64 * 1024;
// The largest read tried for a header. One that is still incomplete at this size is refused, so
// damage cannot make the reader load a whole chunk in search of its end.
constexpr std::uint64_t kMaxHeaderBytes = 16 * 1024 * 1024;

// Thrown inside this file only; `read_page` turns it into the error value.
struct PageFault {
  std::string text;
};

// The throw skips the rest of the calling function, so whatever a decoder owns has to be freed by
// a destructor or, as in `inflate_gzip`, by a catch block.
[[noreturn]] void fault(std::string text) { throw PageFault{std::move(text)}; }

// --- Decompression ---------------------------------------------------------

constexpr std::size_t kSnappyMostExpansion = 22;

// The sizes must be equal: too few bytes would leave the value decoders short, and too many mean
// that header and data disagree.
void check_inflated(std::size_t produced, std::size_t expected, std::string_view codec) {
  if (produced != expected) {
    fault(fmt::format("a {} page inflates to {} bytes, not the {} its header states", codec, produced, expected));
  }
}

// The output grows as bytes really arrive, up to what the header states, so
// a page that lies about its size costs no more memory than it holds.
void grow_output(std::vector<std::uint8_t>& output, std::size_t produced, std::size_t expected) {
  // Called before each decoder step, so the step has at least one byte of room. With a limit of
  // 150001 the buffer grows to 65536, 131072 and then 150001 bytes; a call with that last size
  // full faults.
  if (produced < output.size()) return;
  if (produced >= expected) fault("a page inflates to more bytes than its header states");
  output.resize(std::min(expected, std::max<std::size_t>(output.size() * 2, 64 * 1024)));
}

// Some writers compress a page as several gzip members one after another.
std::vector<std::uint8_t> inflate_gzip(std::span<const std::uint8_t> input, std::size_t expected) {
  std::vector<std::uint8_t> output;
  z_stream stream{};
  // 15 is zlib's largest window, and adding 32 makes it detect a zlib or gzip header by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) fault("zlib could not start");
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;  // over every member: inflateReset clears total_out
  int status = Z_OK;
  while (status == Z_OK) {
    try {
      // The one byte over the stated size lets an oversized page show itself as a differing count,
      // and gives the decoder room to report the end of a page that fits exactly.
      grow_output(output, produced, expected + 1);
    } catch (...) {
      // z_stream has no destructor, so its state is freed by hand before the exception leaves.
      inflateEnd(&stream);
      throw;
    }
    stream.next_out = output.data() + produced;
    stream.avail_out = static_cast<uInt>(output.size() - produced);
    const uInt room = stream.avail_out;
    status = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    // A member has ended with input left. The reset prepares for the next member but keeps the
    // input position, so decoding goes on right behind the first one.
    if (status == Z_STREAM_END && stream.avail_in > 0) status = inflateReset(&stream);
    // No progress although there is room means the input ran out before the member's end. The
    // status stays an error for the test after the loop.
    if (status == Z_BUF_ERROR && stream.avail_out != 0) break;
    // No progress for want of room is no damage; the next turn grows the output.
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) fault("a gzip page is damaged or larger than its header states");
  check_inflated(produced, expected, "gzip");
  // Cuts off the room that was grown but not filled.
  output.resize(produced);
  return output;
}

std::vector<std::uint8_t> inflate_zstd(std::span<const std::uint8_t> input, std::size_t expected) {
  // The unique_ptr frees the decoder on every way out, the faults below included.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream) fault("zstd could not start");
  std::vector<std::uint8_t> output;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    grow_output(output, produced, expected + 1);
    ZSTD_outBuffer out{output.data(), output.size(), produced};
    const std::size_t status = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(status)) fault(fmt::format("a zstd page is damaged ({})", ZSTD_getErrorName(status)));
    produced = out.pos;
    // Zero means a frame is complete and flushed. If input is left, the loop goes on into the next
    // frame, so a page of several frames is read whole.
    if (status == 0 && in.pos == in.size) break;
    // Room left over with the input used up means the decoder waits for bytes the page does not
    // have. Without this test the loop would never end on a truncated page.
    if (out.pos < out.size && in.pos == in.size) fault("a zstd page is cut short");
  }
  check_inflated(produced, expected, "zstd");
  output.resize(produced);
  return output;
}

std::vector<std::uint8_t> inflate_brotli(std::span<const std::uint8_t> input, std::size_t expected) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) fault("Brotli could not start");
  std::vector<std::uint8_t> output;
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  std::size_t produced = 0;
  for (;;) {
    grow_output(output, produced, expected + 1);
    std::size_t available_out = output.size() - produced;
    std::uint8_t* next_out = output.data() + produced;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = output.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    // The whole input was offered at the start, so a lack of output room is the one reason to go
    // on. A request for more input means the page is cut short.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) fault("a Brotli page is damaged or cut short");
  }
  check_inflated(produced, expected, "Brotli");
  output.resize(produced);
  return output;
}

// Writes the page over `output`, whose room is reused: a buffer handed back from an earlier page is neither
// zeroed nor faulted in again.
void decompress_into(Codec codec, std::span<const std::uint8_t> input, std::size_t expected,
                     std::vector<std::uint8_t>& output) {
  // A page of no values may hold no bytes at all, which no codec reads.
  if (expected == 0 && input.empty()) {
    output.clear();
    return;
  }
  switch (codec) {
    case Codec::uncompressed:
      // Nothing is inflated here, but the length must still agree with the header, since later
      // steps count on it.
      check_inflated(input.size(), expected, "stored");
      output.assign(input.begin(), input.end());
      return;
    case Codec::snappy: {
      const auto preamble = snappy_preamble(input);
      if (!preamble) fault("a Snappy page is damaged");
      const std::size_t length = preamble->length;
      // No Snappy element yields more than 22 bytes a byte (a 3-byte copy of 64), so a lying length allocates at
      // most that much; the decompression itself checks every element, a second pass to validate would double it.
      if (length / kSnappyMostExpansion > input.size()) fault("a Snappy page claims more bytes than it can hold");
      // Compared before the resize, so the allocation is bound by the page header as well as by
      // the Snappy preamble.
      check_inflated(length, expected, "Snappy");
      // The decoder gets kSnappySlack bytes of room behind the page; the second resize cuts them
      // off again.
      output.resize(length + kSnappySlack);
      if (!snappy_inflate(input.subspan(preamble->size), output.data(), length)) fault("a Snappy page is damaged");
      output.resize(length);
      return;
    }
    // These three decoders build a vector of their own, which replaces `output`. The room passed
    // in is reused by the stored, Snappy and LZ4 cases.
    case Codec::gzip: output = inflate_gzip(input, expected); return;
    case Codec::zstd: output = inflate_zstd(input, expected); return;
    case Codec::brotli: output = inflate_brotli(input, expected); return;
    case Codec::lz4_raw: {
      // LZ4 expands at most 255 times, which bounds what a header may claim.
      if (expected > input.size() * 255 + 16) fault("an LZ4 page claims more bytes than it can hold");
      output.resize(expected);
      const int produced =
          LZ4_decompress_safe(reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(output.data()),
                              static_cast<int>(input.size()), static_cast<int>(output.size()));
      // A negative result covers bad data and output that does not fit. A page that yields too
      // little gets past this line and is caught by the next one.
      if (produced < 0) fault("an LZ4 page is damaged or larger than its header states");
      check_inflated(static_cast<std::size_t>(produced), expected, "LZ4");
      return;
    }
    case Codec::lz4: fault("its pages use the old LZ4 framing; write the file with LZ4_RAW, zstd or Snappy instead");
    case Codec::lzo: fault("its pages are LZO-compressed; write the file with zstd, Snappy or gzip instead");
  }
  // Reached for a codec value that matches none of the cases; each case above returns or faults.
  fault(fmt::format("unknown compression codec {}", static_cast<int>(codec)));
}

// `decompress_into` with a fresh buffer, for a caller that has none to reuse.
std::vector<std::uint8_t> decompress(Codec codec, std::span<const std::uint8_t> input, std::size_t expected) {
  std::vector<std::uint8_t> output;
  decompress_into(codec, input, expected, output);
  return output;
}

// --- Bits and levels -------------------------------------------------------

class Bytes_ {
 public:
  // A cursor over bytes it does not own, so the buffer behind the span must outlive the cursor and
  // the spans it hands out.
  explicit Bytes_(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  const std::uint8_t* here() const { return bytes_.data() + at_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

  std::span<const std::uint8_t> take(std::uint64_t length) {
    // The length is compared in 64 bits before it is cast, and before `at_` moves, so a huge
    // stated length faults instead of carrying the cursor past the end.
    if (length > left()) fault("a page ends before its values do");
    auto part = bytes_.subspan(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return part;
  }
  std::uint8_t byte() { return take(1)[0]; }
  std::uint64_t varint() {
    const VarintRead read = read_varint(bytes_, at_);
    if (read.end == VarintEnd::truncated) fault("a page ends before its values do");
    if (read.end == VarintEnd::too_long) fault("a number in a page is too long");
    return read.value;
  }
  std::int64_t zigzag() { return zigzag_decode(varint()); }
  // Copied byte for byte because a page value may lie at any alignment. The stored order is taken
  // as the host's own.
  std::uint32_t u32() {
    auto part = take(4);
    std::uint32_t value = 0;
    std::memcpy(&value, part.data(), 4);
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Value `index` of `width` bits packed least significant bit first.
std::uint64_t unpack(const std::uint8_t* data, std::size_t index, int width) {
  // Width 0 stores no bytes at all, so `data` must not be touched and every value is zero.
  if (width == 0) return 0;
  // With width 3 and index 2 the value starts at bit 6: byte 0 gives its two low bits, byte 1 is
  // added shifted left by 2, and the mask keeps three bits. The caller must already have checked
  // that the bytes exist.
  const std::size_t bit = index * static_cast<std::size_t>(width);
  std::size_t byte = bit / 8;
  int shift = static_cast<int>(bit % 8);
  std::uint64_t value = 0;
  int filled = 0;
  while (filled < width) {
    const std::uint64_t part = static_cast<std::uint64_t>(data[byte] >> shift);
    value |= part << filled;
    filled += 8 - shift;
    shift = 0;
    ++byte;
  }
  // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask.
  return width == 64 ? value : value & ((std::uint64_t{1} << width) - 1);
}

// The RLE / bit-packed hybrid: exactly `count` values of `width` bits.
std::vector<std::uint32_t> decode_hybrid(Bytes_& in, int width, std::size_t count) {
  // Width 0 is allowed and yields zeros from the run headers alone; more than 32 bits would not
  // fit the result type.
  if (width < 0 || width > 32) fault(fmt::format("a bit width of {} in a page", width));
  std::vector<std::uint32_t> values;
  values.reserve(std::min<std::size_t>(count, 65536));  // runs can state more than the page holds
  const std::size_t value_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  while (values.size() < count) {
    const std::uint64_t header = in.varint();
    // The lowest bit of the header picks the kind of run: set for bit-packed groups of eight
    // values, clear for one repeated value. Header 3 is one group of eight, and header 10 is a
    // value repeated five times.
    if ((header & 1) != 0) {
      const std::uint64_t groups = header >> 1;
      // Groups of width 0 (a dictionary of one value) take no bytes at all.
      if (width > 0 && groups > in.left() / static_cast<std::size_t>(width)) fault("a page ends before its values do");
      // A run that adds no values is treated as damage rather than skipped.
      if (groups == 0) fault("an empty run in a page");
      constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
      // With width 0 the group count is not bounded by the page's bytes, so the product is clamped
      // where it would wrap round to a small number.
      const std::uint64_t packed = groups > kMost / 8 ? kMost : groups * 8;
      auto data = in.take(groups * static_cast<std::uint64_t>(width));
      // Packed values come in eights, so the last group may hold padding; values beyond `count`
      // are dropped.
      const std::size_t wanted = std::min<std::uint64_t>(packed, count - values.size());
      for (std::size_t i = 0; i < wanted; ++i)
        values.push_back(static_cast<std::uint32_t>(unpack(data.data(), i, width)));
    } else {
      const std::uint64_t run = header >> 1;
      auto data = in.take(value_bytes);
      std::uint32_t value = 0;
      // The repeated value takes whole bytes, lowest first: a width of 12 takes two.
      for (std::size_t i = 0; i < value_bytes; ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
      if (run == 0) fault("an empty run in a page");
      const std::size_t wanted = std::min<std::uint64_t>(run, count - values.size());
      values.insert(values.end(), wanted, value);
    }
  }
  return values;
}

// The bits needed to store 0 to max_value: 1 needs one, 3 needs two, 4 needs three. A maximum of 0
// needs none.
int bit_width_of(std::uint64_t max_value) { return max_value == 0 ? 0 : std::bit_width(max_value); }

// Levels straight from their runs: a run of one level is checked once and filled whole.
std::vector<std::int16_t> decode_levels(std::span<const std::uint8_t> bytes, std::int16_t max_level,
                                        std::size_t count) {
  Bytes_ in(bytes);
  const int width = bit_width_of(static_cast<std::uint64_t>(max_level));
  std::vector<std::int16_t> levels;
  levels.reserve(std::min<std::size_t>(count, 65536));  // runs can state more than the page holds
  while (levels.size() < count) {
    const std::uint64_t header = in.varint();
    const std::size_t left = count - levels.size();
    if ((header & 1) != 0) {
      const std::uint64_t groups = header >> 1;
      // Divided rather than multiplied, so a huge group count cannot wrap the product and pass the
      // test.
      if (width > 0 && groups > in.left() / static_cast<std::size_t>(width)) fault("a page ends before its values do");
      if (groups == 0) fault("an empty run in a page");
      auto data = in.take(groups * static_cast<std::uint64_t>(width));
      // `left / 8` rounds down, so any larger group count covers all that is left. With 20 entries
      // left, 3 groups give 20 levels and 2 groups give 16.
      const std::size_t wanted = groups > left / 8 ? left : static_cast<std::size_t>(groups * 8);
      for (std::size_t i = 0; i < wanted; ++i) {
        const std::uint64_t level = unpack(data.data(), i, width);
        // The bit width can hold more than the maximum, as two bits hold 3 where the maximum is 2,
        // so each packed level is checked.
        if (level > static_cast<std::uint64_t>(max_level)) fault("a level in a page is out of range");
        levels.push_back(static_cast<std::int16_t>(level));
      }
    } else {
      const std::uint64_t run = header >> 1;
      auto data = in.take(static_cast<std::size_t>(width + 7) / 8);
      std::uint32_t level = 0;
      for (std::size_t i = 0; i < data.size(); ++i) level |= static_cast<std::uint32_t>(data[i]) << (8 * i);
      if (run == 0) fault("an empty run in a page");
      if (level > static_cast<std::uint32_t>(max_level)) fault("a level in a page is out of range");
      levels.insert(levels.end(), static_cast<std::size_t>(std::min<std::uint64_t>(run, left)),
                    static_cast<std::int16_t>(level));
    }
  }
  return levels;
}

// True when the levels are runs of `level` alone over `count` entries, the usual page of a column without nulls:
// nothing to decode or keep. Anything else, damage included, is left to decode_levels.
bool levels_all_at(std::span<const std::uint8_t> bytes, std::int16_t level, std::size_t count) {
  // The same width rule as in decode_levels, so that both functions read a run the same way. Here
  // `level` is the highest level of the column.
  const std::size_t value_bytes = static_cast<std::size_t>(bit_width_of(static_cast<std::uint64_t>(level)) + 7) / 8;
  std::size_t at = 0;
  // With no entries the loop does not run and the answer is true without a byte being read.
  for (std::size_t seen = 0; seen < count;) {
    const VarintRead header = read_varint(bytes, at);
    // An odd header is a bit-packed group and a header below 2 is an empty run. Neither is damage
    // for this function to report: decode_levels reads the first and faults on the second.
    if (header.end != VarintEnd::ok || (header.value & 1) != 0 || header.value < 2) return false;
    if (bytes.size() - at < value_bytes) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < value_bytes; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    at += value_bytes;
    if (value != static_cast<std::uint32_t>(level)) return false;
    // Capped at what is missing, so `seen` stops exactly at `count` and a huge run length cannot
    // wrap it.
    seen += static_cast<std::size_t>(std::min<std::uint64_t>(header.value >> 1, count - seen));
  }
  return true;
}

// --- Values ----------------------------------------------------------------

// The cell's string emptied for a new text, keeping the room it has.
std::string& text_cell(CellValue& cell) {
  if (auto* text = std::get_if<std::string>(&cell)) {
    text->clear();
    return *text;
  }
  return cell.emplace<std::string>();
}

// A number written over a cell that holds one already skips the variant's reset.
template <typename T>
void set_cell(CellValue& cell, T value) {
  // `T` has to be one of the variant's own alternatives. That is why floats are widened to double
  // and 32-bit integers to 64 bits before they get here.
  if (auto* held = std::get_if<T>(&cell)) {
    *held = value;
  } else {
    cell.emplace<T>(value);
  }
}

// A two's-complement big-endian decimal that fits 64 bits: its bytes before the last eight only repeat the
// sign. Larger ones stay text.
std::optional<std::int64_t> small_decimal(std::string_view big_endian) {
  const std::size_t size = big_endian.size();
  // No bytes gives none, which sends the caller to the text form.
  if (size == 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(big_endian.data());
  const std::size_t low = size > 8 ? size - 8 : 0;
  // The sign is taken from the top of the last eight bytes, not from the front of the number. The
  // byte 00 followed by 80 and seven zero bytes is therefore refused: its last eight bytes alone
  // would read as a negative number.
  const std::uint8_t sign = (bytes[low] & 0x80) != 0 ? 0xff : 0x00;
  // A word at a time: 16-byte decimals, the usual width, have eight sign bytes in front.
  const std::uint64_t sign_word = sign == 0 ? 0 : ~std::uint64_t{0};
  std::size_t at = 0;
  for (; at + 8 <= low; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, 8);
    if (word != sign_word) return std::nullopt;
  }
  // Picks up the front bytes that do not fill a word, such as the two in front of a 10-byte
  // decimal.
  for (; at < low; ++at) {
    if (bytes[at] != sign) return std::nullopt;
  }
  if (size >= 8) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes + low, 8);
    // The swap turns big-endian bytes into a number on a little-endian host.
    return static_cast<std::int64_t>(__builtin_bswap64(value));
  }
  // Short decimals start from a word filled with the sign, and the bytes are shifted in from the
  // right. The bytes ff 38 start from all ones and end as -200.
  std::uint64_t value = (bytes[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::size_t at = 0; at < size; ++at) value = (value << 8) | bytes[at];
  return static_cast<std::int64_t>(value);
}

// The same for the usual width of wide decimals, 16 bytes, with no loop to run.
std::optional<std::int64_t> small_decimal16(const std::uint8_t* big_endian) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, big_endian, 8);
  std::memcpy(&low, big_endian + 8, 8);
  const auto value = static_cast<std::int64_t>(__builtin_bswap64(low));
  // The high half may only repeat the sign of the low half. Anything else needs more than 64 bits,
  // and the caller falls back to text.
  if (high != (value < 0 ? ~std::uint64_t{0} : 0)) return std::nullopt;
  return value;
}

// Turns stored values into cells by the leaf's type and annotation.
class CellMaker {
 public:
  // A reference is all the maker holds. It is cheap enough to build for a single value, as `give`
  // does, but the schema element must outlive it.
  explicit CellMaker(const SchemaElement& element) : element_(element) {}

  // Dates, timestamps and decimals stay numbers: a target makes their text only if it takes text.
  CellValue from_int(std::int64_t value) const {
    switch (element_.logical) {
      case Logical::date: return typed_date(value);
      case Logical::timestamp: return typed_timestamp(value, fraction_digits(element_.unit), element_.adjusted_to_utc);
      // Times become text here, which is why typed_integer has no case for them and they take the
      // slower path in int_into.
      case Logical::time: return time_text(value, element_.unit, element_.adjusted_to_utc);
      case Logical::decimal: return typed_decimal(value, element_.scale);
      // Null whatever number is stored.
      case Logical::unknown: return std::monostate{};
      default: return integer_cell(value, element_);
    }
  }

  // The typed value an integer of this leaf becomes, its number to be set; none for other integers.
  std::optional<TypedValue> typed_integer() const {
    switch (element_.logical) {
      case Logical::date: return typed_date(0);
      case Logical::timestamp: return typed_timestamp(0, fraction_digits(element_.unit), element_.adjusted_to_utc);
      case Logical::decimal: return typed_decimal(0, element_.scale);
      // None tells the caller to set plain numbers or to go through int_into for each value.
      default: return std::nullopt;
    }
  }

  // The same written over `out`.
  void int_into(std::int64_t value, CellValue& out) const {
    switch (element_.logical) {
      case Logical::date: set_cell(out, typed_date(value)); return;
      case Logical::timestamp:
        set_cell(out, typed_timestamp(value, fraction_digits(element_.unit), element_.adjusted_to_utc));
        return;
      case Logical::decimal: set_cell(out, typed_decimal(value, element_.scale)); return;
      case Logical::none: set_cell(out, value); return;  // the common plain integer
      default: {
        // The rarer annotations take the decision from from_int, so the two methods cannot come to
        // differ.
        CellValue cell = from_int(value);
        // Most integers stay integers: set in place rather than through the variant's move.
        if (const auto* integer = std::get_if<std::int64_t>(&cell)) {
          set_cell(out, *integer);
        } else {
          out = std::move(cell);
        }
      }
    }
  }

  void bytes_into(std::string_view bytes, CellValue& out) const {
    const bool text = element_.logical == Logical::string || element_.logical == Logical::enumeration ||
                      element_.logical == Logical::json;
    // Text is recognised only in byte_array columns. A fixed-length column with a text annotation
    // goes on to from_bytes and ends in blob_text.
    if (text && element_.type == PhysicalType::byte_array) {
      // Checked before the cell is emptied, so a fault leaves the target's old content alone.
      if (!is_valid_utf8(bytes)) fault("a text value is not valid UTF-8");
      text_cell(out).append(bytes);  // over the emptied text: no check for the bytes being its own
      return;
    }
    if (element_.logical == Logical::decimal && element_.type != PhysicalType::int96) {
      if (const auto unscaled = small_decimal(bytes)) {
        set_cell(out, typed_decimal(*unscaled, element_.scale));
      } else {
        // A decimal beyond 64 bits is written as text into the string the cell may already have.
        append_decimal_text(text_cell(out), bytes, element_.scale);
      }
      return;
    }
    out = from_bytes(bytes);
  }

  CellValue from_bytes(std::string_view bytes) const {
    if (element_.logical == Logical::unknown) return std::monostate{};
    // INT96 is settled before the annotation is looked at, so a decimal annotation has no effect
    // on it; bytes_into leaves it out of its decimal branch for the same result.
    if (element_.type == PhysicalType::int96) {
      if (!int96_time_of_day_valid(bytes)) fault("an INT96 timestamp holds a time of day outside 0 to 24 hours");
      return int96_timestamp_text(bytes);
    }
    if (element_.logical == Logical::decimal) {
      if (const auto unscaled = small_decimal(bytes)) return typed_decimal(*unscaled, element_.scale);
      return decimal_text(bytes, element_.scale);
    }
    if (element_.type == PhysicalType::fixed_len_byte_array) {
      // An annotation counts only together with the width it needs. At any other width the value
      // leaves the switch and becomes blob_text instead of failing.
      switch (element_.logical) {
        case Logical::uuid:
          if (bytes.size() == 16) return uuid_text(bytes);
          break;
        case Logical::interval:
          if (bytes.size() == 12) return interval_text(bytes);
          break;
        case Logical::float16:
          if (bytes.size() == 2) {
            // The low byte comes first: 00 3c gives 0x3c00, which is 1.0. Each byte is made
            // unsigned before it is widened, or one from 80 up would bring sign bits along.
            return float16_text(static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) |
                                                           (static_cast<std::uint8_t>(bytes[1]) << 8)));
          }
          break;
        default: break;
      }
      return blob_text(bytes);
    }
    switch (element_.logical) {
      case Logical::string:
      case Logical::enumeration:
      case Logical::json:
        if (!is_valid_utf8(bytes)) fault("a text value is not valid UTF-8");
        return std::string(bytes);
      default: return Bytes(bytes.begin(), bytes.end());
    }
  }

 private:
  const SchemaElement& element_;
};

std::size_t fixed_width(const SchemaElement& element) {
  // The physical type is read without a test, so the element must have one set.
  switch (*element.type) {
    case PhysicalType::int32:
    case PhysicalType::float32: return 4;
    case PhysicalType::int64:
    case PhysicalType::float64: return 8;
    case PhysicalType::int96: return 12;
    case PhysicalType::fixed_len_byte_array:
      if (element.type_length <= 0) fault("a fixed-length column has no length");
      return static_cast<std::size_t>(element.type_length);
    // Booleans and byte arrays have no fixed width. Callers that divide by the result must rule
    // them out first.
    default: return 0;
  }
}

template <typename T>
T load(const std::uint8_t* data) {
  // Values lie at any offset in a page, so the bytes are copied; reading through a T pointer would
  // need alignment.
  T value;
  std::memcpy(&value, data, sizeof(T));
  return value;
}

// One fixed-width value from its bytes, as a cell.
CellValue fixed_cell(const SchemaElement& element, const CellMaker& make, const std::uint8_t* data, std::size_t width) {
  // Floats are widened to double because the cells hold floating values in that one size.
  // Everything without a number type is passed on as its raw bytes.
  switch (*element.type) {
    case PhysicalType::int32: return make.from_int(load<std::int32_t>(data));
    case PhysicalType::int64: return make.from_int(load<std::int64_t>(data));
    case PhysicalType::float32: return static_cast<double>(load<float>(data));
    case PhysicalType::float64: return load<double>(data);
    default: return make.from_bytes({reinterpret_cast<const char*>(data), width});
  }
}

void fixed_into(const SchemaElement& element, const CellMaker& make, const std::uint8_t* data, std::size_t width,
                CellValue& out) {
  // The same choice as in fixed_cell, but written over an existing cell so that its storage can be
  // kept.
  switch (*element.type) {
    case PhysicalType::int32: make.int_into(load<std::int32_t>(data), out); return;
    case PhysicalType::int64: make.int_into(load<std::int64_t>(data), out); return;
    case PhysicalType::float32: set_cell(out, static_cast<double>(load<float>(data))); return;
    case PhysicalType::float64: set_cell(out, load<double>(data)); return;
    default: make.bytes_into({reinterpret_cast<const char*>(data), width}, out);
  }
}

void decode_plain(Bytes_& in, const SchemaElement& element, std::size_t count, std::vector<CellValue>& out) {
  const CellMaker make(element);
  switch (*element.type) {
    case PhysicalType::boolean: {
      // Bits are packed eight to a byte, lowest first: 10 values take two bytes, and value 9 is
      // bit 1 of the second.
      auto data = in.take((count + 7) / 8);
      for (std::size_t i = 0; i < count; ++i) out.emplace_back(((data[i / 8] >> (i % 8)) & 1) != 0);
      return;
    }
    case PhysicalType::byte_array:
      for (std::size_t i = 0; i < count; ++i) {
        // Each value is a four-byte length followed by its bytes, and `take` checks both against
        // what is left of the page.
        auto data = in.take(in.u32());
        out.push_back(make.from_bytes({reinterpret_cast<const char*>(data.data()), data.size()}));
      }
      return;
    default: {
      const std::size_t width = fixed_width(element);
      // The division comes before `count * width` is formed, so the product cannot overflow. The
      // width is above zero here because booleans and byte arrays have cases of their own.
      if (count > in.left() / width) fault("a page ends before its values do");
      auto data = in.take(count * width);
      for (std::size_t i = 0; i < count; ++i) out.push_back(fixed_cell(element, make, data.data() + i * width, width));
    }
  }
}

// DELTA_BINARY_PACKED: the values as 64-bit integers (wrapping as the writer
// did), leaving `in` after the last miniblock that holds one.
std::vector<std::int64_t> decode_delta_integers(Bytes_& in, std::size_t wanted_at_most) {
  const std::uint64_t block_size = in.varint();
  const std::uint64_t miniblocks = in.varint();
  const std::uint64_t total = in.varint();
  std::uint64_t value = static_cast<std::uint64_t>(in.zigzag());
  // A multiple of eight values makes every miniblock a whole number of bytes at any width, so the
  // division by 8 below loses nothing. The bound on the block size keeps the products small.
  if (block_size == 0 || miniblocks == 0 || block_size % miniblocks != 0 || (block_size / miniblocks) % 8 != 0 ||
      block_size > (1u << 20)) {
    fault("a delta-encoded page has a bad block layout");
  }
  // Tested before anything is decoded, so the caller never gets more values than it has room for.
  if (total > wanted_at_most) fault("a delta-encoded page holds more values than its header states");
  const std::uint64_t per_miniblock = block_size / miniblocks;
  std::vector<std::int64_t> values;
  values.reserve(std::min<std::uint64_t>(total, 65536));
  if (total == 0) return values;
  // The header holds the first value itself, so the blocks store only `total - 1` deltas.
  values.push_back(static_cast<std::int64_t>(value));
  while (values.size() < total) {
    // The smallest delta may be negative. It is kept as unsigned, where adding it wraps and gives
    // the same bits as signed arithmetic without undefined overflow.
    const std::uint64_t min_delta = static_cast<std::uint64_t>(in.zigzag());
    auto widths = in.take(miniblocks);
    // The block lists a width for each of its miniblocks, but no data is taken for those after the
    // last value. decode_delta_strings and decode_delta_length read on from this position, so
    // taking more would shift everything behind it.
    for (std::uint64_t mini = 0; mini < miniblocks && values.size() < total; ++mini) {
      const int width = widths[mini];
      if (width > 64) fault("a delta-encoded page has a bit width over 64");
      // A miniblock is stored at full size even if few of its values are wanted, so all its bytes
      // are taken.
      auto data = in.take(per_miniblock * static_cast<std::uint64_t>(width) / 8);
      for (std::uint64_t i = 0; i < per_miniblock && values.size() < total; ++i) {
        // The packed number is the distance from the block's smallest delta: from 5, with a
        // smallest delta of -2 and a packed 3, the next value is 6.
        value += min_delta + unpack(data.data(), i, width);
        values.push_back(static_cast<std::int64_t>(value));
      }
    }
  }
  return values;
}

void decode_delta_length(Bytes_& in, const SchemaElement& element, std::size_t count, std::vector<CellValue>& out) {
  // All lengths come first, and the bytes of the values follow back to back. The lengths therefore
  // have to be decoded to the end before the first value can be taken.
  const auto lengths = decode_delta_integers(in, count);
  if (lengths.size() != count) fault("a delta-encoded page holds fewer values than its levels need");
  const CellMaker make(element);
  for (const std::int64_t length : lengths) {
    // Tested while still signed; the cast below would turn a negative length into a huge one.
    if (length < 0) fault("a negative value length in a page");
    auto data = in.take(static_cast<std::uint64_t>(length));
    out.push_back(make.from_bytes({reinterpret_cast<const char*>(data.data()), data.size()}));
  }
}

void decode_delta_strings(Bytes_& in, const SchemaElement& element, std::size_t count, std::vector<CellValue>& out) {
  // The page holds the prefix lengths, the suffix lengths and then the suffix bytes, so these two
  // calls must keep this order.
  const auto prefixes = decode_delta_integers(in, count);
  const auto suffixes = decode_delta_integers(in, count);
  if (prefixes.size() != count || suffixes.size() != count) {
    fault("a delta-encoded page holds fewer values than its levels need");
  }
  const CellMaker make(element);
  std::string previous;
  for (std::size_t i = 0; i < count; ++i) {
    // A prefix is cut from the value before, so it cannot be longer than that one. `previous`
    // starts empty, which forces the first prefix to be 0.
    if (prefixes[i] < 0 || static_cast<std::uint64_t>(prefixes[i]) > previous.size() || suffixes[i] < 0) {
      fault("a delta-encoded page has a bad prefix or suffix length");
    }
    auto suffix = in.take(static_cast<std::uint64_t>(suffixes[i]));
    // Where "apply" follows "apple", the prefix is 4 and the suffix is "y": the old value is cut
    // to "appl" and the suffix added.
    previous.resize(static_cast<std::size_t>(prefixes[i]));
    previous.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    out.push_back(make.from_bytes(previous));
  }
}

void decode_byte_stream_split(Bytes_& in, const SchemaElement& element, std::size_t count,
                              std::vector<CellValue>& out) {
  const std::size_t width = fixed_width(element);
  if (width == 0) fault("byte-stream-split values need a fixed width");
  if (count > in.left() / width) fault("a page ends before its values do");
  auto data = in.take(count * width);
  const CellMaker make(element);
  std::vector<std::uint8_t> value(width);
  for (std::size_t i = 0; i < count; ++i) {
    // The page stores the first bytes of all values, then all second bytes, and so on. With 3
    // values of width 4, value 1 is gathered from offsets 1, 4, 7 and 10.
    for (std::size_t b = 0; b < width; ++b) value[b] = data[b * count + i];
    out.push_back(fixed_cell(element, make, value.data(), width));
  }
}

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::plain: return "PLAIN";
    case Encoding::plain_dictionary: return "PLAIN_DICTIONARY";
    case Encoding::rle: return "RLE";
    case Encoding::bit_packed: return "BIT_PACKED";
    case Encoding::delta_binary_packed: return "DELTA_BINARY_PACKED";
    case Encoding::delta_length_byte_array: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::delta_byte_array: return "DELTA_BYTE_ARRAY";
    case Encoding::rle_dictionary: return "RLE_DICTIONARY";
    case Encoding::byte_stream_split: return "BYTE_STREAM_SPLIT";
  }
  // Gives error messages a name even for a value that matches no enumerator.
  return "an unknown encoding";
}

[[noreturn]] void unsupported(Encoding encoding) {
  fault(fmt::format("it uses {}, which its type does not allow", encoding_name(encoding)));
}

bool is_integer(PhysicalType type) { return type == PhysicalType::int32 || type == PhysicalType::int64; }

}  // namespace

Result<std::vector<std::uint32_t>> decode_rle_bit_packed(std::span<const std::uint8_t> input, int width,
                                                         std::size_t count) {
  // The thrown fault ends here, so callers get a plain error value and need not know of PageFault.
  try {
    Bytes_ in(input);
    return decode_hybrid(in, width, count);
  } catch (const PageFault& error) {
    return fail(parquet_read_error(error.text));
  }
}

Result<std::vector<std::uint8_t>> decompress_page(Codec codec, std::span<const std::uint8_t> input,
                                                  std::size_t expected) {
  try {
    return decompress(codec, input, expected);
  } catch (const PageFault& error) {
    return fail(parquet_read_error(error.text));
  }
}

// Levels and `entries` are reset together because keep_definition reads an empty `definition` as
// "all `entries` so far are at the highest level".
void LeafValues::clear() {
  definition.clear();
  repetition.clear();
  entries = 0;
  values.clear();
}

Result<std::vector<std::uint8_t>> FileBytes::read(std::uint64_t offset, std::uint64_t length) const {
  std::vector<std::uint8_t> bytes;
  if (auto read = read_into(offset, length, bytes); !read) return fail(std::move(read).error());
  return bytes;
}

Result<void> FileBytes::read_into(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& bytes) const {
  // Two comparisons instead of `offset + length > size_`, since that sum could wrap for a large
  // offset.
  if (offset > size_ || length > size_ - offset) {
    return fail(parquet_read_error("a column chunk points past the end of the file"));
  }
  // Reuses the buffer's capacity. If a read fails below, the buffer has the new size but only part
  // of its content, so the caller must not use it.
  bytes.resize(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread may return fewer bytes than asked, hence the loop. It takes the offset as an argument
    // and leaves the descriptor's own position alone.
    const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AppError::internal(std::system_category().message(errno)));
    // No bytes while some are missing means the file is now shorter than `size_`; trying again
    // would loop forever.
    if (got == 0) return fail(AppError::internal("the file ended while it was read"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

ColumnChunkReader::ColumnChunkReader(const FileBytes& file, const ColumnChunk& chunk, Leaf leaf, PageBuffers& buffers,
                                     std::string place)
    : file_(file), chunk_(chunk), leaf_(leaf), buffers_(buffers), place_(std::move(place)) {
  // A dictionary page lies in front of the data pages, so the chunk starts there if it has one. An
  // offset of 0, or one not before the first data page, is ignored. With a dictionary at 4, data
  // at 1000 and 5000 bytes in total, the pages run from 4 to 5004.
  const std::int64_t start = chunk.dictionary_page_offset && *chunk.dictionary_page_offset > 0 &&
                                     *chunk.dictionary_page_offset < chunk.data_page_offset
                                 ? *chunk.dictionary_page_offset
                                 : chunk.data_page_offset;
  // Negative numbers in the metadata become 0 before the cast, which would turn them into huge
  // offsets.
  offset_ = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  end_ = offset_ + static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.total_compressed_size, 0));
}

// True means a data page was read into `out`, false that the chunk has ended. The work is done in
// read_next_page; this method adds the place to its error.
Result<bool> ColumnChunkReader::read_page(LeafValues& out) {
  auto read = read_next_page(out);
  if (!read) return fail(parquet_error_at(place_, std::move(read).error()));
  return read;
}

// Asking for more cells than queued_values() counts is an error, and the cells filled before it
// was noticed keep their new values.
Result<void> ColumnChunkReader::take_values(CellTargets targets) {
  auto taken = take_queued_values(targets);
  if (!taken) return fail(parquet_error_at(place_, std::move(taken).error()));
  return taken;
}

Result<bool> ColumnChunkReader::read_next_page(LeafValues& out) {
  for (;;) {
    if (offset_ >= end_) {
      // Only the end of the byte range ends the chunk, so the count from the metadata serves as a
      // cross-check that shows missing or surplus pages.
      if (values_read_ != static_cast<std::uint64_t>(std::max<std::int64_t>(chunk_.num_values, 0))) {
        return fail(
            parquet_read_error(fmt::format("its pages hold {} values, but its metadata counts {}: the file is damaged",
                                           values_read_, chunk_.num_values)));
      }
      return false;
    }
    if (chunk_.in_other_file) return fail(parquet_read_error("its columns are kept in other files"));
    if (end_ > file_.size()) return fail(parquet_read_error("a column chunk runs past the end of the file"));
    std::uint64_t wanted = std::min(kFirstHeaderRead, end_ - offset_);
    std::optional<DecodedHeader> decoded;
    for (;;) {
      // Each try reads again from the start of the header, because the decoder needs it in one
      // piece.
      if (auto head = file_.read_into(offset_, wanted, head_); !head) return fail(std::move(head).error());
      auto header = decode_page_header(head_);
      if (!header) return fail(std::move(header).error());
      if (*header) {
        decoded = **header;
        break;
      }
      // Both limits are tested before the read is enlarged, so every turn asks for more bytes than
      // the last and the loop comes to an end.
      if (wanted == end_ - offset_) return fail(parquet_read_error("a page header runs past its column chunk"));
      if (wanted >= kMaxHeaderBytes) return fail(parquet_read_error("a page header is larger than 16 MB"));
      wanted = std::min({wanted * 4, end_ - offset_, kMaxHeaderBytes});
    }
    const PageHeader& header = decoded->header;
    const std::uint64_t body_start = offset_ + decoded->length;
    // The cast turns a negative size into a huge one, so this test and the two after it refuse
    // negative numbers as well.
    if (static_cast<std::uint64_t>(header.compressed_size) > end_ - body_start) {
      return fail(parquet_read_error("a page runs past its column chunk"));
    }
    if (static_cast<std::uint64_t>(header.uncompressed_size) > kMaxPageBytes) {
      return fail(parquet_read_error("a page is larger than the 256 MB limit"));
    }
    if (static_cast<std::uint64_t>(header.num_values) > kMaxPageValues) {
      return fail(parquet_read_error(fmt::format("a page holds more than {} values", kMaxPageValues)));
    }
    std::vector<std::uint8_t> body = buffers_.take(static_cast<std::size_t>(header.compressed_size));
    if (auto read = file_.read_into(body_start, static_cast<std::uint64_t>(header.compressed_size), body); !read) {
      return fail(std::move(read).error());
    }
    // Moved on before the page is decoded, so the next turn or call starts at the next header
    // whatever kind of page this was.
    offset_ = body_start + static_cast<std::uint64_t>(header.compressed_size);
    try {
      switch (header.type) {
        case PageType::dictionary: {
          std::vector<std::uint8_t> page = buffers_.take(static_cast<std::size_t>(header.uncompressed_size));
          decompress_into(chunk_.codec, body, static_cast<std::size_t>(header.uncompressed_size), page);
          // The entries are built as cells of their own, so both buffers can go back to the pool
          // as soon as the dictionary is read.
          auto read = read_dictionary(header, page);
          buffers_.hand_back(std::move(page));
          buffers_.hand_back(std::move(body));
          if (!read) return fail(std::move(read).error());
          // Goes round the outer loop: a dictionary alone gives the caller nothing to take, so the
          // next page is read in the same call.
          continue;
        }
        case PageType::data:
        case PageType::data_v2: {
          // Counts entries, nulls included, because the chunk's metadata does so too. Dictionary
          // entries are not part of that number.
          values_read_ += static_cast<std::uint64_t>(header.num_values);
          if (auto read = read_data_page(header, std::move(body), out); !read) return fail(std::move(read).error());
          return true;
        }
        default: continue;  // index pages carry nothing the import needs
      }
    } catch (const PageFault& error) {
      return fail(parquet_read_error(error.text));
    }
  }
}

Result<void> ColumnChunkReader::read_dictionary(const PageHeader& header, std::span<const std::uint8_t> page) {
  if (header.encoding != Encoding::plain && header.encoding != Encoding::plain_dictionary) {
    unsupported(header.encoding);
  }
  // Built in a new vector and not over the old one: queued pages share the dictionary they were
  // read with and look their indexes up in it until they are drained.
  auto dictionary = std::make_shared<std::vector<CellValue>>();
  // The page's size caps the reservation, so a large stated count alone cannot allocate much.
  dictionary->reserve(std::min<std::size_t>(static_cast<std::size_t>(header.num_values), page.size()));
  Bytes_ in(page);
  decode_plain(in, *leaf_.element, static_cast<std::size_t>(header.num_values), *dictionary);
  dictionary_ = std::move(dictionary);
  return {};
}

// Finds where the levels end and the values begin, checks or decodes the values, and only then
// publishes the page. `queued_` and `out` change after the last check, so a page that faults
// leaves both as they were.
Result<void> ColumnChunkReader::read_data_page(const PageHeader& header, std::vector<std::uint8_t> body,
                                               LeafValues& out) {
  const auto count = static_cast<std::size_t>(header.num_values);
  QueuedValues page;
  std::span<const std::uint8_t> values_part;
  std::vector<std::int16_t> repetition;
  std::vector<std::int16_t> definition;
  bool all_defined = true;  // no definition levels to keep
  if (header.type == PageType::data) {
    if (chunk_.codec == Codec::uncompressed) {
      check_inflated(body.size(), static_cast<std::size_t>(header.uncompressed_size), "stored");
      // A stored page is used as it was read, without a copy.
      page.bytes = std::move(body);
    } else {
      page.bytes = buffers_.take(static_cast<std::size_t>(header.uncompressed_size));
      decompress_into(chunk_.codec, body, static_cast<std::size_t>(header.uncompressed_size), page.bytes);
      buffers_.hand_back(std::move(body));
    }
    // Levels are read as RLE runs; the older bit-packed form would be misread as them.
    if ((leaf_.max_repetition > 0 && header.repetition_level_encoding != Encoding::rle) ||
        (leaf_.max_definition > 0 && header.definition_level_encoding != Encoding::rle)) {
      const Encoding levels = leaf_.max_repetition > 0 && header.repetition_level_encoding != Encoding::rle
                                  ? header.repetition_level_encoding
                                  : header.definition_level_encoding;
      fault(fmt::format("its levels use {}, which the import does not read (write the file with RLE levels)",
                        encoding_name(levels)));
    }
    Bytes_ in(page.bytes);
    // In this page version each block of levels has its length in four bytes in front, and
    // repetition levels come before definition levels. A block exists only where its maximum is
    // above 0.
    if (leaf_.max_repetition > 0) repetition = decode_levels(in.take(in.u32()), leaf_.max_repetition, count);
    if (leaf_.max_definition > 0) read_definition(in.take(in.u32()), count, definition, all_defined);
    values_part = in.rest();
  } else {
    if (header.repetition_levels_length < 0 || header.definition_levels_length < 0) {
      fault("a page has a negative level length");
    }
    // In version 2 the levels lie uncompressed in front of the values and the header states their
    // lengths, so only the rest of the body goes through the codec.
    Bytes_ in(body);
    // Both blocks are taken even if the column needs no levels, so that `in.rest()` starts at the
    // values.
    auto repetition_bytes = in.take(static_cast<std::uint64_t>(header.repetition_levels_length));
    auto definition_bytes = in.take(static_cast<std::uint64_t>(header.definition_levels_length));
    if (leaf_.max_repetition > 0) repetition = decode_levels(repetition_bytes, leaf_.max_repetition, count);
    if (leaf_.max_definition > 0) read_definition(definition_bytes, count, definition, all_defined);
    const std::uint64_t levels = static_cast<std::uint64_t>(header.repetition_levels_length) +
                                 static_cast<std::uint64_t>(header.definition_levels_length);
    // Tested first because the subtraction below is unsigned and would wrap.
    if (levels > static_cast<std::uint64_t>(header.uncompressed_size)) fault("a page's levels exceed its size");
    // The header's size covers levels and values together: 1000 bytes with 40 bytes of levels
    // leave 960 for the values.
    const std::size_t expected = static_cast<std::size_t>(header.uncompressed_size - levels);
    if (header.is_compressed && chunk_.codec != Codec::uncompressed) {
      page.bytes = buffers_.take(expected);
      decompress_into(chunk_.codec, in.rest(), expected, page.bytes);
      values_part = page.bytes;
      buffers_.hand_back(std::move(body));
    } else {
      values_part = in.rest();
      // A page stored as it is (its flag says so, or the chunk's codec) holds just the size its header states.
      check_inflated(values_part.size(), expected, "stored");
      page.bytes = std::move(body);  // the span keeps pointing into the moved buffer
    }
  }
  // A row continued from before the chunk's first value is no row of this file: its start was lost or damaged.
  if (first_page_ && !repetition.empty() && repetition.front() != 0) {
    fault(fmt::format("its first value has repetition level {}, but a row must start at level 0", repetition.front()));
  }
  // A page without entries says nothing about how the first row starts, so the check stays open
  // until a page has some.
  if (count > 0) first_page_ = false;
  // The values are always the page's tail.
  page.at = page.bytes.size() - values_part.size();

  std::size_t present = count;
  if (!all_defined) {
    present = 0;
    // Only an entry at the highest definition level has a stored value; the others take no room
    // among the values. With a maximum of 2, the levels 2 0 2 1 give two values.
    for (const std::int16_t level : definition) present += level == leaf_.max_definition ? 1 : 0;
  }
  page.count = present;
  if (header.type == PageType::data_v2) check_counts_v2(header, count - present, repetition);
  page.encoding = header.encoding;
  const SchemaElement& element = *leaf_.element;
  Bytes_ in(values_part);
  switch (header.encoding) {
    case Encoding::plain:
      // Fixed-width values are sized here; each text's length is checked as it is taken.
      if (*element.type == PhysicalType::boolean) {
        // Called for its bounds check alone. `give` later reads single bits from the page without
        // testing the position.
        in.take((present + 7) / 8);
      } else if (*element.type != PhysicalType::byte_array) {
        // give_plain_numbers reads whole runs of fixed-width values unchecked and relies on this
        // test. Dividing avoids an overflow in the product.
        if (present > in.left() / fixed_width(element)) fault("a page ends before its values do");
      }
      break;
    case Encoding::plain_dictionary:
    case Encoding::rle_dictionary: {
      if (!dictionary_) fault("it has dictionary pages without a dictionary");
      // The first byte is the bit width of the indexes. A page without values may lack it, so it
      // is not asked for then.
      const int width = present == 0 ? 0 : in.byte();
      page.indexes = decode_hybrid(in, width, present);
      for (const std::uint32_t index : page.indexes) {
        // Checked once for the whole page, so the lookups in give and give_from_dictionary need no
        // test of their own.
        if (index >= dictionary_->size()) fault("a dictionary index is out of range");
      }
      page.dictionary = dictionary_;
      break;
    }
    case Encoding::rle: {
      if (*element.type != PhysicalType::boolean) unsupported(header.encoding);
      // Boolean runs carry their byte length in front, in either page version.
      Bytes_ runs(in.take(in.u32()));
      for (const std::uint32_t bit : decode_hybrid(runs, 1, present)) page.decoded.emplace_back(bit != 0);
      break;
    }
    case Encoding::delta_binary_packed: {
      if (!is_integer(*element.type)) unsupported(header.encoding);
      const auto integers = decode_delta_integers(in, present);
      if (integers.size() != present) fault("a delta-encoded page holds fewer values than its levels need");
      const CellMaker make(element);
      for (const std::int64_t value : integers) {
        // The deltas are summed in 64 bits, but an int32 column keeps only the low 32 of them. A
        // sum of 2147483648 becomes -2147483648, the wrap that 32-bit arithmetic gives.
        page.decoded.push_back(make.from_int(*element.type == PhysicalType::int32
                                                 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(value))
                                                 : value));
      }
      break;
    }
    case Encoding::delta_length_byte_array:
      if (*element.type != PhysicalType::byte_array) unsupported(header.encoding);
      decode_delta_length(in, element, present, page.decoded);
      break;
    case Encoding::delta_byte_array:
      if (*element.type != PhysicalType::byte_array && *element.type != PhysicalType::fixed_len_byte_array) {
        unsupported(header.encoding);
      }
      decode_delta_strings(in, element, present, page.decoded);
      break;
    case Encoding::byte_stream_split:
      if (*element.type == PhysicalType::boolean || *element.type == PhysicalType::byte_array) {
        unsupported(header.encoding);
      }
      decode_byte_stream_split(in, element, present, page.decoded);
      break;
    default: unsupported(header.encoding);
  }
  // The encodings that have already filled `page.decoded`. Plain and dictionary pages leave it
  // empty and become cells in take_queued_values, written straight into their targets.
  const bool whole = header.encoding != Encoding::plain && header.encoding != Encoding::plain_dictionary &&
                     header.encoding != Encoding::rle_dictionary;
  if (whole) {
    if (page.decoded.size() != present) fault("a page holds fewer values than its levels need");
    buffers_.hand_back(std::move(page.bytes));  // decoded already: the page's bytes are not needed again
  }
  // A page of nulls alone has nothing to queue, but its levels and entries are still added to
  // `out`.
  if (present > 0) queued_.push_back(std::move(page));
  // Has to run before `out.entries` grows, since keep_definition uses the old count to fill in the
  // levels of earlier pages.
  keep_definition(definition, all_defined, count, out);
  out.repetition.insert(out.repetition.end(), repetition.begin(), repetition.end());
  out.entries += count;
  return {};
}

// A version 2 header counts the page's nulls and rows itself; the levels must say the same.
void ColumnChunkReader::check_counts_v2(const PageHeader& header, std::size_t nulls,
                                        const std::vector<std::int16_t>& repetition) const {
  // `nulls` counts every entry below the highest definition level, at whichever level of nesting
  // the value is missing.
  if (header.num_nulls < 0 || static_cast<std::size_t>(header.num_nulls) != nulls) {
    fault(fmt::format("a page's header counts {} nulls, but its levels hold {}", header.num_nulls, nulls));
  }
  // A row starts at each repetition level 0, so the zeros count the rows: levels 0 1 1 0 are two
  // rows. Without repetition each entry is a row.
  const std::size_t rows = leaf_.max_repetition == 0
                               ? static_cast<std::size_t>(header.num_values)
                               : static_cast<std::size_t>(std::count(repetition.begin(), repetition.end(), 0));
  if (header.num_rows < 0 || static_cast<std::size_t>(header.num_rows) != rows) {
    fault(fmt::format("a page's header counts {} rows, but its levels hold {}", header.num_rows, rows));
  }
}

void ColumnChunkReader::read_definition(std::span<const std::uint8_t> bytes, std::size_t count,
                                        std::vector<std::int16_t>& definition, bool& all_defined) const {
  // The cheap test runs first, and when it succeeds `definition` stays empty and no vector is
  // built.
  all_defined = levels_all_at(bytes, leaf_.max_definition, count);
  if (!all_defined) definition = decode_levels(bytes, leaf_.max_definition, count);
}

// The buffer keeps no levels while all its entries are defined; the first page with a null spells out the rest.
void ColumnChunkReader::keep_definition(const std::vector<std::int16_t>& definition, bool all_defined,
                                        std::size_t count, LeafValues& out) const {
  if (all_defined) {
    // Once levels are being kept, a page without nulls has to add its own too, or the levels of
    // later pages would no longer line up with their entries.
    if (!out.definition.empty()) out.definition.insert(out.definition.end(), count, leaf_.max_definition);
    return;
  }
  // After two pages of 100 entries without nulls, a page of 50 with one writes 200 levels at the
  // maximum first and then its own 50.
  if (out.definition.empty()) out.definition.assign(out.entries, leaf_.max_definition);
  out.definition.insert(out.definition.end(), definition.begin(), definition.end());
}

void ColumnChunkReader::give(QueuedValues& page, CellValue& target) const {
  const SchemaElement& element = *leaf_.element;
  // For plain byte arrays `page.at` is the cursor and moves with each text. For other plain types
  // it stays at the first value, and `index` gives the distance from there.
  const std::size_t index = page.given++;
  switch (page.encoding) {
    case Encoding::plain:
      switch (*element.type) {
        case PhysicalType::boolean:
          set_cell(target, ((page.bytes[page.at + index / 8] >> (index % 8)) & 1) != 0);
          return;
        case PhysicalType::byte_array: {
          Bytes_ in(std::span<const std::uint8_t>(page.bytes).subspan(page.at));
          auto data = in.take(in.u32());
          page.at += 4 + data.size();
          CellMaker(element).bytes_into({reinterpret_cast<const char*>(data.data()), data.size()}, target);
          return;
        }
        default: {
          const std::size_t width = fixed_width(element);
          fixed_into(element, CellMaker(element), page.bytes.data() + page.at + index * width, width, target);
          return;
        }
      }
    case Encoding::plain_dictionary:
    case Encoding::rle_dictionary: target = (*page.dictionary)[page.indexes[index]]; return;
    // Moved, because each decoded value is given once. The dictionary entry above is copied,
    // because other indexes may name it again.
    default: target = std::move(page.decoded[index]); return;
  }
}

// Plain values but booleans, the type and annotation looked at once for the whole run.
bool ColumnChunkReader::give_plain_numbers(QueuedValues& page, CellTargets targets) const {
  const SchemaElement& element = *leaf_.element;
  const std::uint8_t* data = page.bytes.data() + page.at;
  const std::size_t first = page.given;
  const CellMaker make(element);
  // Unit, scale and time zone flag are the same for the whole column, so one typed value is
  // prepared and only its number changes from cell to cell.
  const auto typed = make.typed_integer();
  // `load_one` gets a value's index in the page, not in the run, which is why `first` is added at
  // each call.
  const auto each_integer = [&](auto load_one) {
    if (typed) {
      TypedValue value = *typed;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        value.value = load_one(first + i);
        set_cell(targets[i], value);
      }
    } else if (element.logical == Logical::none ||
               (element.logical == Logical::integer && element.is_signed && element.bit_width >= 32)) {
      // Stored as they are: no narrowing, no unsigned range past the signed one.
      for (std::size_t i = 0; i < targets.size(); ++i) set_cell(targets[i], load_one(first + i));
    } else {
      // What remains needs a decision for each value, such as narrow or unsigned integers and
      // times.
      for (std::size_t i = 0; i < targets.size(); ++i) make.int_into(load_one(first + i), targets[i]);
    }
  };
  switch (*element.type) {
    case PhysicalType::int32:
      each_integer([data](std::size_t i) -> std::int64_t { return load<std::int32_t>(data + i * 4); });
      break;
    case PhysicalType::int64: each_integer([data](std::size_t i) { return load<std::int64_t>(data + i * 8); }); break;
    case PhysicalType::float32:
      for (std::size_t i = 0; i < targets.size(); ++i) {
        set_cell(targets[i], static_cast<double>(load<float>(data + (first + i) * 4)));
      }
      break;
    case PhysicalType::float64:
      for (std::size_t i = 0; i < targets.size(); ++i) set_cell(targets[i], load<double>(data + (first + i) * 8));
      break;
    case PhysicalType::fixed_len_byte_array: {
      const std::size_t width = fixed_width(element);
      const bool decimal = element.logical == Logical::decimal;
      TypedValue typed_decimal_value = typed_decimal(0, element.scale);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // Not checked here, since read_data_page has already compared the number of values with
        // the bytes of the page.
        const std::uint8_t* value = data + (first + i) * width;
        const std::string_view bytes(reinterpret_cast<const char*>(value), width);
        const auto unscaled = !decimal ? std::nullopt : width == 16 ? small_decimal16(value) : small_decimal(bytes);
        if (unscaled) {
          typed_decimal_value.value = *unscaled;
          set_cell(targets[i], typed_decimal_value);
        } else {
          // Takes the values that are not decimals and the decimals beyond 64 bits; bytes_into
          // tells them apart.
          make.bytes_into(bytes, targets[i]);
        }
      }
      break;
    }
    case PhysicalType::byte_array: {
      // Each text's length is checked as it is taken.
      const std::uint8_t* at = data;
      const std::uint8_t* const end = page.bytes.data() + page.bytes.size();
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (end - at < 4) fault("a page ends before its values do");
        std::uint32_t size = 0;
        std::memcpy(&size, at, 4);
        at += 4;
        // Compared with the bytes left, because `at + size` could lie beyond the buffer, where
        // even forming the pointer is undefined.
        if (size > static_cast<std::size_t>(end - at)) fault("a page ends before its values do");
        make.bytes_into({reinterpret_cast<const char*>(at), size}, targets[i]);
        at += size;
      }
      // Texts differ in length, so the position is stored for the next run. The other types work
      // theirs out from `given`.
      page.at = static_cast<std::size_t>(at - page.bytes.data());
      break;
    }
    // Booleans and INT96 values come here with nothing given yet, so the caller can still go
    // through `give` for each cell.
    default: return false;
  }
  page.given += targets.size();
  return true;
}

// Numbers and typed values are set over the cells rather than copied through the variant.
void ColumnChunkReader::give_from_dictionary(QueuedValues& page, CellTargets targets) const {
  const std::vector<CellValue>& dictionary = *page.dictionary;
  // Starts at the first index not yet given; read_data_page has found all of them in range.
  const std::uint32_t* indexes = page.indexes.data() + page.given;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const CellValue& entry = dictionary[indexes[i]];
    CellValue& target = targets[i];
    if (const auto* typed = std::get_if<TypedValue>(&entry)) {
      set_cell(target, *typed);
    } else if (const auto* integer = std::get_if<std::int64_t>(&entry)) {
      set_cell(target, *integer);
    } else {
      target = entry;
    }
  }
  page.given += targets.size();
}

Result<void> ColumnChunkReader::take_queued_values(CellTargets targets) {
  try {
    std::size_t done = 0;
    while (done < targets.size()) {
      // The queue has run dry before the targets did: more cells were asked for than the pages
      // read so far have values.
      if (queued_.empty()) fault("a page holds fewer values than its levels need");
      QueuedValues& page = queued_.front();
      // A run stays within one page, so it has one encoding and one dictionary. With 10 targets
      // and 4 values left in the front page, the first run takes 4 and the next page serves the
      // other 6.
      const CellTargets run = targets.part(done, std::min(targets.size() - done, page.count - page.given));
      if (page.dictionary) {
        give_from_dictionary(page, run);
      } else if (page.encoding != Encoding::plain || !give_plain_numbers(page, run)) {
        for (std::size_t i = 0; i < run.size(); ++i) give(page, run[i]);
      }
      done += run.size();
      if (page.given == page.count) {
        // The bytes go back to the pool before the page is dropped. A page decoded up front gave
        // its bytes back earlier, and hand_back ignores the empty vector it has left.
        buffers_.hand_back(std::move(page.bytes));
        queued_.pop_front();
      }
    }
  } catch (const PageFault& error) {
    return fail(parquet_read_error(error.text));
  }
  return {};
}

// The buffer comes with its old size and content, so the caller must size and fill it; with no
// spare it is simply empty. From spares of 50, 120 and 400 bytes, a wish for 100 gets the 120, and
// a wish for 500 gets the 400, which then has to grow.
std::vector<std::uint8_t> PageBuffers::take(std::size_t wanted) {
  if (spare_.empty()) return {};
  // The smallest that holds `wanted` bytes without growing, or else the largest.
  auto best = spare_.begin();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    const bool fits = it->capacity() >= wanted;
    const bool best_fits = best->capacity() >= wanted;
    if ((fits && (!best_fits || it->capacity() < best->capacity())) ||
        (!fits && !best_fits && it->capacity() > best->capacity())) {
      best = it;
    }
  }
  std::vector<std::uint8_t> buffer = std::move(*best);
  // The storage has already moved into `buffer`, so this removes only the empty slot.
  spare_.erase(best);
  return buffer;
}

void PageBuffers::hand_back(std::vector<std::uint8_t> buffer) {
  // A vector without storage would take up a slot for nothing. Once the pool holds `most_`
  // buffers, a further one is freed on return, which bounds the memory kept between pages.
  if (buffer.capacity() == 0 || spare_.size() >= most_) return;
  spare_.push_back(std::move(buffer));
}

// Counts only stored values still to be given. Nulls are not queued, so the sum can be smaller
// than the number of entries in LeafValues.
std::size_t ColumnChunkReader::queued_values() const {
  std::size_t count = 0;
  for (const QueuedValues& page : queued_) count += page.count - page.given;
  return count;
}

}  // namespace pelmar::parquet
