// The pure path tests of the query library: the absolute-path test, the
// rule for library-relative names ("reports/daily.sql"), the real form of a
// path whose tail need not exist, and the path equality by which lists of
// paths are searched. Paths are POSIX paths; components also follow the
// rules that keep a library folder portable to Windows (no ":" or "\", no
// trailing dot or blank, no device names). Nothing here writes to disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxNameBytes = 200;

// Absolute, at most 1,024 bytes, no control character, and every component
// non-empty, not "." or "..", at most 200 bytes, without ":" or "\", not
// ending in a blank or a dot and not a device name. "/" alone passes.
bool is_clean_absolute_path(const std::filesystem::path& path);

// A clean absolute path with at least one folder below the root.
bool is_below_filesystem_root(const std::filesystem::path& path);

// The names of a `rel`, or "“<rel>” is not a valid name inside the query
// library" (kind queryError).
Result<std::vector<std::string>> split_library_rel(std::string_view rel);

// The path with its links resolved; missing trailing names are appended as
// given. None for a dangling link on the way or a path without an existing
// ancestor.
std::optional<std::filesystem::path> real_path_of(const std::filesystem::path& path);

// Same components, repeated separators and "." ignored, names exact.
bool same_library_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool contains_path(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// Whether the entry itself is a symbolic link (not followed); a missing
// entry is not.
bool is_link(const std::filesystem::path& path);

// The last component as text; "sql" in any ASCII case as its extension.
bool has_sql_extension(const std::filesystem::path& path);

// The path as text for replies and messages (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace pelmar
