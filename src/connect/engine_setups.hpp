// The table of engine set-ups that opening a connection hands its connect
// parameters to. The connect path does not depend on the engines: each
// engine library offers its set-up (connect_postgres, connect_sqlite, ...)
// and the application composes the table once at start, as a managed state.
// An engine without a set-up answers a clear error instead of connecting.
//
// Thread safety: filled before it is shared; read-only afterwards, so every
// const member may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connect/connect_params.hpp"
#include "drivers/mod/driver.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

// Opens the engine's pool (or client) with the start-up settings. Its errors
// are the client's own: EngineSetups::set_up words them.
using EngineSetup = std::function<Result<LiveConnection>(const ConnectParams&)>;

struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
};
// Turns the profile's server text and port into the address that the tunnel,
// the probe and the engine use (SQL Server instance names); told whether a
// tunnel follows. Runs before the tunnel.
using AddressResolver = std::function<Result<ServerAddress>(const ServerAddress& given, bool tunnelled)>;

// Wraps an engine's plain set-up into an EngineSetup.
EngineSetup sql_engine_setup(std::function<Result<std::unique_ptr<SqlDriver>>(const ConnectParams&)> setup);
EngineSetup kv_engine_setup(std::function<Result<std::unique_ptr<KvDriver>>(const ConnectParams&)> setup);

class EngineSetups {
 public:
  EngineSetups& set(Engine engine, EngineSetup setup);
  EngineSetups& set_address_resolver(Engine engine, AddressResolver resolver);

  bool has(Engine engine) const;
  // The engine's set-up after the TLS files are checked, its failures passed
  // through connect_error_hint; or "Connecting to {engine} isn't available in
  // this build." (kind connectionFailed) when it has none.
  Result<LiveConnection> set_up(const ConnectParams& params) const;
  // The engine's resolver, or the given address unchanged.
  Result<ServerAddress> resolve_address(Engine engine, ServerAddress given, bool tunnelled) const;

 private:
  static constexpr std::size_t kEngines = 5;
  std::array<EngineSetup, kEngines> setups_;         // by Engine
  std::array<AddressResolver, kEngines> resolvers_;  // by Engine
};

}  // namespace pelmar
