// The import wizard's file commands: import_open admits a file picked in the
// Open dialog and hands back a 30-minute token, import_preview reads a sample
// of that file (detecting its options on request, proposing the column types
// of a live connection's engine), and reveal_import_rejects shows a finished
// import's reject file in the file manager. Managed states: OpenGrants,
// ImportSources, ImportRejects and ConnectionRegistry.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> import_commands();

}  // namespace pelmar
