// The user's type mapping overrides: the file "typemap.json" in the data
// directory, its validation, and the loader that copy plans and schema
// conversions use (load_typemap_or_warn), which never stops a plan.
//
// A save replaces the file whole through the atomic writer under the file's
// cross-process lock, so a reader sees the old or the new file. The
// ".bak" copy holds the latest save, or the last good one while a damaged
// file is kept aside by the save; it is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

inline constexpr std::string_view kTypemapFileName = "typemap.json";
inline constexpr std::uint64_t kTypemapFileLimitBytes = 1048576;
inline constexpr std::size_t kTypeOverridesMax = 500;
inline constexpr std::size_t kOverrideSourceMaxBytes = 128;

// The content of typemap.json; other keys are ignored.
struct TypeMapFile {
  std::vector<TypeOverride> overrides;  // in the user's order: of two equal rules the later wins

  static constexpr std::string_view kRecordName = "TypeMapFile";
  static constexpr auto record_fields() { return std::tuple{record::defaulted("overrides", &TypeMapFile::overrides)}; }
  bool operator==(const TypeMapFile&) const = default;
};

// Where the overrides file lives: "typemap.json" directly in the data
// directory. A managed state; immutable after construction.
class TypemapStore {
 public:
  explicit TypemapStore(const std::filesystem::path& data_dir) : path_(data_dir / kTypemapFileName) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
};

Result<std::filesystem::path> typemap_path(const TypemapStore& store);

// The rules as stored (texts not trimmed); none for a missing file. Errors
// name the file: "typemap.json: ..." (kind queryError) for content, kind
// internal for a file that cannot be read or is not UTF-8.
Result<std::vector<TypeOverride>> load_typemap(const std::filesystem::path& path);

// The rules, or none with "Your type mappings weren't used: {message}"
// added to `warnings` when they cannot be loaded.
std::vector<TypeOverride> load_typemap_or_warn(const std::filesystem::path& path, std::vector<std::string>& warnings);

// Validates, trims `source` and `target`, and stores the rules as indented
// JSON. A refused list leaves the file untouched; a file the loader would
// refuse is kept aside as "typemap.json.damaged-<time>" first.
Result<void> save_typemap(const std::filesystem::path& path, const std::vector<TypeOverride>& overrides);

// At most 500 rules; per rule, numbered from 1: known engines or "*", a
// source of 1 to 128 bytes without control characters, a plain target type.
Result<void> validate_type_overrides(const std::vector<TypeOverride>& overrides);

}  // namespace pelmar
