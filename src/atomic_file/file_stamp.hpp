// A file's identity as stat(2) gives it, for a reader that keeps what it
// read and reads again only when the file changed: device, inode, size,
// modification and change times (seconds, nanoseconds). A file replaced
// whole has another inode; one written in place another size or times.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelmar {

using FileStamp = std::array<std::int64_t, 7>;

// None when the file can't be looked at (missing too).
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// Whether a later write must show in the stamp: one within the file
// system's time granularity (2 s) of the last could leave it as it was, so
// a file written just now is read again every time.
bool stamp_settled(const FileStamp& stamp);

}  // namespace pelmar
