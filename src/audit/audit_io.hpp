// The log's reads and writes at an offset and its file locks, each retried
// where a signal cut it short.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar::audit {

// Fills `bytes` from `offset` on; short only at the file's end.
Result<std::size_t> read_at(int fd, std::span<char> bytes, off_t offset);

// One read into `bytes` from `offset` on, for a small regular file read to
// its end: such a file gives what it holds in one read, and a second read
// would only tell the end again.
Result<std::size_t> read_up_to(int fd, std::span<char> bytes, off_t offset);

// All of `bytes` at `offset`.
Result<void> write_all_at(int fd, std::string_view bytes, off_t offset);

// flock(2): 0, or -1 with errno set.
int lock_file(int fd, int operation);

}  // namespace pelmar::audit
