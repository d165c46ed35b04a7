// The query library's file manager: listing (depth 7, at most 5,000
// entries, texts of files up to 256 KiB), reading, saving with an
// optimistic modification-time check, creating, renaming or moving (with
// the chart file), deleting and making folders. Every path is checked by
// library_access first; nothing here sends events (the watcher does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/app_error.hpp"
#include "library/library_access.hpp"
#include "records/library_records.hpp"

namespace pelmar {

class Library;

inline constexpr std::size_t kMaxListedEntries = 5000;
inline constexpr std::size_t kListedDepthLimit = kMaxLibraryFolderDepth + 1;  // deeper folders are not walked
inline constexpr std::uint64_t kMaxListedTextBytes = 262'144;

// Also removes what interrupted saves left in the folders it walks (hidden
// temporary files more than 60 seconds old).
Result<LibraryListing> list_library_files(const Library& library);
// The same removal alone, over the folders the listing walks; at start.
void sweep_library_temps(const Library& library);

// The entry of one file; with `with_text` the whole text is read and
// returned beside the entry (whose own `text` stays null).
Result<std::pair<LibraryEntry, std::optional<std::string>>> read_library_entry(const Library& library,
                                                                               const std::filesystem::path& path,
                                                                               bool with_text);

Result<LibraryFile> read_query_file(const Library& library, std::string_view path);
Result<LibraryEntry> write_query_file(const Library& library, std::string_view path, std::string_view text,
                                      std::optional<std::int64_t> expected_mtime_ms);
Result<LibraryFile> create_query_file(const Library& library, std::string_view rel, std::string_view body,
                                      const std::optional<LibraryHeader>& header);
Result<LibraryEntry> rename_query_file(const Library& library, std::string_view path, std::string_view new_rel);
Result<void> delete_query_file(const Library& library, std::string_view path);
Result<std::string> make_library_folder(const Library& library, std::string_view rel);

}  // namespace pelmar
