// Internal: how a save finds a target it must not write over, and where it
// keeps that target's bytes.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "atomic_file/atomic_file.hpp"

namespace pelmar::atomic_file::detail {

enum class TargetState { missing, intact, damaged, other };

struct TargetInspection {
  TargetState state = TargetState::missing;
  std::string reason;  // why a damaged target is damaged
};

// Missing (a dangling link too), intact, damaged (exists but cannot be read,
// is no regular file, is larger than `max_bytes` or fails `check`), or other:
// a folder, or a path that cannot be looked at, which the save leaves for its
// own rename to refuse. At most max_bytes + 1 bytes are read.
TargetInspection inspect_target(const std::filesystem::path& target, const DocumentCheck& check, std::size_t max_bytes);

// Renames the target to "<target>.damaged-<UTC time>" (with "-2", "-3" ...
// when that name is taken; never over another file) and says so on standard
// error.
Expected<std::filesystem::path, std::error_code> keep_damaged_aside(const std::filesystem::path& target,
                                                                    const std::string& reason);

}  // namespace pelmar::atomic_file::detail
