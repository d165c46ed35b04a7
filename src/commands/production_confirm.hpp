// The shared refusal of changes on production connections: a command that
// changes data or schema calls it before it changes anything, and the front
// end answers the refusal (detail "confirm-production") by asking the user
// and repeating the same call with confirmProduction set. The refusal of
// writes to paths not picked in the Save dialog is check_write_grant
// (shell_commands/grants.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

struct ConnectionConfig;
class ConnectionStore;

// Succeeds when the call carries the confirmation or the saved connection
// is not marked production; otherwise production_confirmation_error with the
// connection's name as saved. No state: a confirmation covers one call.
Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production);
// The same check with a refusal of the caller's own wording (killing a
// server session words it without the connection's name).
Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production, AppError refusal);

// The write guard of a schema change: "unknown connection" without a saved
// profile, the read-only refusal, then the production refusal naming the
// action (without a detail code: the caller's front end confirms first).
Result<void> guard_schema_write(const std::optional<ConnectionConfig>& saved, std::string_view action,
                                bool confirm_production);

// The guard of a change to a connection's objects: the saved profile
// ("unknown connection" without one), the read-only refusal, then
// production_confirmation_error. Gives the profile it checked.
Result<ConnectionConfig> confirmed_writable_profile(ConnectionStore& store, std::string_view id,
                                                    bool confirm_production);

}  // namespace pelmar
