/*
 * Turns the bytes of a saved query into UTF-8 text, splits off the leading "-- key: value" lines
 * as a header, and puts a changed header back before the body. Reading goes through decode_bytes,
 * whose short failure reasons decode_library_text wraps into the message for the user. Parsing
 * walks line by line and stops at the first one that is no header line; the byte offset reached
 * there is where replace_library_header cuts. The writers take finished bytes and check only that
 * the path names a folder.
 */
#include "library/query_file.hpp"

#include <fmt/format.h>

#include <iterator>
#include <system_error>

#include "atomic_file/atomic_file.hpp"
#include "helpers/paths.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// The offset of the first invalid byte, or the full size when all is valid, so it serves as both
// the check and the position in the message: "ab\xFF" gives 2.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const Utf8Char character = decode_utf8_at(bytes, offset);
    if (!character.valid) break;
    offset += character.length;
  }
  return offset;
}

// The reason a UTF-16 body cannot be read, or its text.
Expected<std::string, std::string> decode_utf16(std::string_view body, bool big_endian) {
  // unit_at reads two bytes at a time, so an odd size would take it past the end.
  if (body.size() % 2 != 0) return Unexpected<std::string>("it is cut off in the middle of a UTF-16 character");
  std::string out;
  const auto unit_at = [&](std::size_t index) {
    // Through unsigned char, since a negative char would sign-extend and spoil the other half of
    // the unit.
    const auto first = static_cast<unsigned char>(body[index]);
    const auto second = static_cast<unsigned char>(body[index + 1]);
    return static_cast<char16_t>(big_endian ? (first << 8 | second) : (second << 8 | first));
  };
  for (std::size_t index = 0; index < body.size(); index += 2) {
    const char16_t unit = unit_at(index);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (index + 2 >= body.size()) return Unexpected<std::string>("it isn't valid UTF-16 text");
      const char16_t low = unit_at(index + 2);
      if (low < 0xDC00 || low > 0xDFFF) return Unexpected<std::string>("it isn't valid UTF-16 text");
      // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
      // Steps over the low half, which the next round would otherwise refuse as unpaired.
      index += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Unexpected<std::string>("it isn't valid UTF-16 text");
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// A byte-order mark decides the encoding and is left out of the result; without one only UTF-8 is
// accepted. Empty input gives empty text.
Expected<std::string, std::string> decode_bytes(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) {
    const std::string_view rest = bytes.substr(3);
    if (!is_valid_utf8(rest)) return Unexpected<std::string>("it isn't valid UTF-8 text");
    return std::string(rest);
  }
  if (bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))) {
    if (bytes.size() % 2 != 0) return Unexpected<std::string>("it is cut off in the middle of a UTF-16 character");
    return decode_utf16(bytes.substr(2), bytes[0] == '\xFE');
  }
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid < bytes.size()) {
    return Unexpected<std::string>(fmt::format(
        "it isn't UTF-8 text (invalid byte at position {}; is it in a legacy encoding such as Windows-1252?)", valid));
  }
  return std::string(bytes);
}

bool is_key_byte(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '-' || byte == '_'; }

std::size_t skip_blanks(std::string_view text, std::size_t offset) {
  while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t')) ++offset;
  return offset;
}

// "$from Date = 2024-01-01" gives name "from", type "date" and default "2024-01-01". The first "="
// splits, so a default may hold more of them, and "from =" sets an empty default rather than none.
// Words after the type are dropped.
HeaderParam parse_param(std::string_view value) {
  HeaderParam param;
  std::string_view declaring = value;
  if (const std::size_t equals = value.find('='); equals != std::string_view::npos) {
    declaring = trim_unicode_white_space(value.substr(0, equals));
    param.default_value = std::string(trim_unicode_white_space(value.substr(equals + 1)));
  }
  const auto words = white_space_words(declaring);
  if (!words.empty()) {
    std::string_view name = words[0];
    while (!name.empty() && (name.front() == '$' || name.front() == ':' || name.front() == '@')) name.remove_prefix(1);
    param.name = std::string(name);
  }
  if (words.size() > 1) param.type = ascii_lowered(words[1]);
  return param;
}

// Keys must come in lower case, as parse_header_line gives them. A repeated single-value key keeps
// its last value, while params and unknown keys pile up in file order.
void add_header_pair(LibraryHeader& header, std::string key, std::string value) {
  if (key == "name") {
    header.name = std::move(value);
  } else if (key == "connection") {
    header.connection = std::move(value);
  } else if (key == "description") {
    header.description = std::move(value);
  } else if (key == "chart") {
    header.chart = std::move(value);
  } else if (key == "param") {
    header.params.push_back(parse_param(value));
  } else {
    header.extra.emplace_back(std::move(key), std::move(value));
  }
}

std::string render_param(const HeaderParam& param) {
  std::string value = param.name;
  if (param.type) value += " " + *param.type;
  if (param.default_value) value += " = " + *param.default_value;
  return value;
}

}  // namespace

Result<std::string> decode_library_text(std::string_view bytes, std::string_view display_name) {
  auto text = decode_bytes(bytes);
  if (text) return std::move(*text);
  return fail(AppError::query(
      fmt::format("“{}” can't be opened: {}. Save it as UTF-8 (or UTF-16 with a byte-order mark) and try again.",
                  display_name, text.error())));
}

Result<std::string> read_library_text(const fs::path& path) {
  auto bytes = atomic_file::detail::read_file_bytes(path, kMaxQueryFileBytes);
  if (!bytes) {
    return fail(AppError::internal(fmt::format("“{}” can't be read: {}", file_name_text(path), bytes.error().message)));
  }
  // The read itself succeeded but held no bytes object: the file does not exist, unlike an empty
  // file, which goes on to decoding.
  if (!*bytes) return fail(app_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  // A file of exactly the limit is still opened.
  if ((*bytes)->size() > kMaxQueryFileBytes) {
    return fail(AppError::query(
        fmt::format("“{}” is larger than {} MiB, more than Pelmar opens as a saved query. Open it in a text editor, "
                    "or split it into smaller files.",
                    file_name_text(path), kMaxQueryFileBytes >> 20)));
  }
  return decode_library_text(**bytes, file_name_text(path));
}

// `whole` is never empty, so a caller that advances by its size always moves on: "a\r\n" gives
// content "a" and moves three bytes. Both views point into `text`, which must outlive them.
std::optional<TextLine> next_line(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  const std::size_t feed = text.find('\n', offset);
  const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
  std::string_view whole = text.substr(offset, end - offset);
  std::string_view content = whole;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  return TextLine{content, whole};
}

// "-- Name : Top 10: all" gives "name" and "Top 10: all", since only the colon right after the key
// splits. An ordinary comment such as "-- just a note" is refused because no colon follows its
// first word. An empty value is accepted.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view content) {
  if (content.size() < 2 || !content.starts_with("--")) return std::nullopt;
  std::size_t offset = skip_blanks(content, 2);
  const std::size_t key_start = offset;
  while (offset < content.size() && is_key_byte(content[offset])) ++offset;
  if (offset == key_start || !is_ascii_letter(content[key_start])) return std::nullopt;
  const std::string_view key = content.substr(key_start, offset - key_start);
  offset = skip_blanks(content, offset);
  if (offset >= content.size() || content[offset] != ':') return std::nullopt;
  return std::pair{ascii_lowered(key), std::string(trim_unicode_white_space(content.substr(offset + 1)))};
}

ParsedHeader parse_library_header(std::string_view text) {
  ParsedHeader parsed;
  std::size_t offset = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  const std::size_t start = offset;
  while (auto line = next_line(text, offset)) {
    auto pair = parse_header_line(line->content);
    if (!pair) break;
    add_header_pair(parsed.header, std::move(pair->first), std::move(pair->second));
    offset += line->whole.size();
  }
  // A mark followed by "-- name: A\n" ends at 3 + 11 = 14; with no header line the end is 0.
  parsed.header_end = offset == start ? 0 : offset;
  return parsed;
}

// Writes in a fixed order, whatever order the lines were parsed in. Values go out as they are, so
// they must hold no line break.
std::string render_library_header(const LibraryHeader& header, std::string_view line_break) {
  std::string out;
  const auto line = [&](std::string_view key, std::string_view value) {
    out += fmt::format("-- {}: {}{}", key, value, line_break);
  };
  if (header.name) line("name", *header.name);
  if (header.connection) line("connection", *header.connection);
  if (header.description) line("description", *header.description);
  for (const HeaderParam& param : header.params) line("param", render_param(param));
  if (header.chart) line("chart", *header.chart);
  for (const auto& [key, value] : header.extra) line(key, value);
  return out;
}

std::string replace_library_header(std::string_view text, const LibraryHeader& header) {
  const std::size_t feed = text.find('\n');
  // The first line break decides for the whole header; text without one gets LF.
  const bool crlf = feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r';
  const ParsedHeader parsed = parse_library_header(text);
  return render_library_header(header, crlf ? "\r\n" : "\n") + std::string(text.substr(parsed.header_end));
}

Result<void> write_library_file(const fs::path& path, std::string_view bytes) {
  // A bare file name is refused.
  if (!path.has_parent_path()) return fail(AppError::internal("file has no folder"));
  auto written = atomic_file::write_via_temp(path, bytes);
  if (!written) return fail(atomic_file::state_file_unwritable(path, written.error()));
  return {};
}

// Hands back the plain error code, so that the caller can tell file_exists from other failures.
Expected<void, std::error_code> create_library_file(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return Unexpected(std::make_error_code(std::errc::invalid_argument));
  return atomic_file::write_new_via_temp(path, bytes);
}

}  // namespace pelmar
