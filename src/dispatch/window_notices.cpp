/*
 * Keeps the notices and sends the whole list out after each real change: the list is edited,
 * versioned and copied under the lock, and the copy is announced after it.
 */
#include "dispatch/window_notices.hpp"

#include <algorithm>

#include "dispatch/shell.hpp"
#include "records/record_io.hpp"

namespace pelmar {

void WindowNotices::add(std::string id, std::string text) {
  WindowNoticeList changed;
  {
    std::lock_guard held(mutex_);
    if (std::ranges::find(notices_, id, &WindowNotice::id) != notices_.end()) return;
    notices_.push_back({std::move(id), std::move(text)});
    changed = {++version_, notices_};
  }
  // Two threads may announce in either order; the version tells which list is newer.
  announce(changed);
}

void WindowNotices::dismiss(std::string_view id) {
  WindowNoticeList changed;
  {
    std::lock_guard held(mutex_);
    // An unknown id changes nothing, so no event goes out.
    if (std::erase_if(notices_, [id](const WindowNotice& notice) { return notice.id == id; }) == 0) return;
    changed = {++version_, notices_};
  }
  announce(changed);
}

WindowNoticeList WindowNotices::list() const {
  std::lock_guard held(mutex_);
  return {version_, notices_};
}

void WindowNotices::announce(const WindowNoticeList& list) {
  auto text = record::to_compact_json(list);
  if (text) shell_.emit_all_text(kNoticesChangedEvent, std::move(*text));
}

}  // namespace pelmar
