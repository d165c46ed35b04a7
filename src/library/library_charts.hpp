// Charts beside library queries: a "<name>.vl.json" file in the query's
// own folder, named by the query header's "chart" line, stored as indented
// JSON with sorted keys (at most 1 MB). The chart line is set in the text
// apart from the file, so the query and its chart are saved separately.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

class Library;

inline constexpr std::size_t kMaxChartJsonBytes = 1'048'575;

bool is_valid_chart_file_name(std::string_view name);
// The query's stem and ".vl.json", when that is a valid chart file name.
std::optional<std::string> default_chart_file_name(const std::filesystem::path& query_path);

// The text with its chart lines replaced by one for `name`, or removed.
Result<std::string> set_chart_header_line(std::string_view text, const std::optional<std::string>& name);

// Where the chart `chart_name` of a query lies, after every check.
Result<std::filesystem::path> resolve_chart_path(const Library& library, std::string_view query_path,
                                                 std::string_view chart_name);

// Writes the chart (a JSON object) or, for none, deletes its file.
Result<void> write_library_chart(const Library& library, std::string_view query_path, std::string_view chart_name,
                                 const std::optional<nlohmann::json>& chart);
// The chart the query's header names, or none.
Result<std::optional<nlohmann::json>> read_library_chart(const Library& library, std::string_view query_path);

}  // namespace pelmar
