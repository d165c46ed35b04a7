// The schema snapshot ("baseline") file: building a new snapshot, checking
// the text of a file before anything of it is used, and its two written
// forms. Pure functions: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

inline constexpr std::string_view kSnapshotFormat = "pelmar-schema-snapshot";
inline constexpr std::uint32_t kSnapshotVersion = 1;
// What a diff against a file has to compare is bounded by this.
inline constexpr std::size_t kMaxSnapshotTables = 20'000;

// RFC 3339 in UTC with "+00:00": no fraction for a whole second, else the
// fewest of 3, 6 or 9 digits that keep every non-zero digit.
std::string format_taken_at(std::chrono::system_clock::time_point instant);

// A new snapshot of the given tables, taken now; its objects start empty.
SchemaSnapshot build_schema_snapshot(SqlEngine engine, std::string source, std::vector<TableSnap> tables);

// The snapshot a file's text holds, or the one refusal that the user sees.
Expected<SchemaSnapshot, std::string> check_schema_snapshot(std::string_view text);

// The file (two-blank indented) and the reply (compact) forms.
std::string snapshot_file_text(const SchemaSnapshot& snapshot);
std::string snapshot_compact_text(const SchemaSnapshot& snapshot);

}  // namespace pelmar
