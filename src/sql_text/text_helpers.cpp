/*
 * Compares names and type names, edits and reads members of JSON values, and loads a whole SQL
 * script into memory. Failures come back as AppError values: most messages are worded here, while
 * failures to size or open the file go through app_error_from_io. The functions share no state.
 * The file reader works in a fixed order: ask for the size, read in blocks, check the stream, then
 * check the length and the encoding.
 */
#include "sql_text/text_helpers.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace pelmar {
namespace {

// Cannot occur in valid UTF-8, so no text value equals it.

struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
  // fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

AppError sql_file_too_large() {
  return AppError::query(
      fmt::format("This SQL file is larger than {} MB (the limit for running a script here). Load it with the "
                  "database's own client (psql, mysql, sqlcmd).",
                  kSqlFileLimitBytes / 1048576));
}

AppError sql_file_read_error(std::string_view why) {
  return AppError::query(fmt::format("couldn't read the SQL file: {}", why));
}

}  // namespace

bool is_json_type_name(std::string_view type_name) {
  return ascii_lowered(type_name).find("json") != std::string::npos;
}

bool starts_with_schema(std::string_view name, std::string_view schema) {
  const std::string lowered_name = unicode_lower(name);
  // The dot is part of the prefix, so "public_x.orders" is not taken as lying in "public"; nor is
  // the bare name "public".
  const std::string prefix = unicode_lower(schema) + ".";
  return lowered_name.compare(0, prefix.size(), prefix) == 0;
}

bool matches_either_name(std::string_view first_name, std::string_view second_name, std::string_view text) {
  return equals_ignoring_ascii_case(text, first_name) || equals_ignoring_ascii_case(text, second_name);
}

std::optional<std::string> drop_no_action(std::optional<std::string> rule) {
  if (rule && equals_ignoring_ascii_case(*rule, "NO ACTION")) return std::nullopt;
  return rule;
}

void append_to_json_text(nlohmann::json& object, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  if (!object.is_object()) object = nlohmann::json::object();
  const std::string member(key);
  auto found = object.find(member);
  // A member that is missing or not a string counts as empty and is overwritten: {"text": 5} plus
  // "x" gives {"text": "x"}.
  std::string joined = found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  joined += text;
  object[member] = std::move(joined);
}

Result<std::string> require_text_argument(const nlohmann::json& arguments, std::string_view key) {
  if (arguments.is_object()) {
    auto found = arguments.find(std::string(key));
    if (found != arguments.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      // Trimming serves only the blank test; the caller gets " a " with its spaces.
      if (!trim_unicode_white_space(text).empty()) return text;
    }
  }
  return fail(AppError::query(fmt::format("missing argument: {}", key)));
}

std::string json_text_or_empty(nlohmann::json value) {
  if (!value.is_string()) return {};
  return std::move(value.get_ref<std::string&>());
}

nlohmann::json text_column_spec(std::string_view name) {
  nlohmann::json column = nlohmann::json::object();
  column["name"] = std::string(name);
  column["type"] = "text";
  return column;
}

Result<std::string> read_sql_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return fail(app_error_from_io(error));
  if (size > kSqlFileLimitBytes) return fail(sql_file_too_large());
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(app_error_from_io(std::error_code(errno, std::generic_category())));
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (text.size() <= kSqlFileLimitBytes) {
    // Asks for at most one byte beyond the limit, so a file that grew after the size check is
    // still noticed without being read to its end.
    const std::size_t wanted = std::min<std::size_t>(sizeof buffer, kSqlFileLimitBytes + 1 - text.size());
    const std::size_t got = std::fread(buffer, 1, wanted, file.get());
    text.append(buffer, got);
    // A short read means end of file or an error; the ferror call after the loop tells them apart.
    if (got < wanted) break;
  }
  if (std::ferror(file.get())) {
    return fail(sql_file_read_error(std::error_code(errno, std::generic_category()).message()));
  }
  if (text.size() > kSqlFileLimitBytes) return fail(sql_file_too_large());
  if (!is_valid_utf8(text)) return fail(sql_file_read_error("stream did not contain valid UTF-8"));
  return text;
}

AppError workbook_read_error(std::string_view error) {
  return AppError::query(fmt::format("couldn't read the workbook: {}", error));
}

}  // namespace pelmar
