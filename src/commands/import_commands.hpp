// The import wizard's file commands: import_open admits a file picked in the
// Open dialog and hands back a 30-minute token, import_preview reads a sample
// of that file (detecting its options on request, proposing the column types
// of a live connection's engine), and reveal_import_rejects shows a finished
// import's reject file in the file manager. import_start loads an opened
// file into a table as an audited job; import_table quick-imports a CSV, JSON
// or SQL file picked in the Open dialog into a table. Managed states:
// OpenGrants, ImportSources, ImportRejects, ConnectionRegistry,
// ConnectionStore and JobRegistry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> import_commands();

// The path's last component when it is an ordinary name; empty otherwise.
std::string import_file_name(std::string_view path);

}  // namespace pelmar
