// The query library's commands: the root (library_info, library_set_root),
// the dialogs (library_open_dialog, library_save_dialog, library_reveal), the charts
// (library_with_chart, library_write_chart, library_read_chart) and the
// files (library_list, library_read, library_write, library_create,
// library_rename, library_delete, library_mkdir). They need the managed
// states Library and LibraryWatcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> library_commands();

// The name the save dialog proposes for `name`, or none.
std::optional<std::string> default_save_name(std::string_view name);

// Restarts the watcher on the root in use; set-up calls it last.
void activate_library_root(AppHandle& app);

}  // namespace pelmar
