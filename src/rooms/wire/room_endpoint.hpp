// The room endpoint: HTTP/1.1 on 127.0.0.1 at a port the system picks,
// serving POST /rooms/hello (the handshake that opens a session on a
// connection) and POST /rooms (a signed, numbered room request). One task per
// connection on a small event loop; room operations, which may wait minutes,
// run on a pool with a thread per agent slot, so no connection waits for
// another's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/expected.hpp"
#include "rooms/wire/room_dispatch.hpp"

namespace pelmar {

struct RoomEndpointLimits {
  std::chrono::milliseconds first_request{5000};
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds head{10000};
  std::chrono::milliseconds body{30000};
  std::chrono::milliseconds reply{30000};
  std::size_t pending_slots = 16;      // connections not yet authenticated
  std::size_t pending_per_source = 4;  // of them from one address, idle past the grace
  std::chrono::milliseconds pending_idle_grace{1000};
  std::size_t agent_slots = 32;
};

inline constexpr std::string_view kRoomsBusy = "Pelmar is busy with other agents \u2014 try again shortly.";
// The largest body of a POST /rooms request; the client checks it before sending.
inline constexpr std::uint64_t kRoomBodyLimit = 65536;
inline constexpr std::string_view kRoomRequestTooLarge = "The request is too large (at most 64 KB).";

class RoomEndpoint {
 public:
  // Binds 127.0.0.1:0; nothing is accepted before serve().
  static Expected<std::unique_ptr<RoomEndpoint>, std::string> open(std::string token, RoomHandlers handlers,
                                                                   AttemptGuard::Clock clock,
                                                                   RoomEndpointLimits limits = {});
  ~RoomEndpoint();
  RoomEndpoint(const RoomEndpoint&) = delete;
  RoomEndpoint& operator=(const RoomEndpoint&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  // Starts accepting; connections are served until the endpoint is dropped.
  void serve();

  struct Impl;

 private:
  explicit RoomEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
