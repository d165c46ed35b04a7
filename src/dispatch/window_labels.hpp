// Window labels and the keys that scope per-window state to the owning main
// window. Pure functions; no state, no locks.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

struct CallingWindow;

// The owner label: the main window a label belongs to ("tab__main__ID" →
// "main"). Returns a slice of its input.
std::string_view owner_label(std::string_view label);
std::string window_owner(const CallingWindow& window);

// owner label ":" connection id — the live connection of that main window.
std::string scoped_key(const CallingWindow& window, std::string_view connection_id);
std::string scoped_key_for_owner(std::string_view owner, std::string_view connection_id);
// owner label ":" connection id ":" tab id — a query tab's pinned session.
std::string session_key(const CallingWindow& window, std::string_view connection_id, std::string_view tab_id);

// Whether a scoped key belongs to this owner window: it starts with the
// owner label and ":".
bool key_owned_by(std::string_view key, std::string_view owner);
// Whether a scoped key names this connection: it ends with ":" and the id.
bool key_names_connection(std::string_view key, std::string_view connection_id);

// A fresh identifier for window labels: a random version-4 UUID in its simple
// form (32 lower-case hexadecimal digits).
std::string fresh_identifier();

}  // namespace pelmar
