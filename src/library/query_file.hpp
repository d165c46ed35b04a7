// The query file: its bytes decoded (UTF-8, UTF-8 with a byte-order mark,
// UTF-16 with one; nothing guessed), its header of "-- key: value" lines
// parsed, rendered and replaced, and the whole file written atomically as
// UTF-8 through a temporary file beside it. Pure text functions apart from
// read_library_text and the two writers, which do their I/O in the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors/app_error.hpp"
#include "records/library_records.hpp"

namespace pelmar {

// The text of a file's bytes, or "“<display name>” can't be opened: …".
Result<std::string> decode_library_text(std::string_view bytes, std::string_view display_name);
// Saved queries are opened in the editor whole; larger files are refused.
inline constexpr std::size_t kMaxQueryFileBytes = std::size_t{16} << 20;
Result<std::string> read_library_text(const std::filesystem::path& path);

struct ParsedHeader {
  LibraryHeader header;
  std::size_t header_end = 0;  // bytes, a leading byte-order mark included
};

ParsedHeader parse_library_header(std::string_view text);
// One line's content (its CR and LF removed) as a lower-case key and a value.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view content);
std::string render_library_header(const LibraryHeader& header, std::string_view line_break);
// The text with its header replaced by the rendered `header`; body untouched.
std::string replace_library_header(std::string_view text, const LibraryHeader& header);

// Replaces the file atomically: ".<name>.tmp-<pid>-<counter>" beside it,
// flushed, renamed over the target.
Result<void> write_library_file(const std::filesystem::path& path, std::string_view bytes);
// The same for a new file: std::errc::file_exists, and nothing replaced, when
// another writer created it first.
Expected<void, std::error_code> create_library_file(const std::filesystem::path& path, std::string_view bytes);

// The line content and the line with its break, for walking header lines.
struct TextLine {
  std::string_view content;
  std::string_view whole;
};
// The next line of `text` from `offset`; a last piece without LF counts.
std::optional<TextLine> next_line(std::string_view text, std::size_t offset);

}  // namespace pelmar
