/*
 * Decides which query files and folders may be used. Names relative to the library are turned into
 * full paths below its current root, while full paths are accepted if they lie in the library or
 * on the lists of picked and writable files in its settings. Both ways rest on library_rel_of,
 * which gives a path's place below the root or nothing. Refusals are query errors worded for the
 * user.
 */
#include "library/library_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "helpers/paths.hpp"
#include "library/library_paths.hpp"
#include "library/library_state.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownPathChars = 300;

std::string joined(const std::vector<std::string>& names) {
  std::string rel;
  for (const std::string& name : names) rel += (rel.empty() ? "" : "/") + name;
  return rel;
}

AppError outside_library(std::string_view rel) {
  return AppError::query("“" + std::string(rel) + "” is outside the query library");
}

// With query_file the last name is the file and does not count as a folder: "a/b/q" is two folders
// deep and becomes a/b/q.sql below the root.
Result<fs::path> resolve_rel(const Library& library, std::string_view rel, bool query_file) {
  auto names = split_library_rel(rel);
  if (!names) return fail(std::move(names).error());
  const std::size_t folders = query_file ? names->size() - 1 : names->size();
  if (folders > kMaxLibraryFolderDepth) {
    return fail(AppError::query(fmt::format("“{}” is too deep: the query library shows folders up to {} levels down.",
                                            rel, kMaxLibraryFolderDepth)));
  }
  fs::path path = library.current_root();
  for (const std::string& name : *names) path /= name;
  // The ending is added, not exchanged, so "sales.v2" becomes "sales.v2.sql".
  if (query_file && !has_sql_extension(path)) path += ".sql";
  // The finished path is tested, not just the names, because a link on disk can lead out of the
  // library although every name looks harmless.
  if ((query_file && !is_clean_absolute_path(path)) || is_link(path) || !library_rel_of(library, path)) {
    return fail(outside_library(rel));
  }
  return path;
}

}  // namespace

// The path must lie below the root twice, as written and by its real path. The root itself has no
// relative name and gives nothing, as does a path with a name starting with a dot at any level.
std::optional<std::string> library_rel_of(const Library& library, const fs::path& path) {
  if (!is_clean_absolute_path(path)) return std::nullopt;
  const fs::path root = library.current_root();
  const auto real_path = real_path_of(path);
  const auto real_root = real_path_of(root);
  if (!real_path || !real_root) return std::nullopt;
  auto names = relative_components(path, root, false, true);
  if (!names || names->empty()) return std::nullopt;
  if (std::ranges::any_of(*names, [](const std::string& name) { return name.starts_with('.'); })) return std::nullopt;
  if (same_library_path(*real_path, *real_root) || !path_starts_with(*real_path, *real_root, false, true)) {
    return std::nullopt;
  }
  return joined(*names);
}

Result<fs::path> resolve_new_query_path(const Library& library, std::string_view rel) {
  return resolve_rel(library, rel, true);
}

Result<fs::path> resolve_library_folder(const Library& library, std::string_view rel) {
  return resolve_rel(library, rel, false);
}

Result<fs::path> authorize_query_path(const Library& library, std::string_view text, bool for_write) {
  // Only for messages; the tests below use the text as it came.
  const std::string shown = strip_control_chars(text, kShownPathChars);
  const auto refuse = [&] {
    return fail(AppError::query("Refusing to access " + shown +
                                ": open a query file with Ctrl+O, or keep it inside the query library."));
  };
  const fs::path path(text);
  if (!is_clean_absolute_path(path) || !has_sql_extension(path) || is_link(path)) return refuse();
  if (library_rel_of(library, path)) return path;
  const LibrarySettings settings = library.settings();
  if (for_write) {
    // Asked before the picked list, so a file on both lists can be written.
    if (contains_path(settings.writable, path)) return path;
    if (contains_path(settings.picked, path)) {
      return fail(AppError::query(shown + " was opened read-only: confirm saving over it, or use Save As."));
    }
    return refuse();
  }
  if (contains_path(settings.picked, path) || contains_path(settings.writable, path)) return path;
  return refuse();
}

bool needs_overwrite_confirmation(const Library& library, std::string_view path) {
  // True just for a file that was picked but is not writable. A path refused for reading as well
  // gives false, since confirming would not help.
  return authorize_query_path(library, path, false) && !authorize_query_path(library, path, true);
}

}  // namespace pelmar
