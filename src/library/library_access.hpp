// Where a library path may lead: the inside-the-library test (a path whose
// real form leaves the root through a link is outside), the resolution of
// a `rel` to a new query file or a folder, and the access check of a query
// file path from the front end: outside the library only files the user
// chose in a dialog may be read, and only those chosen for saving written.
// Reads metadata only; the library lock is taken only to copy the lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

class Library;

// The deepest folder the listing walks (the root's own folders are 1); files
// and folders are created no deeper, so that every one made is listed.
inline constexpr std::size_t kMaxLibraryFolderDepth = 7;

// The names below the root in use joined by "/", when `path` lies inside the
// library (not the root itself, no hidden name, real form inside the real root).
std::optional<std::string> library_rel_of(const Library& library, const std::filesystem::path& path);

// The path of a query file named by `rel` (".sql" added when missing).
// Both refuse a `rel` deeper than kMaxLibraryFolderDepth folders.
Result<std::filesystem::path> resolve_new_query_path(const Library& library, std::string_view rel);
// The path of a library folder named by `rel`.
Result<std::filesystem::path> resolve_library_folder(const Library& library, std::string_view rel);

// The path as received when it may be read (or written).
Result<std::filesystem::path> authorize_query_path(const Library& library, std::string_view path, bool for_write);

// A file outside the library that was opened read-only.
bool needs_overwrite_confirmation(const Library& library, std::string_view path);

}  // namespace pelmar
