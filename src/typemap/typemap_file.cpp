/*
 * Loads and saves the user's type overrides as one JSON file. Loaded text passes a size limit,
 * parsing and rule validation, and saving hands that same check to the atomic writer, so both
 * directions follow one set of rules. Saving validates and serializes first, then takes the file's
 * lock and writes.
 */
#include "typemap/typemap_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "atomic_file/atomic_file.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/mod/type_override_choice.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

AppError file_error(std::string_view message) {
  return AppError::query(fmt::format("{}: {}", kTypemapFileName, message));
}

// The match is exact: "MySQL" or " mysql" is refused, since neither case nor blanks are adjusted.
// "*" stands for any engine.
bool is_engine_name(std::string_view name) {
  return name == "*" || name == "mysql" || name == "postgres" || name == "sqlite" || name == "mssql";
}

// Judged after trimming, so outer blanks neither count towards the byte limit nor get refused as
// control characters; a line break inside the name does.
bool names_a_source(std::string_view source) {
  const std::string_view trimmed = trim_unicode_white_space(source);
  if (trimmed.empty() || trimmed.size() > kOverrideSourceMaxBytes) return false;
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const Utf8Char next = decode_utf8_at(trimmed, offset);
    if (is_control_char(next.scalar)) return false;
    offset += next.length;
  }
  return true;
}

// The rules of the file's text, refused as the loader refuses them.
Result<std::vector<TypeOverride>> read_typemap_text(std::string_view bytes) {
  // Checked before parsing, so an oversized text costs no JSON work.
  if (bytes.size() > kTypemapFileLimitBytes) {
    return fail(AppError::query(fmt::format("{} is larger than 1 MB", kTypemapFileName)));
  }
  auto file = record::read_text<TypeMapFile>(bytes);
  if (!file) return fail(file_error(file.error()));
  if (auto valid = validate_type_overrides(file->overrides); !valid) return fail(file_error(valid.error().message));
  return std::move(file->overrides);
}

// Gives the reader the shape the atomic writer takes: the parsed list is dropped and only success
// or the error remains.
Result<void> check_typemap_text(std::string_view bytes) {
  auto overrides = read_typemap_text(bytes);
  if (!overrides) return fail(std::move(overrides).error());
  return {};
}

}  // namespace

Result<std::filesystem::path> typemap_path(const TypemapStore& store) { return store.path(); }

Result<void> validate_type_overrides(const std::vector<TypeOverride>& overrides) {
  if (overrides.size() > kTypeOverridesMax) {
    return fail(AppError::query(fmt::format("at most {} type mappings", kTypeOverridesMax)));
  }
  // Stops at the first bad rule and reports its position counted from 1, so index 0 is "type
  // mapping 1".
  for (std::size_t index = 0; index < overrides.size(); ++index) {
    const TypeOverride& rule = overrides[index];
    const std::size_t number = index + 1;
    if (!is_engine_name(rule.from) || !is_engine_name(rule.to)) {
      return fail(
          AppError::query(fmt::format("type mapping {}: engines are postgres, mysql, sqlite, mssql or *", number)));
    }
    if (!names_a_source(rule.source)) {
      return fail(AppError::query(fmt::format("type mapping {}: name the source type", number)));
    }
    if (!is_plain_column_type(rule.target)) {
      return fail(AppError::query(fmt::format("type mapping {}: “{}” isn't a valid column type", number,
                                              trim_unicode_white_space(rule.target))));
    }
  }
  return {};
}

Result<std::vector<TypeOverride>> load_typemap(const std::filesystem::path& path) {
  auto bytes = atomic_file::detail::read_utf8_file(path, kTypemapFileLimitBytes);
  if (!bytes) return fail(AppError::internal(fmt::format("{}: {}", kTypemapFileName, bytes.error().message)));
  // The outer result holds a read failure, the inner optional the absence of content. Absence
  // isn't an error: it means no overrides.
  if (!*bytes) return std::vector<TypeOverride>();
  return read_typemap_text(**bytes);
}

// All or nothing: one invalid rule sets the whole list aside, and the caller goes on with the
// built-in mapping plus a warning.
std::vector<TypeOverride> load_typemap_or_warn(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  auto overrides = load_typemap(path);
  if (overrides) return std::move(*overrides);
  warnings.push_back("Your type mappings weren't used: " + overrides.error().message);
  return {};
}

Result<void> save_typemap(const std::filesystem::path& path, const std::vector<TypeOverride>& overrides) {
  if (auto valid = validate_type_overrides(overrides); !valid) return valid;
  // Trimming comes after validation and works on what is written; the caller's list stays as it
  // was.
  auto text = record::to_file_json(TypeMapFile{trim_type_overrides(overrides)});
  if (!text) return fail(AppError::internal(text.error()));
  // The lock stays in scope until the function returns, so it covers the whole write. Taking it
  // after serializing keeps it short.
  auto lock = atomic_file::lock_state_file(path);
  if (!lock) return fail(std::move(lock).error());
  auto written = atomic_file::write_atomic_with_backup(path, *text, check_typemap_text, kTypemapFileLimitBytes);
  if (!written) return fail(atomic_file::state_file_unwritable(path, written.error()));
  return {};
}

}  // namespace pelmar
