// The open and save dialog commands: they show the native dialog, grant the
// chosen path in OpenGrants or SaveGrants and answer it (null on cancel).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dispatch/app_handle.hpp"
#include "dispatch/command.hpp"
#include "dispatch/shell.hpp"
#include "records/library_records.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar {

// Where a save dialog starts for a proposed path: the folder when the path
// has a parent, the name when it has a file name. Both "/" and "\" separate,
// as in grants.
struct DialogStart {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};
DialogStart dialog_start_for(std::string_view proposed_path);

// The answer of a picking command: the chosen path as text, or nothing.
using PickAnswer = command::Answer<std::optional<std::string>>;

void pick_open_path(PickAnswer answer, const SaveDialogOptions& options, OpenGrants& grants,
                    const CallingWindow& window, AppHandle& app);
void pick_save_path(PickAnswer answer, const SaveDialogOptions& options, SaveGrants& grants,
                    const CallingWindow& window, AppHandle& app);

}  // namespace pelmar
