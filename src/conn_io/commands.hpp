// The saved-connection commands: list, save, delete, duplicate, export, and
// the two steps of an import (preview, apply).
//
// Managed states they need: ConnectionStore (connection_store.hpp),
// PendingConnectionImports (pending_imports.hpp), CredentialStore
// (credentials/credential_store.hpp, registered under that base type),
// OpenGrants and SaveGrants (shell_commands/grants.hpp), ConnectionRegistry
// and TabSessions.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> connection_commands();

}  // namespace pelmar
