// What goes away with an owner window ("main", "win-…", "doc__…"): the
// windows it owns, its jobs, its tab sessions and its live connections.
// Nothing else tears these down; the application does not at exit.
#pragma once

#include <string>
#include <string_view>

#include "desktop/window_host.hpp"
#include "dispatch/app_handle.hpp"

namespace pelmar {

// The window-event hook for a destroyed window, on the main thread. Does the
// quick part at once and leaves the sessions to close_window_sessions on
// the task runtime, unawaited.
void on_window_destroyed(AppHandle& app, WindowHost& windows, std::string_view label);

// Drops the owner's tab sessions (each closed in a task of its own) and live
// connections: every key that begins with the owner label and ":".
void close_window_sessions(AppHandle& app, const std::string& owner);

}  // namespace pelmar
