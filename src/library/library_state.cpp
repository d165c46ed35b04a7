/*
 * Chooses, checks and remembers the library folder, and keeps the lists of query files opened from
 * outside it. A new root goes through set_root, which tests the path and then the refusal rules
 * before storing it; current_root applies the rules again at each read, so a hand-edited file
 * can't bring in a refused folder. The settings live in memory and are written whole after a
 * change. set_root and remember_query_file hold the lock through that save, while the folder rules
 * run outside it.
 */
#include "library/library_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include "atomic_file/atomic_file.hpp"
#include "helpers/paths.hpp"
#include "library/library_paths.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// The folders a library root may neither be nor lie in (or, for home and
// data, contain), built afresh for every check.
struct ForbiddenFolders {
  std::vector<fs::path> home;
  std::vector<fs::path> data;
  std::vector<fs::path> temp;
  std::vector<fs::path> system;  // application data named by the environment
};

// Top-level folders of the system; the library may not lie in them.
constexpr std::string_view kSystemTopFolders[] = {"bin",    "boot",       "dev", "etc",  "lib",  "lib32", "lib64",
                                                  "libx32", "lost+found", "opt", "proc", "root", "run",   "sbin",
                                                  "snap",   "srv",        "sys", "usr",  "var"};

std::optional<fs::path> environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value) || is_blank(value)) return std::nullopt;
  return fs::path(value);
}

// Lists a folder both as named and with its links resolved, so a path written in either form is
// matched. When it can't be resolved, only the given form is listed.
void add_with_real_form(std::vector<fs::path>& list, const fs::path& folder) {
  list.push_back(folder);
  if (auto real = real_path_of(folder)) list.push_back(*real);
}

ForbiddenFolders forbidden_folders(const fs::path& data_dir) {
  ForbiddenFolders folders;
  if (auto home = environment_folder("HOME")) add_with_real_form(folders.home, *home);
  add_with_real_form(folders.data, data_dir);
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (!error) add_with_real_form(folders.temp, temp);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    if (auto folder = environment_folder(name)) folders.system.push_back(*folder);
  }
  return folders;
}

bool lies_in(const fs::path& path, const fs::path& folder) { return path_starts_with(path, folder, false, true); }

bool lies_in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::ranges::any_of(folders, [&](const fs::path& folder) { return lies_in(path, folder); });
}

// Expects text that starts with "/": substr(1) throws on an empty string, so the clean-path test
// must come before the call. "/usr/share" gives "usr", "share" and "/" gives nothing. The views
// point into `text`.
std::vector<std::string_view> names_below_root(const std::string& text) {
  std::vector<std::string_view> names;
  std::string_view rest = std::string_view(text).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    names.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return names;
}

// Only the first name counts: "/usr/share" is refused, "/home/me/usr" isn't.
bool is_system_folder(const std::vector<std::string_view>& names) {
  if (names.empty()) return false;
  return std::ranges::find(kSystemTopFolders, names.front()) != std::end(kSystemTopFolders);
}

// One pass of the refusal rules over one form of a path.
bool is_forbidden_folder(const ForbiddenFolders& folders, const fs::path& path) {
  if (!is_clean_absolute_path(path)) return true;
  const auto names = names_below_root(path.native());
  if (std::ranges::any_of(names, [](std::string_view name) { return name.starts_with('.'); })) return true;
  const bool in_temp = lies_in_any(path, folders.temp);
  for (const fs::path& home : folders.home) {
    // Refuses home and the folders above it, but not those below: with home "/home/me", "/home" is
    // refused and "/home/me/Documents/mine" passes this rule.
    if (lies_in(home, path)) return true;
  }
  for (const fs::path& data : folders.data) {
    // Data is tested both ways, so the library can neither sit inside the data folder nor enclose
    // it.
    if (lies_in(path, data) || lies_in(data, path)) return true;
  }
  // Lying in the temp folder lifts only this rule. A temp folder below "/var" is still refused by
  // its first name.
  if (!in_temp && lies_in_any(path, folders.system)) return true;
  return is_system_folder(names);
}

Result<void> check_library_settings(std::string_view text) {
  auto settings = read_library_settings(text);
  if (!settings) return fail(AppError::internal(settings.error()));
  return {};
}

// No settings when the file is missing; when it is there but holds no
// settings, that is said once on standard error, and the next save keeps the
// file aside (check_library_settings).
LibrarySettings load_settings(const fs::path& settings_path) {
  auto text = atomic_file::detail::read_utf8_file(settings_path);
  if (!text) {
    atomic_file::report_state_file_problem(atomic_file::state_file_unreadable(settings_path, text.error().message));
    return {};
  }
  if (!text->has_value()) return {};
  auto settings = read_library_settings(**text);
  if (!settings) {
    atomic_file::report_state_file_problem(atomic_file::state_file_damaged(settings_path, settings.error()));
    return {};
  }
  return std::move(*settings);
}

bool is_regular_file_now(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && !error;
}

// Puts `path` first, removes its other spellings, such as "/a//q.sql" for "/a/q.sql", and cuts the
// list at 100, so the entry chosen longest ago falls out. `path` must not refer into `list`, whose
// items move during the erase.
void move_to_front(std::vector<fs::path>& list, const fs::path& path) {
  std::erase_if(list, [&](const fs::path& item) { return same_library_path(item, path); });
  list.insert(list.begin(), path);
  if (list.size() > kMaxRememberedFiles) list.resize(kMaxRememberedFiles);
}

AppError unusable_root(const fs::path& path) {
  return AppError::query(path_text(path) + " can't be used as the query library folder.");
}

AppError refused_root(const fs::path& path) {
  return AppError::query(path_text(path) +
                         " can't be the query library: choose a folder of its own (for example inside Documents), "
                         "not your home folder, a system or app folder, or a hidden one.");
}

}  // namespace

fs::path default_library_root() {
  std::vector<fs::path> candidates;
  if (auto documents = environment_folder("XDG_DOCUMENTS_DIR"))
    candidates.push_back(*documents / kDefaultLibraryFolderName);
  if (auto home = environment_folder("HOME")) {
    candidates.push_back(*home / "Documents" / kDefaultLibraryFolderName);
    candidates.push_back(*home / kDefaultLibraryFolderName);
  }
  // The first candidate that exists, or whose parent does, wins; the folder itself may still have
  // to be created. With only HOME set, to "/home/me", and no Documents folder there, the result is
  // "/home/me/Pelmar Queries". A relative value in the environment is skipped by the absolute-path
  // test.
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    const bool present = fs::is_directory(candidate, error) || fs::is_directory(candidate.parent_path(), error);
    if (is_below_filesystem_root(candidate) && present) return candidate;
  }
  return fs::path(".") / kDefaultLibraryFolderName;
}

// True means refused, also when the path can't be resolved. Both forms are judged: a folder
// reached through a link to the data folder looks harmless as written and is caught by its real
// path.
bool check_library_root(const fs::path& data_dir, const fs::path& path) {
  const ForbiddenFolders folders = forbidden_folders(data_dir);
  const auto real = real_path_of(path);
  if (!real) return true;
  return is_forbidden_folder(folders, path) || is_forbidden_folder(folders, *real);
}

Result<void> save_library_settings(const fs::path& settings_path, const LibrarySettings& settings) {
  auto text = record::to_file_json(settings);
  if (!text) return fail(AppError::internal("path contains invalid UTF-8 characters"));
  auto written = atomic_file::write_atomic_with_backup(settings_path, *text, check_library_settings);
  if (!written) return fail(atomic_file::state_file_unwritable(settings_path, written.error()));
  return {};
}

Library::Library(fs::path settings_path, fs::path default_root)
    : settings_path_(std::move(settings_path)), default_root_(std::move(default_root)) {
  settings_ = load_settings(settings_path_);
  // Pruned in memory only; the file keeps the old entries until the next save.
  std::erase_if(settings_.picked, [](const fs::path& path) { return !is_regular_file_now(path); });
  std::erase_if(settings_.writable, [](const fs::path& path) { return !is_regular_file_now(path); });
}

LibrarySettings Library::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

fs::path Library::current_root() const {
  std::optional<fs::path> stored;
  {
    std::lock_guard lock(mutex_);
    stored = settings_.root;
  }
  // Checked on the copy, after the lock is released, because the rules read the disk. A stored
  // root that fails is not erased and counts again once it passes. Whether the folder exists isn't
  // tested here.
  if (stored && is_below_filesystem_root(*stored) && !check_library_root(data_dir(), *stored)) return *stored;
  return default_root_;
}

LibraryRoot Library::describe() const {
  const fs::path root = current_root();
  return LibraryRoot{path_text(root), path_text(default_root_), same_library_path(root, default_root_)};
}

Result<LibraryRoot> Library::set_root(const std::optional<fs::path>& path) {
  if (path) {
    std::error_code error;
    const bool directory = fs::is_directory(*path, error) && !error;
    // is_directory follows links, so a link to a folder passes it and needs its own test.
    if (!is_below_filesystem_root(*path) || !directory || is_link(*path)) return fail(unusable_root(*path));
    if (check_library_root(data_dir(), *path)) return fail(refused_root(*path));
  }
  {
    std::lock_guard lock(mutex_);
    // The default is stored as no root, so a library made later with another default_root follows
    // that one.
    settings_.root = (!path || same_library_path(*path, default_root_)) ? std::nullopt : path;
    auto saved = save_library_settings(settings_path_, settings_);
    if (!saved) return fail(std::move(saved).error());
  }
  // describe() takes the same non-recursive mutex, so the block above must end first.
  return describe();
}

Result<void> Library::remember_query_file(const fs::path& path, bool writable) {
  if (!has_sql_extension(path) || !is_clean_absolute_path(path)) {
    return fail(AppError::query("Only .sql files can be opened as query files."));
  }
  std::lock_guard lock(mutex_);
  move_to_front(settings_.picked, path);
  // With `writable` false, an earlier write grant for the file stays.
  if (writable) move_to_front(settings_.writable, path);
  return save_library_settings(settings_path_, settings_);
}

}  // namespace pelmar
