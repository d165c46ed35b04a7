// The migration commands of the Schema diff view: diff_schema compares two
// sides (live connections or a baseline's content) and keeps the plan in
// DiffResults; diff_script renders and checks the scripts of a selection
// and issues the apply tokens. They need the managed states
// ConnectionRegistry, DiffResults and TypemapStore.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "migrate/diff_store.hpp"
#include "migrate/final_check.hpp"

namespace pelmar {

// The baseline step: a baseline's code-object definitions become manual
// notes (their text comes from a file), and the plan is finished again.
SchemaDiffReply baseline_object_notes(SchemaDiffReply plan, SqlEngine engine);

// Both scripts of a selection, their checks and the tokens they earn.
DiffScriptReply script_reply(DiffResults& results, const std::string& owner, const KeptDiff& diff,
                             const std::optional<std::vector<std::string>>& selected);

std::vector<CommandSpec> migrate_commands();

}  // namespace pelmar
