/*
 * Decides from constant tables whether a window may make a shell call and whether the opener may
 * open an address. A plugin call is looked up by its exact key, the window by glob patterns on its
 * label, and addresses go through the same glob matcher. What no table lists is refused. The
 * refusal texts come from separate functions that check nothing themselves, so a caller needs the
 * decision first.
 */
#include "desktop/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pelmar {

namespace {

// In the pattern tables the array size must equal the number of entries: a larger size leaves
// empty patterns at the end, and an empty pattern matches an empty label.
constexpr std::array<std::string_view, 2> kMainWindows{"main", "win-*"};
constexpr std::array<std::string_view, 4> kChildWindows{"assistant-*", "doc__*", "smap__*", "tab__*"};

// Granted to child windows only; every other key below goes to both groups.
constexpr std::array<std::string_view, 2> kChildOnly{"plugin:window|destroy", "plugin:window|set_title"};

// A key added here is granted to main and child windows alike unless kChildOnly holds it too.
// kChildOnly takes a key from main windows but grants nothing by itself.
constexpr std::array<std::string_view, 101> kAllowed{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|destroy",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_theme",
    "plugin:window|set_title",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// The opener's scope, as the shell's default URL scope allows it.
constexpr std::array<std::string_view, 4> kOpenerUrls{"mailto:*", "tel:*", "http://*", "https://*"};

template <std::size_t N>
bool matches_any(const std::array<std::string_view, N>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return label_matches(pattern, label); });
}

// Compares whole keys; a "*" has no special meaning here, unlike in matches_any.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// On a mismatch the match goes back to the latest "*" and lets it take one character more. For
// "a*b*c" and "aXbYc" the first star takes X, b matches, the second star takes Y, and c ends both.
// Earlier stars needn't be tried again, since the latest can take whatever a longer earlier one
// would have. Letter case counts, and a "*" in the pattern can't be escaped.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob: remember the last "*" and how much of the label it took.
  std::size_t pattern_index = 0;
  std::size_t label_index = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_label = 0;
  while (label_index < label.size()) {
    if (pattern_index < pattern.size() && pattern[pattern_index] == '*') {
      // The star takes nothing at first; the last branch widens it when needed.
      star = pattern_index++;
      star_label = label_index;
    } else if (pattern_index < pattern.size() && pattern[pattern_index] == label[label_index]) {
      ++pattern_index;
      ++label_index;
    } else if (star != std::string_view::npos) {
      // Tries the part after the star again, one label character further on. star_label only
      // grows, so the loop ends.
      pattern_index = star + 1;
      label_index = ++star_label;
    } else {
      // There is no star to widen: "main" against "mainx" ends here at the x.
      return false;
    }
  }
  while (pattern_index < pattern.size() && pattern[pattern_index] == '*') ++pattern_index;
  // A literal left over means the label ran out first: "a*b*c" against "aXcYb" stops with its c
  // unmatched.
  return pattern_index == pattern.size();
}

bool shell_call_allowed(std::string_view call, std::string_view label) {
  if (!call.starts_with("plugin:")) return true;
  if (!contains(kAllowed, call)) return false;
  // Child windows need no look at kChildOnly: whatever kAllowed holds is granted to them.
  if (matches_any(kChildWindows, label)) return true;
  return matches_any(kMainWindows, label) && !contains(kChildOnly, call);
}

std::string shell_call_refusal(std::string_view call, std::string_view label) {
  return fmt::format("{} not allowed for the window {}", call, label);
}

bool opener_url_allowed(std::string_view url) { return matches_any(kOpenerUrls, url); }

// The schemes are spelled out again in this text, so it has to change along with kOpenerUrls.
std::string opener_url_refusal(std::string_view url) {
  return fmt::format("the opener may not open {}: only mailto:, tel:, http:// and https:// addresses", url);
}

// The span points into a constant that lives as long as the program; the child-only keys are
// included.
std::span<const std::string_view> allowed_shell_calls() { return kAllowed; }

}  // namespace pelmar
