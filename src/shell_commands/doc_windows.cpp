/*
 * Holds one document per window label behind a single mutex, so windows can be filled, read and
 * removed from different threads.
 */
#include "shell_commands/doc_windows.hpp"

namespace pelmar {

void DocWindows::put(std::string label, DocEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(label), std::move(entry));
}

std::optional<DocEntry> DocWindows::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(label);
  if (entry == entries_.end()) return std::nullopt;
  // Copied before the lock is released, so a later put or remove cannot disturb the caller.
  return entry->second;
}

void DocWindows::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(label);
  if (entry != entries_.end()) entries_.erase(entry);
}

}  // namespace pelmar
