// The application shell's commands of this folder: picking paths in the
// native open and save dialogs (which grant them), writing a file chosen in
// the Save dialog, remembering a file in the persisted file-access scope,
// the document of a document window, the query options, and the notices
// the main windows show.
//
// Managed states they need: OpenGrants, SaveGrants (grants.hpp), DocWindows
// (doc_windows.hpp), QueryOptionsState (query_options_state.hpp) and
// WindowNotices (dispatch/window_notices.hpp).
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> shell_commands();

}  // namespace pelmar
