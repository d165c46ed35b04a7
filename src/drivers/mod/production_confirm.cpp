/*
 * Fails only when the connection is marked production and confirm_production is false; the error
 * takes the connection's name.
 */
#include "drivers/mod/production_confirm.hpp"

#include "records/connection_config.hpp"

namespace pelmar {

Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production) {
  if (confirm_production || !config.is_production) return {};
  return fail(production_confirmation_error(config.name));
}

}  // namespace pelmar
