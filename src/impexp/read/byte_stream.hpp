// The byte streams under the text formats: the file with a shared count of
// the bytes read from it, gzip decoded on the fly behind an expansion guard,
// the WHATWG text decoder to UTF-8, and a 256 KiB buffer over it all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

// A read answers the bytes placed (0 at the end) or the failure's text.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Expected<std::size_t, std::string> read(char* out, std::size_t size) = 0;
};

inline constexpr std::size_t kTextBufferBytes = 262144;

struct ImportStream {
  std::unique_ptr<ByteReader> reader;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;  // from the file, compressed bytes for gzip
  std::uint64_t file_bytes = 0;
};

// `gzip` absent: decided from the first two bytes (1F 8B).
Result<ImportStream> open_import_source(const std::filesystem::path& path, std::optional<bool> gzip,
                                        const ReadLimits& limits);

// The encoding the WHATWG Encoding Standard names for a label (trimmed,
// ASCII case ignored): "windows-1252" for "latin1", say; none when unknown.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// The `encoding` option resolved: blank means "utf-8"; an unknown label fails
// with "unknown text encoding \"...\"" (queryError).
Result<std::string_view> resolve_text_encoding(std::string_view option);

// UTF-8 text from the bytes below: a UTF-8, UTF-16LE or UTF-16BE byte-order
// mark overrides `encoding` and is removed; UTF-8 passes unchanged, anything
// else is converted with U+FFFD for malformed input.
std::unique_ptr<ByteReader> decode_to_utf8(std::unique_ptr<ByteReader> bytes, std::string_view encoding);

// The whole of `bytes` decoded with `encoding` (a WHATWG encoding name).
std::string decode_text(std::string_view bytes, std::string_view encoding);

// A reader over bytes in memory.
std::unique_ptr<ByteReader> memory_reader(std::string bytes);

// A window over a reader, or over one slice of memory (no reader).
class TextBuffer {
 public:
  explicit TextBuffer(std::unique_ptr<ByteReader> reader) : reader_(std::move(reader)), data_(kTextBufferBytes) {}
  explicit TextBuffer(std::string_view slice) : slice_(slice) {}

  const char* begin() const { return view().data() + position_; }
  const char* end() const { return view().data() + filled_; }
  void advance_to(const char* at) { position_ = static_cast<std::size_t>(at - view().data()); }
  // Replaces the used-up window with the next; false at the end.
  Expected<bool, std::string> refill();

 private:
  std::string_view view() const { return reader_ ? std::string_view(data_.data(), data_.size()) : slice_; }

  std::unique_ptr<ByteReader> reader_;
  std::vector<char> data_;
  std::string_view slice_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool slice_given_ = false;
};

}  // namespace pelmar
