/*
 * Reads the start of a file, plain or gzip, and turns cell values, JSON errors and key values into
 * text. read_file_head looks at the first two bytes to choose between a plain read and the
 * inflater, and both fill the same capped buffer. System and zlib failures travel up as error
 * results, and descriptors and decoder state are released by their owners on every return.
 */
#include "helpers/values.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "helpers/unique_fd.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kInputChunk = 65536;

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_failure());
  return UniqueFd(fd);
}

// Fills `size` bytes unless the file ends first; interrupted reads repeat.
Result<std::size_t> read_up_to(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::read(fd, data + filled, size - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(last_os_failure());
    // A read may return less than asked before the end of the file, so only a count of 0 ends the
    // loop. A result below `size` therefore means that the file has ended.
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

class GzipInflater {
 public:
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a zlib one.
  GzipInflater() { ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  // zlib's internal state points back to its z_stream, so the object must stay where it was
  // initialised.
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  ~GzipInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

AppError zlib_error(const z_stream& stream, int code) {
  return AppError::internal(stream.msg != nullptr ? stream.msg : zError(code));
}

// Decompresses into out[0, size) until it is full or the gzip data ends;
// members that follow one another are read as one stream, as gzip does.
Result<std::size_t> read_gzip_up_to(int fd, std::uint8_t* out, std::size_t size) {
  GzipInflater inflater;
  if (!inflater.ready()) return fail(AppError::internal("could not start the gzip decoder"));
  z_stream& stream = inflater.stream();
  Bytes input(kInputChunk);
  bool input_ended = false;
  auto refill = [&]() -> Result<void> {
    auto count = read_up_to(fd, input.data(), input.size());
    if (!count) return fail(std::move(count).error());
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(*count);
    // read_up_to comes back short only at the end of the file. If the length is an exact multiple
    // of the chunk, one more refill reads 0 bytes and sets the flag.
    input_ended = *count < input.size();
    return {};
  };
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(size);
  // Ends as soon as the output is full, which may be in the middle of a member; the rest of the
  // data is then neither read nor checked.
  while (stream.avail_out > 0) {
    if (stream.avail_in == 0 && !input_ended) {
      if (auto filled = refill(); !filled) return fail(std::move(filled).error());
    }
    int code = inflate(&stream, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      // A member can end exactly where the input chunk does, so more is read before deciding
      // whether another one follows.
      if (stream.avail_in == 0 && !input_ended) {
        if (auto filled = refill(); !filled) return fail(std::move(filled).error());
      }
      // Bytes after a member that do not start another one are ignored.
      if (stream.avail_in == 0 || stream.next_in[0] != 0x1F) break;
      // Resets the decoder for the next member but leaves the input and output positions alone, so
      // the output goes on where it stopped.
      inflateReset(&stream);
      continue;
    }
    // Z_BUF_ERROR means that no progress was possible. With input still to come the loop refills
    // and goes on; at the end of the file the data was cut short.
    if (code == Z_BUF_ERROR && stream.avail_in == 0 && input_ended) {
      return fail(AppError::internal("unexpected end of file"));
    }
    if (code != Z_OK && code != Z_BUF_ERROR) return fail(zlib_error(stream, code));
  }
  return size - stream.avail_out;
}

bool starts_with_gzip_magic(const std::uint8_t* bytes, std::size_t count) {
  // A file of 0 or 1 bytes gives a lower count and is treated as plain.
  return count == 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

}  // namespace

std::optional<std::string> cell_text(const CellValue& value) {
  struct Visitor {
    // A null cell has no text, which keeps it apart from an empty string.
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(const std::string& text) const { return text; }
    std::optional<std::string> operator()(std::int64_t number) const { return std::to_string(number); }
    std::optional<std::string> operator()(double number) const { return json::format_plain_double(number); }
    std::optional<std::string> operator()(bool flag) const { return flag ? "true" : "false"; }
    std::optional<std::string> operator()(const Bytes& bytes) const { return "\\x" + hex_lower(bytes); }
    std::optional<std::string> operator()(const TypedValue& typed) const { return typed_text(typed); }
  };
  return std::visit(Visitor{}, value);
}

Result<FileHead> read_file_head(const std::filesystem::path& path, std::size_t limit) {
  FileHead head;
  {
    auto probe = open_for_reading(path);
    if (!probe) return fail(std::move(probe).error());
    std::uint8_t magic[2] = {0, 0};
    auto count = read_up_to(probe->get(), magic, sizeof magic);
    if (!count) return fail(std::move(count).error());
    head.gzipped = starts_with_gzip_magic(magic, *count);
  }
  // Opened again so that reading starts at byte 0, since the probe has moved past the first two
  // bytes.
  auto file = open_for_reading(path);
  if (!file) return fail(std::move(file).error());
  const std::size_t cap = std::min(limit, kFileHeadCap);
  // With a limit of 0 the file must still open, and `gzipped` is already set.
  if (cap == 0) return head;
  head.bytes.assign(cap, 0);
  auto count = head.gzipped ? read_gzip_up_to(file->get(), head.bytes.data(), cap)
                            : read_up_to(file->get(), head.bytes.data(), cap);
  if (!count) return fail(std::move(count).error());
  // Cuts off the zero bytes that a shorter file left unfilled.
  head.bytes.resize(*count);
  return head;
}

AppError invalid_json_error(const json::TextError& error) {
  return AppError::query(
      fmt::format("invalid JSON at line {}, column {}: {}", error.line, error.column, error.message));
}

std::string key_condition_text(const std::map<std::string, nlohmann::json>& key_values, const QuoteIdentifier& quote,
                               const KeyRightSide& right_side) {
  std::string text;
  bool first = true;
  // The map goes through columns in name order, so right_side is called in that order, once for
  // each value that is not null.
  for (const auto& [column, value] : key_values) {
    if (!first) text += " AND ";
    first = false;
    text += quote(column);
    // In SQL a comparison with NULL is never true, so null keys need IS NULL. Keys a = 1 and b =
    // null give a condition on a, " AND ", then b's name and " IS NULL".
    text += value.is_null() ? " IS NULL" : " = " + right_side(value);
  }
  return text;
}

}  // namespace pelmar
