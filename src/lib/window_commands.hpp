// The window commands: open another main window, a detached query tab, the
// assistant of a main window or a document window, and bring a child
// window's main window forward. They run on the task runtime and build
// windows through the WindowHost managed state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "desktop/window_host.hpp"
#include "dispatch/command.hpp"
#include "records/library_records.hpp"
#include "shell_commands/doc_windows.hpp"
#include "storymap/story_commands.hpp"

namespace pelmar {

inline constexpr std::size_t kMaxDocumentBytes = 524288;
inline constexpr std::size_t kMaxTitleCharacters = 120;

// Control characters (U+0000–U+001F, U+007F–U+009F) dropped, then the first
// 120 characters kept. No trimming.
std::string clean_title(std::string_view title);
// Bounds count only when all four numbers are finite.
bool usable_bounds(const WindowBounds& bounds);
// Each side raised to its minimum and lowered to 4000.
WindowExtent clamp_inner_size(WindowExtent given, WindowExtent minimum);
// The reference window's outer position in logical pixels (by the caller's
// scale factor) moved by the offset; nothing when anything cannot be read.
std::optional<WindowPoint> place_beside(const WindowHost& windows, std::string_view caller, std::string_view reference,
                                        WindowPoint offset);
// Right of the owner with a gap of 8 when the monitor has room, else over
// its right part; 24 below its top.
std::optional<WindowPoint> place_assistant(const WindowHost& windows, std::string_view caller, std::string_view owner);

Result<void> open_new_window(WindowHost& windows);
Result<std::string> open_tab_window(const std::string& title, const std::optional<WindowBounds>& bounds,
                                    const CallingWindow& caller, WindowHost& windows);
Result<void> open_assistant_window(const std::optional<WindowBounds>& bounds, const CallingWindow& caller,
                                   WindowHost& windows);
Result<void> open_doc_window(const std::string& title, const std::string& markdown, DocWindows& docs,
                             const CallingWindow& caller, WindowHost& windows);
// The map must load; the window's label names the caller's main window.
Result<void> open_storymap_window(const std::string& id, const std::string& map, const std::string& title,
                                  StoryWindowTargets& wins, const StoryStore& stories, const CallingWindow& caller,
                                  WindowHost& windows);
Result<void> focus_owner_window(const CallingWindow& caller, WindowHost& windows);

std::vector<CommandSpec> desktop_commands();

}  // namespace pelmar
