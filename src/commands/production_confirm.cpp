#include "commands/production_confirm.hpp"

#include <utility>

#include "records/connection_config.hpp"

namespace pelmar {

Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production) {
  return require_production_confirm(config, confirm_production, production_confirmation_error(config.name));
}

Result<void> require_production_confirm(const ConnectionConfig& config, bool confirm_production, AppError refusal) {
  if (confirm_production || !config.is_production) return {};
  return fail(std::move(refusal));
}

}  // namespace pelmar
