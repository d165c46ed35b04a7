// The log's reads and writes at an offset, each retried where a signal cut
// it short, and its files' states.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "errors/app_error.hpp"

struct stat;

namespace pelmar::audit {

// Fills `bytes` from `offset` on; short only at the file's end.
Result<std::size_t> read_at(int fd, std::span<char> bytes, off_t offset);

// One read into `bytes` from `offset` on, for a small regular file read to
// its end: such a file gives what it holds in one read, and a second read
// would only tell the end again.
Result<std::size_t> read_up_to(int fd, std::span<char> bytes, off_t offset);

// All of `bytes` at `offset`.
Result<void> write_all_at(int fd, std::string_view bytes, off_t offset);

// stat(2) and fstat(2) without the file's times, left zero: 0, or -1 with
// errno set. Where a file's times were asked for, the file system stamps
// its next write finely, and that marks the inode, which the next
// fdatasync then writes too: a disk write of its own at every flush.
int stat_without_times(const char* path, struct stat* info);
int fstat_without_times(int fd, struct stat* info);

}  // namespace pelmar::audit
