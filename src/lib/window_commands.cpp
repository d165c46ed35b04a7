/*
 * Opens and focuses the app's windows, turning each command's arguments into a WindowSpec that the
 * window host builds. Tab and assistant windows take usable bounds from the caller and otherwise
 * are placed relative to an existing window, as document and story map windows are. Those last two
 * also leave an entry under their label in a shared table, stored before the window is built and
 * removed if building fails or when the spec's callback runs.
 */
#include "lib/window_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/app_context.hpp"
#include "dispatch/window_labels.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr double kLargestSide = 4000;
constexpr WindowExtent kMainSize{1280, 800};
constexpr WindowExtent kMainMinimum{980, 620};
constexpr WindowExtent kTabSize{960, 680};
constexpr WindowExtent kTabMinimum{480, 360};
constexpr WindowExtent kAssistantSize{560, 820};
constexpr WindowExtent kAssistantMinimum{380, 460};
constexpr WindowExtent kDocSize{980, 820};
constexpr WindowExtent kDocMinimum{420, 320};
constexpr WindowExtent kStoryMapSize{1100, 780};
constexpr WindowExtent kStoryMapMinimum{640, 440};
constexpr WindowPoint kTabOffset{60, 60};
constexpr WindowPoint kDocOffset{80, 60};
constexpr double kAssistantGap = 8;
constexpr double kAssistantOverlap = 24;
constexpr double kAssistantDrop = 24;

constexpr std::string_view kAssistantTitle = "Pelmar Assistant";
constexpr std::string_view kDocumentTitle = "Document";
constexpr std::string_view kStoryMapTitle = "Table map";

std::string title_or(std::string cleaned, std::string_view fallback) {
  return cleaned.empty() ? std::string(fallback) : std::move(cleaned);
}

Result<std::string> build(WindowHost& windows, WindowSpec spec) {
  std::string label = spec.label;
  auto built = windows.build_window(std::move(spec));
  if (!built) return fail(AppError::internal(built.error().message));
  return label;
}

}  // namespace

std::string clean_title(std::string_view title) { return strip_control_chars(title, kMaxTitleCharacters); }

// NaN would pass unchanged through the comparisons in clamp_inner_size, and a position that is not
// finite cannot be used. Negative or tiny sizes are accepted here because the clamp raises them.
bool usable_bounds(const WindowBounds& bounds) {
  return std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
         std::isfinite(bounds.height);
}

// Raises to the minimum first, then caps at 4000. With a minimum of 480 by 360, a request for 100
// by 9000 becomes 480 by 4000.
WindowExtent clamp_inner_size(WindowExtent given, WindowExtent minimum) {
  return {std::min(std::max(given.width, minimum.width), kLargestSide),
          std::min(std::max(given.height, minimum.height), kLargestSide)};
}

// Positions from the host are divided by the caller's scale factor to reach the units of the
// offset. A reference at (300, 200) with scale 2 and offset (60, 60) gives (210, 160). An unknown
// scale or position yields nullopt, which leaves the spec without a position.
std::optional<WindowPoint> place_beside(const WindowHost& windows, std::string_view caller, std::string_view reference,
                                        WindowPoint offset) {
  const auto scale = windows.scale_factor(caller);
  if (!scale) return std::nullopt;
  const auto position = windows.outer_position(reference);
  if (!position) return std::nullopt;
  return WindowPoint{position->x / *scale + offset.x, position->y / *scale + offset.y};
}

// Prefers the space to the right of the owner. At scale 1, an owner at x 100 and 1280 wide ends at
// 1380, so the assistant needs room up to 1380 + 8 + 560 = 1948. On a monitor ending at 2560 it
// goes to 1388; on one ending at 1920 it moves back over the owner, to 1380 - 560 - 24 = 796.
std::optional<WindowPoint> place_assistant(const WindowHost& windows, std::string_view caller, std::string_view owner) {
  const auto scale = windows.scale_factor(caller);
  if (!scale) return std::nullopt;
  const auto position = windows.outer_position(owner);
  const auto size = windows.outer_size(owner);
  if (!position || !size) return std::nullopt;
  // An unknown monitor leaves the limit at the largest double, so the window goes to the right of
  // its owner.
  double monitor_right = std::numeric_limits<double>::max();
  if (const auto monitor = windows.current_monitor(owner)) {
    monitor_right = (monitor->x + monitor->width) / monitor->scale_factor;
  }
  const double left = position->x / *scale;
  const double right = left + size->width / *scale;
  // The max with left matters for a narrow owner: one at x 100 and 400 wide would give 500 - 560 -
  // 24 = -84, so 100 is used and the two left edges line up.
  const double x = right + kAssistantGap + kAssistantSize.width <= monitor_right
                       ? right + kAssistantGap
                       : std::max(right - kAssistantSize.width - kAssistantOverlap, left);
  return WindowPoint{x, position->y / *scale + kAssistantDrop};
}

Result<void> open_new_window(WindowHost& windows) {
  auto built = build(windows, WindowSpec{"win-" + fresh_identifier(), std::string(kProductName), kMainSize,
                                         kMainMinimum, std::nullopt, nullptr});
  if (!built) return fail(std::move(built).error());
  return {};
}

Result<std::string> open_tab_window(const std::string& title, const std::optional<WindowBounds>& bounds,
                                    const CallingWindow& caller, WindowHost& windows) {
  const std::string owner(owner_label(caller.label));
  WindowSpec spec{"tab__" + owner + "__" + fresh_identifier(),
                  title_or(clean_title(title), kProductName),
                  kTabSize,
                  kTabMinimum,
                  std::nullopt,
                  nullptr};
  if (bounds && usable_bounds(*bounds)) {
    spec.inner_size = clamp_inner_size({bounds->width, bounds->height}, kTabMinimum);
    spec.position = WindowPoint{bounds->x, bounds->y};
  } else {
    spec.position = place_beside(windows, caller.label, owner, kTabOffset);
  }
  return build(windows, std::move(spec));
}

Result<void> open_assistant_window(const std::optional<WindowBounds>& bounds, const CallingWindow& caller,
                                   WindowHost& windows) {
  const std::string owner(owner_label(caller.label));
  const std::string label = "assistant-" + owner;
  // The label depends on the owner alone, so a second request brings the existing window forward
  // and ignores any bounds given. Failures to unminimize or show it are passed over; a failed
  // focus is reported.
  if (windows.has_window(label)) {
    (void)windows.unminimize(label);
    (void)windows.show(label);
    auto focused = windows.focus(label);
    if (!focused) return fail(AppError::internal(focused.error().message));
    return {};
  }
  WindowSpec spec{label, std::string(kAssistantTitle), kAssistantSize, kAssistantMinimum, std::nullopt, nullptr};
  if (bounds && usable_bounds(*bounds)) {
    spec.inner_size = clamp_inner_size({bounds->width, bounds->height}, kAssistantMinimum);
    spec.position = WindowPoint{bounds->x, bounds->y};
  } else {
    spec.position = place_assistant(windows, caller.label, owner);
  }
  auto built = build(windows, std::move(spec));
  if (!built) return fail(std::move(built).error());
  return {};
}

Result<void> open_doc_window(const std::string& title, const std::string& markdown, DocWindows& docs,
                             const CallingWindow& caller, WindowHost& windows) {
  if (markdown.size() > kMaxDocumentBytes) return fail(AppError::query("document too large"));
  const std::string label = "doc__" + fresh_identifier();
  std::string cleaned = clean_title(title);
  // The entry takes a copy of the cleaned title, which is moved away below. An empty title stays
  // empty here, while the window gets the fallback. The spec's callback keeps docs by reference,
  // so docs must outlive that callback.
  docs.put(label, DocEntry{cleaned, markdown});
  WindowSpec spec{label,
                  title_or(std::move(cleaned), kDocumentTitle),
                  kDocSize,
                  kDocMinimum,
                  place_beside(windows, caller.label, caller.label, kDocOffset),
                  [&docs, label] { docs.remove(label); }};
  auto built = build(windows, std::move(spec));
  if (!built) {
    docs.remove(label);
    return fail(std::move(built).error());
  }
  return {};
}

Result<void> open_storymap_window(const std::string& id, const std::string& map, const std::string& title,
                                  StoryWindowTargets& wins, const StoryStore& stories, const CallingWindow& caller,
                                  WindowHost& windows) {
  // Reading the map first turns a failed lookup into an error before any entry or window exists;
  // the value read is not used further.
  auto readable = get_story_map(stories, id, map);
  if (!readable) return fail(std::move(readable).error());
  const std::string label = "smap__" + std::string(owner_label(caller.label)) + "__" + fresh_identifier();
  // Before the window exists, so that its page finds its map at once.
  wins.put(label, StoryWindowTarget{id, map});
  WindowSpec spec{label,
                  title_or(clean_title(title), kStoryMapTitle),
                  kStoryMapSize,
                  kStoryMapMinimum,
                  place_beside(windows, caller.label, caller.label, kDocOffset),
                  [&wins, label] { wins.remove(label); }};
  auto built = build(windows, std::move(spec));
  if (!built) {
    wins.remove(label);
    return fail(std::move(built).error());
  }
  return {};
}

Result<void> focus_owner_window(const CallingWindow& caller, WindowHost& windows) {
  const std::string owner(owner_label(caller.label));
  // An owner window that is already gone is no error, since there is nothing to focus.
  if (!windows.has_window(owner)) return {};
  (void)windows.unminimize(owner);
  auto focused = windows.focus(owner);
  if (!focused) return fail(AppError::internal(focused.error().message));
  return {};
}

// Each task lists its sources in the order of the function's parameters, so a changed signature
// needs the same change here. The entries made with opt feed the std::optional parameters, whose
// functions handle an absent value themselves.
std::vector<CommandSpec> desktop_commands() {
  using namespace command;
  return {
      task("open_new_window", &open_new_window, state<WindowHost>("windows")),
      task("open_tab_window", &open_tab_window, arg<std::string>("title"), opt<WindowBounds>("bounds"), window(),
           state<WindowHost>("windows")),
      task("open_assistant_window", &open_assistant_window, opt<WindowBounds>("bounds"), window(),
           state<WindowHost>("windows")),
      task("open_doc_window", &open_doc_window, arg<std::string>("title"), arg<std::string>("markdown"),
           state<DocWindows>("docs"), window(), state<WindowHost>("windows")),
      task("open_storymap_window", &open_storymap_window, arg<std::string>("id"), arg<std::string>("map"),
           arg<std::string>("title"), state<StoryWindowTargets>("wins"), state<StoryStore>("stories"), window(),
           state<WindowHost>("windows")),
      task("focus_owner_window", &focus_owner_window, window(), state<WindowHost>("windows")),
  };
}

}  // namespace pelmar
