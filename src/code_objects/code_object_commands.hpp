// The code-object commands of the front end: list_objects,
// object_definition, object_dependencies, object_script,
// apply_object_script and set_comment (table and column comments). Each reads the saved profile first, then the calling
// window's live SQL connection; the reads run in read-only transactions of
// their own, and apply_object_script passes the read-only guard, the
// production confirmation, the script check and the audit log before
// anything runs; set_comment does the same around the DDL editor's comment
// statement.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> code_object_commands();

struct SchemaScripting;
// The table and view script builders, as the schema dump takes them.
SchemaScripting schema_scripting();

}  // namespace pelmar
