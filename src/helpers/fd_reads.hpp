// Bounded reads of a child process's output pipe: whatever arrives past the
// cap is dropped (keeping the first bytes, or the last ones for a tail), so
// a program that prints without end costs no more than the cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace pelmar {

// Also keeps the descriptor from programs started later by other tasks.
void set_nonblocking(int fd);

// Appends what the descriptor has now, keeping at most `cap` bytes: the
// last ones (`tail`) or the first ones. False once the writer has closed.
bool read_available(int fd, std::string& into, std::size_t cap, bool tail);

// Waits up to `limit` for output; false once the writer has closed.
bool pump(int fd, std::string& into, std::size_t cap, bool tail, std::chrono::milliseconds limit);

// Reads the rest until the writer closes or the time is up.
void drain(int fd, std::string& into, std::size_t cap, bool tail, std::chrono::milliseconds limit);

}  // namespace pelmar
