/*
 * Reads a text file within a size limit and turns it into UTF-8, and for a .env file passes the
 * result on to the scanner. The path first goes through check_read_grant, then the file is
 * checked, loaded and decoded, and a step that fails ends the chain with an error to show.
 * Decoding is strict: one bad sequence refuses the whole file.
 */
#include "connurl/env_file_read.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "connurl/env_file.hpp"
#include "text/text.hpp"

namespace pelmar::connurl {
namespace {

AppError cannot_read(std::string_view shown, std::string_view reason) {
  return AppError::query(fmt::format("Can't read {}: {}", shown, reason));
}

AppError undecodable(std::string_view shown, std::string_view why) {
  return AppError::query(fmt::format(
      "“{}” can't be opened: {}. Save it as UTF-8 (or UTF-16 with a byte-order mark) and try again.", shown, why));
}

// The length of the longest valid UTF-8 beginning.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  // Equals the input size when all of it is valid; otherwise it is the offset of the first bad
  // sequence, which decode_text_file reports.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto decoded = decode_utf8_at(bytes, at);
    if (!decoded.valid) break;
    at += decoded.length;
  }
  return at;
}

// Writes one to four bytes by range: U+20AC falls in the third and gives E2 82 AC. Surrogates
// aren't tested here; decode_utf16 refuses lone ones before it calls this.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

Result<std::string> decode_utf16(std::string_view bytes, bool big_endian, std::string_view shown) {
  // unit_at reads two bytes at a time, so an odd length must be refused before it is used.
  if (bytes.size() % 2 != 0) return fail(undecodable(shown, "it is cut off in the middle of a UTF-16 character"));
  const auto unit_at = [&](std::size_t index) {
    const auto first = static_cast<unsigned char>(bytes[index]);
    const auto second = static_cast<unsigned char>(bytes[index + 1]);
    return static_cast<char32_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t index = 2; index < bytes.size(); index += 2) {
    char32_t unit = unit_at(index);
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 2 < bytes.size()) {
      const char32_t low = unit_at(index + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For the pair D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of 2
        // below skips the low half.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        index += 2;
        continue;
      }
    }
    // What is still in the surrogate range here has no partner: a low half on its own, or a high
    // half at the end or before something else.
    if (unit >= 0xD800 && unit <= 0xDFFF) return fail(undecodable(shown, "it isn't valid UTF-16 text"));
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace

Result<std::string> decode_text_file(std::string_view bytes, std::string_view shown) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) {
    const std::string_view rest = bytes.substr(3);
    if (valid_utf8_prefix(rest) != rest.size()) return fail(undecodable(shown, "it isn't valid UTF-8 text"));
    return std::string(rest);
  }
  // The bytes FE and FF never occur in valid UTF-8, so these two tests can't catch a UTF-8 file.
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes, true, shown);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes, false, shown);
  if (const std::size_t valid = valid_utf8_prefix(bytes); valid != bytes.size()) {
    return fail(undecodable(
        shown, fmt::format("it isn't UTF-8 text (invalid byte at position {}; is it in a legacy encoding such as "
                           "Windows-1252?)",
                           valid)));
  }
  return std::string(bytes);
}

Result<std::string> read_text_file_limited(const std::filesystem::path& file, std::string_view shown,
                                           std::size_t limit) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error) return fail(cannot_read(shown, error.message()));
  if (!std::filesystem::is_regular_file(status)) return fail(AppError::query(fmt::format("{} is not a file.", shown)));
  const auto size = std::filesystem::file_size(file, error);
  if (error) return fail(cannot_read(shown, error.message()));
  // A file of exactly `limit` bytes passes. The test comes before the read, so a file found too
  // large isn't loaded.
  if (size > limit) {
    return fail(
        AppError::query(fmt::format("{} is larger than {} KB — not a file Pelmar imports.", shown, limit / 1024)));
  }
  // Binary mode keeps line ends and other bytes as stored, so the position in a decoding message
  // is an offset in the file.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(cannot_read(shown, std::error_code(errno, std::generic_category()).message()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(cannot_read(shown, "the read failed"));
  return decode_text_file(bytes, shown);
}

Result<EnvScan> read_env_file(OpenGrants& grants, std::string_view path) {
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  // The path that came back from the grant check is the one opened; the one passed in serves for
  // messages.
  auto text = read_text_file_limited(*picked, path, kEnvFileLimit);
  if (!text) return fail(std::move(text).error());
  return parse_env_text(*text);
}

}  // namespace pelmar::connurl
