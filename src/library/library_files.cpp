/*
 * Lists, reads and changes the query files of the library on disk. The calls that take a path from
 * outside pass it through library_access first and go on with the resolved path they get back.
 * Writing, creating and renaming share prepare_query_target, which makes the folder and checks the
 * place again, and they end in read_library_entry, so the caller gets the state on disk after the
 * change. The modification time in that entry is what a later save sends back to detect a change
 * made elsewhere. The listing and the start-up sweep walk the folders with a stack of their own,
 * down to the same depth.
 */
#include "library/library_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/rename_retry.hpp"
#include "helpers/paths.hpp"
#include "library/library_access.hpp"
#include "library/library_charts.hpp"
#include "library/library_paths.hpp"
#include "library/library_state.hpp"
#include "library/query_file.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// Milliseconds since 1970, rounded down, with earlier times raised to 0. The save check compares
// for equality, so both sides have to come from this function. On failure it returns 0 and sets
// `error`, which the caller must look at, since 0 is also a valid result.
std::int64_t mtime_ms_of(const fs::path& path, std::error_code& error) {
  const auto written = fs::last_write_time(path, error);
  if (error) return 0;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  return std::max<std::int64_t>(millis, 0);
}

// Tells a header worth writing from an empty one; create_query_file adds no header lines for the
// latter.
bool has_header_fields(const LibraryHeader& header) {
  return header.name || header.connection || header.description || header.chart || !header.params.empty() ||
         !header.extra.empty();
}

std::string display_name(std::string_view path) { return file_name_text(fs::path(path)); }

// Has the same error kind as a file changed on disk. It quotes the name as the caller gave it, so
// "reports/new" appears without ".sql".
AppError name_taken(std::string_view rel) {
  return AppError::conflict_on_commit("“" + std::string(rel) + "” already exists in the query library");
}

// The rename refuses an existing target instead of replacing it. The helper decides when to try
// again and how long to wait; the sleeping is handed in from here.
Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  const auto error =
      atomic_file::detail::rename_with_retry([&] { return atomic_file::detail::rename_without_replacing(from, to); },
                                             [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
  if (error) return fail(app_error_from_io(error));
  return {};
}

// The folder of a file about to be written exists and is still inside the
// library once it is there.
Result<void> prepare_query_target(const Library& library, const fs::path& path) {
  if (!path.has_parent_path()) return fail(AppError::internal("file has no folder"));
  const fs::path parent = path.parent_path();
  // A file outside the library was picked by the user, so its folder is expected to exist and is
  // not made anew.
  if (!library_rel_of(library, path)) {
    std::error_code error;
    if (!fs::is_directory(parent, error)) return fail(AppError::query(path_text(parent) + " no longer exists."));
    return {};
  }
  // Succeeds without a change when the folder is already there.
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(app_error_from_io(error));
  // The earlier check ran on a path whose folders may not have existed yet. Now that they do, a
  // link among them could lead elsewhere, so the place is checked again, and a target that is
  // itself a link is refused.
  if (!library_rel_of(library, path) || is_link(path)) {
    return fail(AppError::query("The query library folder changed while saving; nothing was written."));
  }
  return {};
}

// Finds the chart through the query's own header, so it has to run before the query is moved or
// deleted. An unreadable query, a header without a chart, or a chart that is not a regular file
// gives none, and the caller carries on without one.
std::optional<fs::path> chart_path_of(const Library& library, const fs::path& query) {
  auto text = read_library_text(query);
  if (!text) return std::nullopt;
  const auto chart = parse_library_header(*text).header.chart;
  if (!chart) return std::nullopt;
  auto resolved = resolve_chart_path(library, query.string(), *chart);
  std::error_code error;
  if (!resolved || !fs::is_regular_file(*resolved, error)) return std::nullopt;
  return *resolved;
}

// A query moved to another folder takes its chart along.
std::optional<fs::path> chart_to_move(const std::optional<fs::path>& chart, const fs::path& new_path,
                                      const fs::path& old_path) {
  if (!chart) return std::nullopt;
  if (new_path.has_parent_path() != old_path.has_parent_path()) return chart;
  // Within one folder the header's chart name still fits, so the chart stays where it is.
  if (same_library_path(new_path.parent_path(), old_path.parent_path())) return std::nullopt;
  return chart;
}

// The state of one listing: the results so far and the folders still to visit, each with its
// depth. The root has depth 0.
struct Walk {
  LibraryListing listing;
  std::vector<std::pair<fs::path, std::size_t>> stack;
};

// Handles one folder: files become entries, and subfolders go on the stack for list_library_files
// to take later. A folder that can't be opened is passed over, so it doesn't fail the whole
// listing.
void list_folder(const Library& library, Walk& walk, const fs::path& folder, std::size_t depth) {
  std::error_code error;
  fs::directory_iterator item(folder, error);
  if (error) return;
  for (; item != fs::directory_iterator(); item.increment(error)) {
    if (error) return;
    const fs::path& path = item->path();
    // Comes before the other tests, so hidden folders such as .git are not entered and hidden
    // queries are not listed.
    if (file_name_text(path).starts_with('.')) {
      atomic_file::remove_if_stale_temp(*item);  // left by an interrupted save
      continue;
    }
    // Links are not followed: they could lead out of the library or back into a folder already
    // visited.
    if (item->is_symlink(error)) continue;
    if (item->is_directory(error)) {
      // The limit is one more than the deepest folder allowed, 8 for a depth of 7. A folder at
      // depth 6 still adds its children; one at depth 7 has its files listed but not its
      // subfolders.
      if (depth + 1 >= kListedDepthLimit) continue;
      if (auto rel = library_rel_of(library, path)) walk.listing.folders.push_back(*rel);
      walk.stack.emplace_back(path, depth + 1);
      continue;
    }
    if (!has_sql_extension(path) || !library_rel_of(library, path)) continue;
    // Tested before an entry is added, so exactly 5,000 queries are a full listing, and it takes
    // one more to set `truncated`.
    if (walk.listing.entries.size() >= kMaxListedEntries) {
      walk.listing.truncated = true;
      return;
    }
    // A file that can't be read or decoded is left out, and the rest of the folder is still
    // listed.
    auto entry = read_library_entry(library, path, false);
    if (entry) walk.listing.entries.push_back(std::move(entry->first));
  }
}

}  // namespace

Result<std::pair<LibraryEntry, std::optional<std::string>>> read_library_entry(const Library& library,
                                                                               const fs::path& path, bool with_text) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return fail(app_error_from_io(error));
  // Taken before the text is read. If the file changes in between, the entry carries the older
  // time and the next save reports a conflict, where the newer time would hide the change.
  const std::int64_t mtime = mtime_ms_of(path, error);
  if (error) return fail(app_error_from_io(error));
  LibraryEntry entry;
  std::optional<std::string> text;
  // The listing leaves larger files unread, so their entries have an empty header and no text.
  // With `with_text` the size is no obstacle here, and on success the text is set.
  if (with_text || size <= kMaxListedTextBytes) {
    auto read = read_library_text(path);
    if (!read) return fail(std::move(read).error());
    entry.header = parse_library_header(*read).header;
    text = std::move(*read);
  }
  entry.path = path_text(path);
  entry.rel = library_rel_of(library, path);
  entry.mtime_ms = mtime;
  entry.size = size;
  // The text goes to one place: into the entry for the listing, or beside it for a caller that
  // asked for it.
  if (!with_text) {
    entry.text = std::move(text);
    text.reset();
  }
  return std::pair{std::move(entry), std::move(text)};
}

// Walks as the listing does, without following links or entering hidden folders, but reads no
// queries. Errors skip the folder concerned, since nobody waits for a result.
void sweep_library_temps(const Library& library) {
  std::vector<std::pair<fs::path, std::size_t>> stack{{library.current_root(), 0}};
  while (!stack.empty()) {
    // Copies the pair out, because pop_back destroys the element and the folder is still needed
    // afterwards.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator item(folder, error);
    for (; !error && item != fs::directory_iterator(); item.increment(error)) {
      if (file_name_text(item->path()).starts_with('.')) {
        atomic_file::remove_if_stale_temp(*item);
      } else if (!item->is_symlink(error) && item->is_directory(error) && depth + 1 < kListedDepthLimit) {
        stack.emplace_back(item->path(), depth + 1);
      }
    }
  }
}

Result<LibraryListing> list_library_files(const Library& library) {
  const fs::path root = library.current_root();
  std::error_code error;
  // A missing root is made, so the first listing of a new library is empty and not an error.
  fs::create_directories(root, error);
  if (error) return fail(app_error_from_io(error));
  Walk walk;
  walk.stack.emplace_back(root, 0);
  while (!walk.stack.empty()) {
    auto [folder, depth] = walk.stack.back();
    walk.stack.pop_back();
    list_folder(library, walk, folder, depth);
  }
  // Directory order is up to the file system, so sorting is what makes the result stable. The
  // order is by bytes: "NOTES.SQL" comes before "b.sql", and "d1/d2/q.sql" before "d1/q.sql".
  std::ranges::sort(walk.listing.entries, {}, [](const LibraryEntry& entry) { return entry.rel.value_or(""); });
  std::ranges::sort(walk.listing.folders);
  walk.listing.root = path_text(root);
  // A member of a local is not moved by a plain return; without std::move the whole listing would
  // be copied.
  return std::move(walk.listing);
}

Result<LibraryFile> read_query_file(const Library& library, std::string_view path) {
  auto allowed = authorize_query_path(library, path, false);
  if (!allowed) return fail(std::move(allowed).error());
  auto entry = read_library_entry(library, *allowed, true);
  if (!entry) return fail(std::move(entry).error());
  // The second half of the pair is set because the entry was read with `with_text`.
  return LibraryFile{std::move(entry->first), std::move(*entry->second)};
}

// Replaces the whole text of a query. The expected time is the one from the entry the caller last
// received; without it the save goes ahead unchecked.
Result<LibraryEntry> write_query_file(const Library& library, std::string_view path, std::string_view text,
                                      std::optional<std::int64_t> expected_mtime_ms) {
  auto allowed = authorize_query_path(library, path, true);
  if (!allowed) return fail(std::move(allowed).error());
  std::error_code error;
  // A file deleted in the meantime is no conflict: there is nothing to overwrite, so it is written
  // anew.
  if (expected_mtime_ms && fs::exists(*allowed, error)) {
    const std::int64_t current = mtime_ms_of(*allowed, error);
    if (!error && current != *expected_mtime_ms) {
      AppError conflict =
          AppError::conflict_on_commit("“" + display_name(path) + "” changed on disk since it was opened.");
      conflict.detail = fmt::format("expected mtime {}, found {}", *expected_mtime_ms, current);
      return fail(std::move(conflict));
    }
  }
  auto prepared = prepare_query_target(library, *allowed);
  if (!prepared) return fail(std::move(prepared).error());
  auto written = write_library_file(*allowed, text);
  if (!written) return fail(std::move(written).error());
  // Read back so that the caller gets the new modification time for its next save. Reading with
  // the text also gets the header of a file too large for the listing.
  auto entry = read_library_entry(library, *allowed, true);
  if (!entry) return fail(std::move(entry).error());
  return std::move(entry->first);
}

Result<LibraryFile> create_query_file(const Library& library, std::string_view rel, std::string_view body,
                                      const std::optional<LibraryHeader>& header) {
  auto path = resolve_new_query_path(library, rel);
  if (!path) return fail(std::move(path).error());
  // An early answer for the usual case, before folders are made. It does not decide the matter;
  // the creation below does.
  if (exists_no_follow(*path)) return fail(name_taken(rel));
  std::string text(body);
  if (header && has_header_fields(*header)) {
    // The header takes over the line ending of the body's first line. In "select 1\r\n" the line
    // feed is at 9 and the carriage return at 8, so the header gets "\r\n". A body without a line
    // feed gets "\n"; `feed > 0` keeps the index from going below zero when the body starts with
    // one.
    const std::size_t feed = body.find('\n');
    const bool crlf = feed != std::string_view::npos && feed > 0 && body[feed - 1] == '\r';
    text = render_library_header(*header, crlf ? "\r\n" : "\n") + text;
  }
  auto prepared = prepare_query_target(library, *path);
  if (!prepared) return fail(std::move(prepared).error());
  // Another window may create the same name between the look above and here.
  auto written = create_library_file(*path, text);
  // Creation fails if the name exists, so of two windows creating it at once, the later one gets
  // this answer and the first one's file stays.
  if (!written && written.error() == std::errc::file_exists) return fail(name_taken(rel));
  if (!written) return fail(atomic_file::state_file_unwritable(*path, written.error()));
  auto entry = read_library_entry(library, *path, true);
  if (!entry) return fail(std::move(entry).error());
  return LibraryFile{std::move(entry->first), std::move(text)};
}

// Renames, or moves when new_rel names another folder. The chart and the header's name follow the
// query where that applies.
Result<LibraryEntry> rename_query_file(const Library& library, std::string_view path_text_in,
                                       std::string_view new_rel) {
  auto allowed = authorize_query_path(library, path_text_in, true);
  if (!allowed) return fail(std::move(allowed).error());
  const fs::path path = *allowed;
  if (!library_rel_of(library, path)) {
    return fail(AppError::query("Only files inside the query library can be renamed here."));
  }
  auto target = resolve_new_query_path(library, new_rel);
  if (!target) return fail(std::move(target).error());
  // Must come before the test for an existing target, or a query renamed to its present name would
  // be refused as taken by itself.
  if (same_library_path(*target, path)) {
    auto entry = read_library_entry(library, path, true);
    if (!entry) return fail(std::move(entry).error());
    return std::move(entry->first);
  }
  if (exists_no_follow(*target)) return fail(name_taken(new_rel));
  // Looked up now, because the header is read from the old path, which is gone after the move.
  const auto chart = chart_path_of(library, path);
  auto prepared = prepare_query_target(library, *target);
  if (!prepared) return fail(std::move(prepared).error());
  auto moved = rename_with_retry(path, *target);
  // The name may have been taken since the look above, so a failed move with a target in place is
  // reported as a taken name.
  if (!moved && exists_no_follow(*target)) return fail(name_taken(new_rel));
  if (!moved) return fail(std::move(moved).error());
  if (const auto chart_file = chart_to_move(chart, *target, path)) {
    auto new_chart = resolve_chart_path(library, target->string(), file_name_text(*chart_file));
    // The chart keeps its file name, so the header's chart line needs no change. A chart of that
    // name in the new folder is not replaced, and a failed chart move does not fail the rename.
    if (new_chart && !exists_no_follow(*new_chart)) (void)rename_with_retry(*chart_file, *new_chart);
  }
  auto text = read_library_text(*target);
  if (!text) return fail(std::move(text).error());
  LibraryHeader header = parse_library_header(*text).header;
  // A name in the header follows the file: "-- name: q" moved to sub/p becomes "-- name: p". A
  // header without a name is left alone, so the file isn't rewritten.
  if (header.name) {
    header.name = file_name_text(target->stem());
    auto written = write_library_file(*target, replace_library_header(*text, header));
    if (!written) return fail(std::move(written).error());
  }
  auto entry = read_library_entry(library, *target, true);
  if (!entry) return fail(std::move(entry).error());
  return std::move(entry->first);
}

Result<void> delete_query_file(const Library& library, std::string_view path_text_in) {
  auto allowed = authorize_query_path(library, path_text_in, true);
  if (!allowed) return fail(std::move(allowed).error());
  if (!library_rel_of(library, *allowed)) {
    return fail(AppError::query("Only files inside the query library can be deleted here."));
  }
  // Needs the query's header, so it comes before the removal.
  const auto chart = chart_path_of(library, *allowed);
  std::error_code error;
  // fs::remove returns false without an error when the file is already gone; that case is turned
  // into "no such file".
  if (!fs::remove(*allowed, error) || error) {
    return fail(app_error_from_io(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // A chart under the query's default name goes with it, as q.vl.json does with q.sql. One with
  // another name may serve other queries and stays. A failure to remove the chart is not reported.
  if (chart && file_name_text(*chart) == default_chart_file_name(*allowed)) fs::remove(*chart, error);
  return {};
}

// Answers the folder's place in the library as the listing gives it, not the text passed in: " A /
// B " becomes "A/B". An existing folder is a success too.
Result<std::string> make_library_folder(const Library& library, std::string_view rel) {
  auto folder = resolve_library_folder(library, rel);
  if (!folder) return fail(std::move(folder).error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return fail(app_error_from_io(error));
  // Checked a second time now that the folders exist, for the same reason as in
  // prepare_query_target.
  auto again = resolve_library_folder(library, rel);
  if (!again) return fail(std::move(again).error());
  auto made = library_rel_of(library, *folder);
  if (!made) return fail(AppError::query("“" + std::string(rel) + "” is outside the query library"));
  return *made;
}

}  // namespace pelmar
