/*
 * Finds the saved profile first and the window's live connection second, so an unknown id is
 * reported as such before the connection is looked for; the engine comes from the profile.
 */
#include "ops/ops_frame.hpp"

#include <utility>

namespace pelmar {

Result<OpsConnection> ops_connection(ConnectionStore& store, const ConnectionRegistry& registry,
                                     const CallingWindow& window, std::string_view id) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  return OpsConnection{profile->engine, std::move(*connection)};
}

}  // namespace pelmar
