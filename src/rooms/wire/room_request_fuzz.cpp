// libFuzzer target: any bytes as the body of a room request. A body that
// reads must be written back, by the client's writer, to a body that reads
// as the same request. A difference aborts.
// Run: room_request_fuzz -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rooms/wire/room_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = pelmar::read_room_request(body);
  if (!request) return 0;
  const auto again = pelmar::read_room_request(pelmar::serialize_room_request(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
