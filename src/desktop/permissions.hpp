// The permission gate in front of the shell's own functions (window
// functions, event sending): each is named by a key such as
// "plugin:window|set_title" and allowed per window group. Main windows
// ("main", "win-*") and child windows ("assistant-*", "doc__*", "smap__*",
// "tab__*") share one set; only child windows may set their own title or
// destroy themselves. Application commands are never gated. Pure functions
// over constant tables; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pelmar {

// Glob match where "*" stands for any run of characters, none included.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether the window with this label may make the call. Names that do not
// begin with "plugin:" are application commands and always pass.
bool shell_call_allowed(std::string_view call, std::string_view label);

// The refusal a page receives for a call the gate declined.
std::string shell_call_refusal(std::string_view call, std::string_view label);

// Whether the opener may open the address: "mailto:", "tel:", "http://" and
// "https://" addresses only; files and every other scheme are refused.
bool opener_url_allowed(std::string_view url);
std::string opener_url_refusal(std::string_view url);

// Every plugin command key some window may call, in table order.
std::span<const std::string_view> allowed_shell_calls();

}  // namespace pelmar
