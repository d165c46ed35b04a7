/*
 * Opens an import source as a chain of byte readers, decodes text to UTF-8 and fills the parser's
 * buffer. Raw bytes come from a file or from memory; a gzip file adds a decompressor and then a
 * guard that weighs its output against the compressed bytes counted at the file. The UTF-8 decoder
 * can wrap any of these readers and settles its encoding on the first read, when it looks for a
 * byte order mark. Throughout, a read of zero bytes means the end, so a stage with nothing to give
 * yet must keep working instead of returning zero.
 */
#include "impexp/read/byte_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "helpers/unique_fd.hpp"
#include "helpers/values.hpp"
#include "impexp/read/row_source.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using ReadResult = Expected<std::size_t, std::string>;

// Sits at the bottom of the chain and counts the bytes as they lie on disk, compressed or not. The
// counter is shared, so the gzip guard and the holder of the ImportStream see the same progress.
class CountingFileReader final : public ByteReader {
 public:
  CountingFileReader(UniqueFd fd, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : fd_(std::move(fd)), counter_(std::move(counter)) {}

  ReadResult read(char* out, std::size_t size) override {
    while (true) {
      const ssize_t count = ::read(fd_.get(), out, size);
      if (count >= 0) {
        // Relaxed order is enough because the number stands alone; no other data is published
        // through it.
        counter_->fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        return static_cast<std::size_t>(count);
      }
      // A signal can interrupt the call before any byte arrives, so EINTR is retried and not
      // reported as a failed read.
      if (errno != EINTR) return Unexpected<std::string>(std::system_category().message(errno));
    }
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Concatenated members are read as one stream, as gzip itself does.
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(std::unique_ptr<ByteReader> input) : input_(std::move(input)), buffer_(kTextBufferBytes) {
    // 15 asks for the largest window and the added 16 makes zlib accept only the gzip wrapper, so
    // plain zlib data is refused.
    inflateInit2(&stream_, 15 + 16);
  }
  ~GzipReader() override { inflateEnd(&stream_); }
  // The zlib state belongs to this one stream_; a copy would release it a second time in the
  // destructor.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  ReadResult read(char* out, std::size_t size) override {
    if (done_ || size == 0) return std::size_t{0};
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is a uInt, narrower than size_t on 64-bit platforms, so one call offers at most 1
    // GiB of room.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
    const uInt wanted = stream_.avail_out;
    // Goes round until at least one byte has come out, since headers and empty members consume
    // input without output and a zero result would look like the end.
    while (stream_.avail_out == wanted) {
      if (stream_.avail_in == 0 && !input_ended_) {
        auto filled = fill();
        if (!filled) return Unexpected<std::string>(std::move(filled).error());
      }
      const int code = inflate(&stream_, Z_NO_FLUSH);
      if (code == Z_STREAM_END) {
        // A member can finish exactly at the end of the buffer, so more input is fetched before
        // deciding whether another member follows.
        if (stream_.avail_in == 0 && !input_ended_) {
          auto filled = fill();
          if (!filled) return Unexpected<std::string>(std::move(filled).error());
        }
        // 0x1F is the first byte of a gzip header. Anything else after a finished member, such as
        // zero padding, ends the stream without an error.
        if (stream_.avail_in == 0 || stream_.next_in[0] != 0x1F) {
          done_ = true;
          break;
        }
        // Readies the decoder for the next member's header and leaves next_in and avail_in alone,
        // so the bytes already buffered are used.
        inflateReset(&stream_);
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible. With the input used up and no end
      // marker seen, the data is cut short; bytes decoded earlier in the same call are returned
      // first, and the next read reports this.
      if (code == Z_BUF_ERROR && stream_.avail_in == 0 && input_ended_) {
        return Unexpected<std::string>(std::string("the gzip data ends too early"));
      }
      if (code != Z_OK && code != Z_BUF_ERROR) {
        return Unexpected<std::string>(std::string(stream_.msg != nullptr ? stream_.msg : "invalid gzip data"));
      }
    }
    return static_cast<std::size_t>(wanted - stream_.avail_out);
  }

 private:
  // Call it only when avail_in is 0, because it overwrites the buffer that next_in points into.
  Expected<void, std::string> fill() {
    auto count = input_->read(buffer_.data(), buffer_.size());
    if (!count) return Unexpected<std::string>(std::move(count).error());
    if (*count == 0) input_ended_ = true;
    stream_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
    stream_.avail_in = static_cast<uInt>(*count);
    return {};
  }

  std::unique_ptr<ByteReader> input_;
  std::vector<char> buffer_;
  z_stream stream_{};
  bool input_ended_ = false;
  bool done_ = false;
};

// Stops a compression bomb by what the decoder actually produced.
class GzipGuard final : public ByteReader {
 public:
  GzipGuard(std::unique_ptr<ByteReader> decoder, std::shared_ptr<std::atomic<std::uint64_t>> compressed,
            const ReadLimits& limits)
      : decoder_(std::move(decoder)), compressed_(std::move(compressed)), limits_(limits) {}

  ReadResult read(char* out, std::size_t size) override {
    // The bytes are decoded first and judged afterwards, so output can pass a limit by up to one
    // read before the error replaces it.
    auto count = decoder_->read(out, size);
    if (!count) return count;
    produced_ += *count;
    // A total equal to the limit still passes.
    if (produced_ > limits_.gzip_max_bytes) {
      return Unexpected<std::string>(
          fmt::format("the gzip file expands past the {} limit", limit_text(limits_.gzip_max_bytes)));
    }
    // At least 1, to keep the division below defined. The counter includes compressed bytes that
    // were read ahead but not yet decoded.
    const std::uint64_t read_in = std::max<std::uint64_t>(compressed_->load(std::memory_order_relaxed), 1);
    // The floor lets small, very repetitive files through whatever their ratio. The division drops
    // the remainder: past the floor, with a maximum ratio of 100 and 1000 bytes read, 100999 bytes
    // give 100 and pass, while 101000 give 101 and are refused.
    if (produced_ > limits_.gzip_ratio_floor && produced_ / read_in > limits_.gzip_max_ratio) {
      return Unexpected<std::string>(
          fmt::format("the gzip file expands more than {}\u00d7 (a compression bomb?) \u2014 refusing to read it",
                      limits_.gzip_max_ratio));
    }
    return count;
  }

 private:
  std::unique_ptr<ByteReader> decoder_;
  std::shared_ptr<std::atomic<std::uint64_t>> compressed_;
  // Held by value, so the guard does not depend on how long the caller's limits live.
  ReadLimits limits_;
  std::uint64_t produced_ = 0;
};

// Owns its bytes, so the caller's text need not outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  ReadResult read(char* out, std::size_t size) override {
    // position_ never passes the size, so the subtraction cannot wrap; at the end it gives 0,
    // which is the end signal.
    const std::size_t count = std::min(size, bytes_.size() - position_);
    std::memcpy(out, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// ------------------------------------------------------------ encodings --

struct EncodingLabels {
  // The name handed back by the label lookup and compared literally in the decoder's special
  // cases.
  std::string_view encoding;
  // Kept in lower case with single spaces, because the lookup lowers only the label it is asked
  // for and compares whole words.
  std::string_view labels;  // space-separated
};

// The label table of the WHATWG Encoding Standard.
constexpr std::array kEncodingLabels{
    EncodingLabels{"utf-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    EncodingLabels{"ibm866", "866 cp866 csibm866 ibm866"},
    EncodingLabels{"iso-8859-2",
                   "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    EncodingLabels{"iso-8859-3",
                   "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    EncodingLabels{"iso-8859-4",
                   "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    EncodingLabels{"iso-8859-5",
                   "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    EncodingLabels{"iso-8859-6",
                   "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                   "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    EncodingLabels{"iso-8859-7",
                   "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                   "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    EncodingLabels{"iso-8859-8",
                   "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                   "iso_8859-8 iso_8859-8:1988 visual"},
    EncodingLabels{"iso-8859-8-i", "csiso88598i iso-8859-8-i logical"},
    EncodingLabels{"iso-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    EncodingLabels{"iso-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    EncodingLabels{"iso-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    EncodingLabels{"iso-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    EncodingLabels{"iso-8859-16", "iso-8859-16"},
    EncodingLabels{"koi8-r", "cskoi8r koi koi8 koi8-r koi8_r"},
    EncodingLabels{"koi8-u", "koi8-ru koi8-u"},
    EncodingLabels{"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    EncodingLabels{"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    EncodingLabels{"windows-1250", "cp1250 windows-1250 x-cp1250"},
    EncodingLabels{"windows-1251", "cp1251 windows-1251 x-cp1251"},
    EncodingLabels{"windows-1252",
                   "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
                   "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    EncodingLabels{"windows-1253", "cp1253 windows-1253 x-cp1253"},
    EncodingLabels{"windows-1254",
                   "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
                   "windows-1254 x-cp1254"},
    EncodingLabels{"windows-1255", "cp1255 windows-1255 x-cp1255"},
    EncodingLabels{"windows-1256", "cp1256 windows-1256 x-cp1256"},
    EncodingLabels{"windows-1257", "cp1257 windows-1257 x-cp1257"},
    EncodingLabels{"windows-1258", "cp1258 windows-1258 x-cp1258"},
    EncodingLabels{"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    EncodingLabels{"gbk", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    EncodingLabels{"gb18030", "gb18030"},
    EncodingLabels{"big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    EncodingLabels{"euc-jp", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    EncodingLabels{"iso-2022-jp", "csiso2022jp iso-2022-jp"},
    EncodingLabels{"shift_jis", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    EncodingLabels{"euc-kr",
                   "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
                   "windows-949"},
    EncodingLabels{"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    EncodingLabels{"utf-16be", "unicodefffe utf-16be"},
    EncodingLabels{"utf-16le", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    EncodingLabels{"x-user-defined", "x-user-defined"},
};

// ICU's converter for each WHATWG encoding that has a name of its own there.
const char* icu_converter_name(std::string_view encoding) {
  // The two names differ in text direction, not in what the bytes mean, so one converter serves
  // both.
  if (encoding == "iso-8859-8-i") return "iso-8859-8";
  if (encoding == "x-mac-cyrillic") return "x-mac-cyrillic";
  if (encoding == "gbk") return "gb18030";  // the standard decodes GBK as gb18030
  if (encoding == "big5") return "big5-hkscs";
  if (encoding == "euc-kr") return "windows-949";
  if (encoding == "shift_jis") return "windows-31j";
  // Null tells the caller to pass the encoding's own name to ICU.
  return nullptr;
}

// Byte-to-text tables for the single-byte encodings, made from ICU once per
// source. The standard maps windows-1252's five holes to the C1 controls.
std::optional<std::array<char32_t, 256>> single_byte_table(std::string_view encoding, const char* icu_name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(icu_name, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Multi-byte and stateful converters fail this test; the loop is then skipped and the caller
  // falls back to streaming conversion.
  const bool single = ucnv_getMaxCharSize(converter) == 1 && ucnv_getType(converter) == UCNV_SBCS;
  std::array<char32_t, 256> table{};
  for (int byte = 0; byte < 256 && single; ++byte) {
    const char input = static_cast<char>(byte);
    UChar output[4];
    status = U_ZERO_ERROR;
    // Each byte must be decoded on its own, without state or an error left over from the one
    // before.
    ucnv_reset(converter);
    // With the stop callback an unmapped byte shows up as an error instead of being replaced
    // silently.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const std::int32_t length = ucnv_toUChars(converter, output, 4, &input, 1, &status);
    // A byte counts as unmapped when it fails, does not give exactly one UTF-16 unit, or gives a
    // substitute character. 0x1A is such a substitute too, except when the byte itself is 0x1A.
    if (U_FAILURE(status) || length != 1 || output[0] == 0xFFFD || (output[0] == 0x1A && byte != 0x1A)) {
      // For windows-1252 the unmapped byte 0x81 becomes U+0081; in the other encodings an unmapped
      // byte becomes U+FFFD.
      table[static_cast<std::size_t>(byte)] =
          encoding == "windows-1252" && byte >= 0x80 && byte < 0xA0 ? static_cast<char32_t>(byte) : 0xFFFD;
    } else {
      table[static_cast<std::size_t>(byte)] = output[0];
    }
  }
  ucnv_close(converter);
  if (!single) return std::nullopt;
  return table;
}

enum class Bom { none, utf8, utf16le, utf16be };

// Turns any supported encoding into UTF-8. After start() it takes one of these routes:
// pass-through for UTF-8, the two special encodings, a 256-entry table, or a pair of ICU
// converters. All but the pass-through write to pending_, which read() hands out piece by piece.
class Utf8Decoder final : public ByteReader {
 public:
  Utf8Decoder(std::unique_ptr<ByteReader> input, std::string encoding)
      : input_(std::move(input)), encoding_(std::move(encoding)), raw_(kTextBufferBytes) {}
  ~Utf8Decoder() override {
    if (converter_ != nullptr) ucnv_close(converter_);
    if (utf8_ != nullptr) ucnv_close(utf8_);
  }
  Utf8Decoder(const Utf8Decoder&) = delete;
  Utf8Decoder& operator=(const Utf8Decoder&) = delete;

  ReadResult read(char* out, std::size_t size) override {
    if (!started_) {
      auto started = start();
      if (!started) return Unexpected<std::string>(std::move(started).error());
    }
    // Tested after start(), because a byte order mark may have changed encoding_. UTF-8 input is
    // passed on as it is, without checking it.
    if (encoding_ == "utf-8") return read_through(out, size);
    while (true) {
      // pending_ is drained completely before convert_more() runs again; that method relies on
      // finding it empty.
      if (!pending_.empty()) {
        const std::size_t count = std::min(size, pending_.size() - pending_at_);
        std::memcpy(out, pending_.data() + pending_at_, count);
        pending_at_ += count;
        if (pending_at_ == pending_.size()) {
          pending_.clear();
          pending_at_ = 0;
        }
        return count;
      }
      if (finished_) return std::size_t{0};
      // May add no text, for instance when the chunk holds only part of a character, so the loop
      // tries again until there is output or the end.
      auto more = convert_more();
      if (!more) return Unexpected<std::string>(std::move(more).error());
    }
  }

 private:
  Expected<void, std::string> start() {
    started_ = true;
    // The longest mark is three bytes; read until that many or the end.
    while (head_.size() < 3) {
      char bytes[3];
      // A reader may return fewer bytes than asked for, so the head is gathered over several
      // reads.
      auto count = input_->read(bytes, 3 - head_.size());
      if (!count) return Unexpected<std::string>(std::move(count).error());
      if (*count == 0) break;
      head_.append(bytes, *count);
    }
    // A mark wins over the encoding the caller asked for. The bytes FF FE 41 select utf-16le, and
    // the 41 stays in head_ as the first data to decode.
    if (head_.starts_with("\xEF\xBB\xBF")) {
      encoding_ = "utf-8";
      head_.erase(0, 3);
    } else if (head_.starts_with("\xFF\xFE")) {
      encoding_ = "utf-16le";
      head_.erase(0, 2);
    } else if (head_.starts_with("\xFE\xFF")) {
      encoding_ = "utf-16be";
      head_.erase(0, 2);
    }
    // These need no converter; read() and convert_more() handle them by name.
    if (encoding_ == "utf-8" || encoding_ == "replacement" || encoding_ == "x-user-defined") return {};
    const char* special = icu_converter_name(encoding_);
    const std::string name = special != nullptr ? special : encoding_;
    // The table is tried first, and converters are opened only when the encoding is not
    // single-byte.
    table_ = single_byte_table(encoding_, name.c_str());
    if (table_) return {};
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) return Unexpected<std::string>(fmt::format("no converter for {}", encoding_));
    utf8_ = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) return Unexpected<std::string>(std::string("no UTF-8 converter"));
    // Malformed input is replaced and the conversion goes on, so one bad byte does not end an
    // import.
    ucnv_setToUCallBack(converter_, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    // Both pointers start at the front of the pivot buffer, which means it is empty;
    // ucnv_convertEx moves them from then on.
    pivot_source_ = pivot_target_ = pivot_.data();
    return {};
  }

  ReadResult read_through(char* out, std::size_t size) {
    // The bytes read while looking for a mark were already taken from input_, so they must go out
    // before anything else.
    if (!head_.empty()) {
      const std::size_t count = std::min(size, head_.size());
      std::memcpy(out, head_.data(), count);
      head_.erase(0, count);
      return count;
    }
    return input_->read(out, size);
  }

  Expected<void, std::string> convert_more() {
    std::size_t count = 0;
    bool ended = false;
    if (!head_.empty()) {
      // The leftover head makes up a chunk of its own. ended stays false here, so the end is
      // noticed only by a later read that returns nothing.
      count = head_.size();
      std::memcpy(raw_.data(), head_.data(), count);
      head_.clear();
    } else {
      auto read = input_->read(raw_.data(), raw_.size());
      if (!read) return Unexpected<std::string>(std::move(read).error());
      count = *read;
      ended = count == 0;
    }
    const std::string_view input(raw_.data(), count);
    if (encoding_ == "replacement") {
      // The whole stream decodes as one replacement character.
      if (!input.empty() && !replaced_) pending_ = "\xEF\xBF\xBD";
      // Remembers that the single character was given out. An empty source yields no character,
      // and the rest is still read through to its end.
      replaced_ = replaced_ || !input.empty();
      finished_ = ended;
      return {};
    }
    if (encoding_ == "x-user-defined") {
      for (const char byte : input) {
        const auto value = static_cast<unsigned char>(byte);
        // ASCII stays as it is and the upper half moves to private-use characters: 0x80 gives
        // U+F780 and 0xFF gives U+F7FF.
        append_utf8(pending_, value < 0x80 ? value : 0xF780 + value - 0x80);
      }
      finished_ = ended;
      return {};
    }
    if (table_) {
      // Only a starting guess of two bytes per character; the string grows when characters need
      // three.
      pending_.reserve(count * 2);
      for (const char byte : input) {
        const char32_t scalar = (*table_)[static_cast<unsigned char>(byte)];
        if (scalar < 0x80) {
          pending_.push_back(static_cast<char>(scalar));
        } else {
          append_utf8(pending_, scalar);
        }
      }
      finished_ = ended;
      return {};
    }
    // Also a guess, enlarged below on overflow. The extra 64 bytes leave room for what the
    // converters flush at the end, when count is 0.
    pending_.resize(count * 4 + 64);
    char* target = pending_.data();
    const char* source = input.data();
    UErrorCode status = U_ZERO_ERROR;
    while (true) {
      // ICU functions return at once when handed a failed status, so the overflow of the last
      // round must be cleared.
      status = U_ZERO_ERROR;
      // The pivot pointers persist between calls because UTF-16 text may wait there. ended asks
      // for a flush, which settles a character cut off at the end of the input.
      ucnv_convertEx(utf8_, converter_, &target, pending_.data() + pending_.size(), &source,
                     input.data() + input.size(), pivot_.data(), &pivot_source_, &pivot_target_,
                     pivot_.data() + pivot_.size(), first_conversion_, ended, &status);
      // Resetting the converters again would lose a character split across two chunks.
      first_conversion_ = false;
      if (status != U_BUFFER_OVERFLOW_ERROR) break;
      // Resizing may move the string, so the write position is saved as an offset and target is
      // rebuilt from it.
      const std::size_t written = static_cast<std::size_t>(target - pending_.data());
      pending_.resize(pending_.size() * 2);
      target = pending_.data() + written;
    }
    if (U_FAILURE(status)) return Unexpected<std::string>(std::string(u_errorName(status)));
    // Cuts off the unused space, which read() would otherwise hand out as text.
    pending_.resize(static_cast<std::size_t>(target - pending_.data()));
    finished_ = ended;
    return {};
  }

  std::unique_ptr<ByteReader> input_;
  std::string encoding_;
  std::vector<char> raw_;
  std::string head_;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::optional<std::array<char32_t, 256>> table_;
  UConverter* converter_ = nullptr;
  UConverter* utf8_ = nullptr;
  // UTF-16 middle stage between the two converters; it has to live as long as they do, because
  // unfinished text stays in it between chunks.
  std::array<UChar, 4096> pivot_{};
  UChar* pivot_source_ = nullptr;
  UChar* pivot_target_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  bool replaced_ = false;
  bool first_conversion_ = true;
};

}  // namespace

// Builds the reader chain from the file upwards. A gzip value given by the caller is followed;
// without one the file's head decides.
Result<ImportStream> open_import_source(const std::filesystem::path& path, std::optional<bool> gzip,
                                        const ReadLimits& limits) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(AppError::internal(error.message()));
  if (!gzip) {
    auto head = read_file_head(path, 0);
    if (!head) return fail(std::move(head).error());
    gzip = head->gzipped;
  }
  ImportStream stream;
  // The size on disk, which is in the same unit as bytes_read, so the two can be compared for
  // progress even for a gzip file.
  stream.file_bytes = size;
  stream.bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(AppError::internal(std::system_category().message(errno)));
  stream.reader = std::make_unique<CountingFileReader>(std::move(fd), stream.bytes_read);
  if (*gzip) {
    // The guard goes outermost to see the decoded size, and shares the counter at the bottom to
    // see the compressed one.
    stream.reader =
        std::make_unique<GzipGuard>(std::make_unique<GzipReader>(std::move(stream.reader)), stream.bytes_read, limits);
  }
  return stream;
}

// Gives the table's name for a label, so "latin1" yields "windows-1252". The view points into the
// static table and stays valid; an empty label matches nothing.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) {
  const std::string wanted = ascii_lowered(trim_ascii_space(label));
  for (const EncodingLabels& entry : kEncodingLabels) {
    for (std::string_view rest = entry.labels; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      const std::string_view one = rest.substr(0, space);
      if (one == wanted) return entry.encoding;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  return std::nullopt;
}

// A blank option means UTF-8, while an unknown label is a query error that quotes it.
Result<std::string_view> resolve_text_encoding(std::string_view option) {
  const std::string_view label = trim_unicode_white_space(option);
  if (label.empty()) return std::string_view("utf-8");
  if (auto encoding = whatwg_encoding_for_label(label)) return *encoding;
  return fail(AppError::query(fmt::format("unknown text encoding {}", quoted_option_text(label))));
}

// Reads nothing yet, so a missing converter or a failing source is reported by the first read.
std::unique_ptr<ByteReader> decode_to_utf8(std::unique_ptr<ByteReader> bytes, std::string_view encoding) {
  return std::make_unique<Utf8Decoder>(std::move(bytes), std::string(encoding));
}

// Runs the streaming decoder over a copy of the bytes, so a byte order mark overrides the encoding
// here too. An error ends the loop just as the end does, and the text decoded up to then is
// returned.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  Utf8Decoder decoder(memory_reader(std::string(bytes)), std::string(encoding));
  std::string text;
  char chunk[65536];
  while (true) {
    auto count = decoder.read(chunk, sizeof chunk);
    if (!count || *count == 0) break;
    text.append(chunk, *count);
  }
  return text;
}

std::unique_ptr<ByteReader> memory_reader(std::string bytes) {
  return std::make_unique<MemoryReader>(std::move(bytes));
}

// Replaces the whole content, so the caller must have used up the old bytes. True means there are
// new bytes, false means the end.
Expected<bool, std::string> TextBuffer::refill() {
  position_ = 0;
  filled_ = 0;
  if (!reader_) {
    // Without a reader the slice is the entire input: it is handed out once, and the next call
    // reports the end.
    if (slice_given_) return false;
    slice_given_ = true;
    filled_ = slice_.size();
    return filled_ > 0;
  }
  auto count = reader_->read(data_.data(), data_.size());
  if (!count) return Unexpected<std::string>(std::move(count).error());
  filled_ = *count;
  return filled_ > 0;
}

}  // namespace pelmar
