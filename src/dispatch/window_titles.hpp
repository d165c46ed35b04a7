// Setting a window's title from a command. The desktop shell registers an
// implementation over its native windows as a managed state; where none is
// registered (tests, the other modes) titles are simply not set. Callers
// ignore failures: a title is never worth failing a command for.
#pragma once

#include <string_view>

#include "dispatch/app_handle.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class WindowTitles {
 public:
  virtual ~WindowTitles() = default;
  // May be called from any thread.
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
};

// Sets the title through the managed WindowTitles, if any; failures ignored.
inline void set_window_title_quietly(const AppHandle& app, std::string_view label, std::string_view title) {
  if (WindowTitles* titles = app.states().find<WindowTitles>()) (void)titles->set_window_title(label, title);
}

}  // namespace pelmar
