/*
 * Keeps one connect function and one optional address resolver per engine, in arrays indexed by
 * the enum value. The two wrappers turn a set-up that yields a driver into one that yields a
 * LiveConnection, so SQL and key-value engines share a table. set_up looks for an empty slot, then
 * reads the TLS files, and only then calls the engine.
 */
#include "connect/engine_setups.hpp"

#include <fmt/format.h>

#include "connect/connect_params.hpp"

namespace pelmar {
namespace {

// The value is used as an array index without a range check, so Engine's values must stay within 0
// to kEngines - 1.
std::size_t index_of(Engine engine) { return static_cast<std::size_t>(engine); }

}  // namespace

EngineSetup sql_engine_setup(std::function<Result<std::unique_ptr<SqlDriver>>(const ConnectParams&)> setup) {
  return [setup = std::move(setup)](const ConnectParams& params) -> Result<LiveConnection> {
    auto driver = setup(params);
    if (!driver) return fail(std::move(driver).error());
    return LiveConnection(std::move(*driver));
  };
}

EngineSetup kv_engine_setup(std::function<Result<std::unique_ptr<KvDriver>>(const ConnectParams&)> setup) {
  return [setup = std::move(setup)](const ConnectParams& params) -> Result<LiveConnection> {
    auto driver = setup(params);
    if (!driver) return fail(std::move(driver).error());
    return LiveConnection(std::move(*driver));
  };
}

// A second call for the same engine replaces the first, and an empty function empties the slot
// again.
EngineSetups& EngineSetups::set(Engine engine, EngineSetup setup) {
  setups_[index_of(engine)] = std::move(setup);
  return *this;
}

EngineSetups& EngineSetups::set_address_resolver(Engine engine, AddressResolver resolver) {
  resolvers_[index_of(engine)] = std::move(resolver);
  return *this;
}

bool EngineSetups::has(Engine engine) const { return static_cast<bool>(setups_[index_of(engine)]); }

Result<LiveConnection> EngineSetups::set_up(const ConnectParams& params) const {
  const EngineSetup& setup = setups_[index_of(params.engine)];
  if (!setup) {
    return fail(AppError::connection_failed(
        fmt::format("Connecting to {} isn't available in this build.", engine_display_name(params.engine))));
  }
  // Only the outcome counts here; the contents are dropped. A bad TLS file ends the call before
  // the engine runs.
  if (auto tls = read_tls_files(params.tls); !tls) return fail(connect_error_hint(std::move(tls).error()));
  auto connection = setup(params);
  if (!connection) return fail(connect_error_hint(std::move(connection).error()));
  return connection;
}

Result<ServerAddress> EngineSetups::resolve_address(Engine engine, ServerAddress given, bool tunnelled) const {
  const AddressResolver& resolver = resolvers_[index_of(engine)];
  if (!resolver) return given;
  return resolver(given, tunnelled);
}

}  // namespace pelmar
