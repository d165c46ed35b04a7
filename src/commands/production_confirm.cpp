/*
 * Gates a write to a saved connection: both guards check that the profile is known and writable
 * before they ask whether production was confirmed. The first failed check ends the guard with its
 * own error, so confirming never overrides a failed writable check.
 */
#include "commands/production_confirm.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/command_guards.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production) {
  return require_production_confirm(config, confirm_production, production_confirmation_error(config.name));
}

// The refusal comes back only for a production profile with confirm_production false; on any other
// connection the flag has no effect.
Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production, AppError refusal) {
  if (confirm_production || !config.is_production) return {};
  return fail(std::move(refusal));
}

// The action lands mid-sentence after "the", so pass a bare noun phrase: "table drop" reads "the
// table drop needs your explicit confirmation".
Result<void> guard_schema_write(const std::optional<ConnectionConfig>& saved, std::string_view action,
                                bool confirm_production) {
  auto profile = known_profile(saved);
  if (!profile) return fail(std::move(profile).error());
  if (auto writable = ensure_writable(**profile, std::nullopt); !writable) return writable;
  const AppError refusal = AppError::query(
      fmt::format("This is a PRODUCTION connection: the {} needs your explicit confirmation (type the connection's "
                  "name), and it wasn't given. Nothing was run.",
                  action));
  return require_production_confirm(**profile, confirm_production, refusal);
}

Result<ConnectionConfig> confirmed_writable_profile(ConnectionStore& store, std::string_view id,
                                                    bool confirm_production) {
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(std::move(writable).error());
  auto known = known_profile(*saved);
  if (!known) return fail(std::move(known).error());
  if (auto confirmed = require_production_confirm(**known, confirm_production); !confirmed) {
    return fail(std::move(confirmed).error());
  }
  // Copied into the result, so the caller's profile doesn't depend on the local saved.
  return **known;
}

}  // namespace pelmar
