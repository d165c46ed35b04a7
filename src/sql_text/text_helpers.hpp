// Small pure helpers on names, type names and JSON values that several
// subsystems share, and the size-limited reading of a SQL script file (the
// only one doing I/O). General text helpers are text/text.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

// The type name, lower-cased in ASCII, contains "json".
bool is_json_type_name(std::string_view type_name);

// Lower-cased, the name starts with the schema followed by ".".
bool starts_with_schema(std::string_view name, std::string_view schema);
// `text` equals either name, ignoring ASCII case only.
bool matches_either_name(std::string_view first_name, std::string_view second_name, std::string_view text);
// "NO ACTION" in any ASCII case becomes absent; anything else is kept.
std::optional<std::string> drop_no_action(std::optional<std::string> rule);

// Appends to the string member `key`; a non-object value becomes {} first,
// and nothing changes when `text` is empty.
void append_to_json_text(nlohmann::json& object, std::string_view key, std::string_view text);
// The member's text, unchanged, when it is a string that is not blank;
// otherwise "missing argument: {key}".
Result<std::string> require_text_argument(const nlohmann::json& arguments, std::string_view key);
std::string json_text_or_empty(nlohmann::json value);
// {"name": name, "type": "text"}.
nlohmann::json text_column_spec(std::string_view name);

inline constexpr std::uint64_t kSqlFileLimitBytes = 268435456;  // 256 MB

// A SQL script for the import of .sql files, refused above the limit.
Result<std::string> read_sql_file(const std::filesystem::path& path);

AppError workbook_read_error(std::string_view error);

}  // namespace pelmar
