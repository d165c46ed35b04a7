// The notices every main window and detached assistant window shows at its
// top until a user dismisses one: what went wrong with the program itself
// (its data folder, its room endpoint, a room file) rather than with one
// command, in words that say what happened and what to do. Most are found while the program starts,
// before any page listens, so a page asks for the list when it starts and
// hears each change as "notices:changed" with the whole list.
//
// Thread safety: any thread; the list and its version sit behind mutex_,
// which is not held while the event goes out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "records/window_notices.hpp"

namespace pelmar {

class Shell;

inline constexpr std::string_view kNoticesChangedEvent = "notices:changed";

class WindowNotices {
 public:
  // `shell` must outlive this state.
  explicit WindowNotices(Shell& shell) : shell_(shell) {}

  // A notice whose id is already shown stays as it is.
  void add(std::string id, std::string text);
  void dismiss(std::string_view id);
  WindowNoticeList list() const;

 private:
  void announce(const WindowNoticeList& list);

  Shell& shell_;
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;          // guarded by mutex_
  std::vector<WindowNotice> notices_;  // guarded by mutex_
};

}  // namespace pelmar
