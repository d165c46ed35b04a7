/*
 * Judges paths as text and resolves them on disk for the library code. The text tests cut a path
 * at each "/" and put the pieces through one shared name check, so absolute paths and
 * library-relative names obey the same rules. Only is_link and real_path_of ask the file system;
 * nothing is cached, so their answers hold just for the moment of the call.
 */
#include "library/library_paths.hpp"

#include <algorithm>
#include <system_error>

#include "helpers/paths.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownRelChars = 120;

bool has_control_char(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char character = decode_utf8_at(text, offset);
    if (character.valid && is_control_char(character.scalar)) return true;
    offset += character.length;
  }
  return false;
}

// The rules every name shares, in a path and in a `rel`.
bool is_clean_name(std::string_view name) {
  // The empty test comes first because back() below needs a character. The limit counts bytes, so
  // a two-byte letter uses two of the 200.
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_device_name(name);
}

std::vector<std::string_view> split_on_slash(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // Empty pieces are kept: "a//b" gives "a", "", "b", which lets the name check refuse doubled
    // and trailing slashes. The views point into `text`, which must outlive them.
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::vector<std::string> equality_components(const fs::path& path) {
  std::vector<std::string> components;
  for (std::string_view piece : split_on_slash(path.native())) {
    if (piece.empty() || piece == ".") continue;
    components.emplace_back(piece);
  }
  return components;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

bool is_clean_absolute_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() > kMaxPathBytes || has_control_char(text) || !text.starts_with('/')) return false;
  // Answered before the split, which would turn "/" into one empty name and refuse it.
  if (text == "/") return true;
  const auto names = split_on_slash(std::string_view(text).substr(1));
  return std::ranges::all_of(names, is_clean_name);
}

bool is_below_filesystem_root(const fs::path& path) { return is_clean_absolute_path(path) && path.native() != "/"; }

Result<std::vector<std::string>> split_library_rel(std::string_view rel) {
  const std::string_view trimmed = trim_unicode_white_space(rel);
  const auto refuse = [&] {
    return fail(AppError::query("“" + strip_control_chars(rel, kShownRelChars) +
                                "” is not a valid name inside the query library"));
  };
  // The control test reads the untrimmed `rel`, so a tab or line break at either end refuses the
  // name instead of vanishing with the trim.
  if (trimmed.empty() || trimmed.size() > kMaxPathBytes || has_control_char(rel)) return refuse();
  if (trimmed.starts_with('/') || trimmed.starts_with('~') || trimmed.find(':') != std::string_view::npos ||
      trimmed.find('\\') != std::string_view::npos) {
    return refuse();
  }
  std::vector<std::string> names;
  for (std::string_view piece : split_on_slash(trimmed)) {
    const std::string_view name = trim_unicode_white_space(piece);
    if (name.starts_with('.') || !is_clean_name(name)) return refuse();
    names.emplace_back(name);
  }
  return names;
}

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::symlink && !error;
}

std::optional<fs::path> real_path_of(const fs::path& path) {
  fs::path current = path;
  std::vector<fs::path> dropped;
  while (true) {
    std::error_code error;
    fs::path canonical = fs::canonical(current, error);
    if (!error) {
      // Names were dropped last first, so they go back in reverse: for "link/new/deeper.sql" the
      // list is "deeper.sql", "new", and the real folder of "link" gets "new/deeper.sql".
      for (auto name = dropped.rbegin(); name != dropped.rend(); ++name) canonical /= *name;
      return canonical;
    }
    // A link that can't be resolved ends the search. Dropping it like a missing name would return
    // a path that hides where the link points.
    if (is_link(current)) return std::nullopt;
    const fs::path name = current.filename();
    if (name.empty() || !current.has_parent_path() || current.parent_path() == current) return std::nullopt;
    dropped.push_back(name);
    current = current.parent_path();
  }
}

bool same_library_path(const fs::path& a, const fs::path& b) {
  // The components lose the leading "/", so without the first test "/a/b" would equal "a/b".
  return a.is_absolute() == b.is_absolute() && equality_components(a) == equality_components(b);
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& path) {
  return std::ranges::any_of(list, [&](const fs::path& item) { return same_library_path(item, path); });
}

bool has_sql_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension.size() == 4 && equals_ignoring_ascii_case(extension, ".sql");
}

}  // namespace pelmar
