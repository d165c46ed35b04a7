// The retry rule of the final rename: another program holding the target open
// (a virus scanner, a backup tool) makes a rename fail briefly, so contention
// errors are retried with growing waits; any other error is final at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

namespace pelmar::atomic_file::detail {

inline constexpr int kRenameAttempts = 5;
inline constexpr std::chrono::milliseconds kRenameWaitStep{50};

// Access denied and busy-file errors: the POSIX counterparts of the sharing
// and lock violations worth waiting out.
bool is_rename_contention(const std::error_code& error);

// Runs `attempt` up to kRenameAttempts times; after failed attempt n (1 to 4)
// with a contention error it calls `wait(n * kRenameWaitStep)`. Answers the
// last error, or an empty code on success.
std::error_code rename_with_retry(const std::function<std::error_code()>& attempt,
                                  const std::function<void(std::chrono::milliseconds)>& wait);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise). A
// file system without the no-replace flag gets a hard link and an unlink,
// which refuse an existing `to` the same way.
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelmar::atomic_file::detail
