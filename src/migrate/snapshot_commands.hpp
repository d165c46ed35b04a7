// The baseline file commands: snapshot_save writes the schema of an open SQL
// connection to a path picked in the Save dialog, snapshot_read reads and
// checks a path picked in the Open dialog. They need the managed states
// ConnectionStore, ConnectionRegistry, SaveGrants and OpenGrants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

inline constexpr std::uintmax_t kMaxBaselineBytes = 64ULL * 1024 * 1024;

// Size first (an oversized file is never read), then UTF-8, then the check.
Result<SchemaSnapshot> read_baseline_file(const std::filesystem::path& path);

std::vector<CommandSpec> snapshot_commands();

}  // namespace pelmar
