// Importing a connections file: the preview turns every entry into a new
// profile in which everything that could be unsafe is reset or dropped (a
// connections file can come from anyone), and the apply adds the kept
// proposals as new connections, never replacing a saved one. An import
// never carries or writes a secret.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxImportEntries = 500;

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_importable_id(std::string_view id);

// Reads the file's text (an export file, or a bare array such as a copy of
// connections.json) against the saved profiles. Answers the preview under a
// fresh token, or the refusal of the whole file (kind queryError).
Result<ConnectionImportPreview> preview_connections_import(std::string_view text,
                                                           const std::vector<ConnectionConfig>& saved);

std::vector<ConnectionConfig> import_item_configs(const std::vector<ConnectionImportItem>& items);

// Adds the proposals at the kept positions, in proposal order: production
// and read-only flags of a saved profile with the same id are kept, and a
// taken or unusable id is replaced by a fresh one. Each is appended to the
// file on its own; on a failure the ones written before stay saved. The
// caller holds the connections-file lock.
Result<std::vector<ConnectionConfig>> apply_connections_import(const std::filesystem::path& file,
                                                               std::vector<ConnectionConfig> pending,
                                                               const std::set<std::size_t>& keep);

}  // namespace pelmar
