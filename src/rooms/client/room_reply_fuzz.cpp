// libFuzzer target: any bytes as what the room endpoint sends back to the
// client. The first byte sets the size of the pieces they arrive in; every
// reply read is answered, and the replies and the failure must be those of
// the same bytes taken at once. A difference aborts.
// Run: room_reply_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rooms/client/room_reply.hpp"

namespace {

constexpr std::uint64_t kBodyLimit = 4096;

struct Reading {
  std::vector<std::string> answers;  // each reply's status, body and answer
  bool failed = false;
  bool operator==(const Reading&) const = default;
};

std::string answered(const pelmar::EndpointReply& reply) {
  const auto answer = pelmar::endpoint_reply_answer(reply);
  std::string text = std::to_string(reply.status) + '\n' + reply.body + '\n';
  text += answer ? "ok " + answer->dump() : "error " + answer.error();
  return text;
}

Reading read_in_pieces(std::string_view bytes, std::size_t piece) {
  Reading reading;
  pelmar::EndpointReplyReader reader(kBodyLimit);
  std::string unread;
  while (!bytes.empty()) {
    const std::string_view next = bytes.substr(0, piece);
    bytes.remove_prefix(next.size());
    unread.append(next);
    while (true) {
      const auto step = reader.take(unread);
      if (step == pelmar::EndpointReplyReader::Step::failed) {
        reading.failed = true;
        return reading;
      }
      if (step == pelmar::EndpointReplyReader::Step::more) break;
      reading.answers.push_back(answered(reader.take_reply()));
    }
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(read_in_pieces(bytes, bytes.size() + 1) == read_in_pieces(bytes, piece))) std::abort();
  return 0;
}
