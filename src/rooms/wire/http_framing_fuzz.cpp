// libFuzzer target: any bytes of a room connection through the head reader
// and the rules of a head. The first byte sets the size of the pieces the
// rest arrives in; the heads and the failure read must be those of the same
// bytes taken at once, whatever the pieces. A difference aborts.
// Run: http_framing_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rooms/wire/http_framing.hpp"

namespace {

using Head = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

struct Reading {
  std::vector<Head> heads;
  std::optional<pelmar::WireError> failure;
  bool operator==(const Reading&) const = default;
};

void apply_head_rules(const pelmar::HttpHead& head) {
  (void)pelmar::find_header(head, "content-length");
  (void)pelmar::body_length(head, 1048576);
  (void)pelmar::status_code(head.first_line);
  (void)pelmar::split_request_line(head.first_line);
}

Reading read_in_pieces(std::string_view bytes, std::size_t piece) {
  Reading reading;
  pelmar::HeadReader reader;
  while (!bytes.empty()) {
    std::string_view input = bytes.substr(0, piece);
    bytes.remove_prefix(input.size());
    while (true) {
      const auto step = reader.take(input);
      if (!step) {
        reading.failure = step.error();
        return reading;
      }
      if (*step == pelmar::HeadReader::Step::more) break;
      pelmar::HttpHead head = reader.take_head();
      apply_head_rules(head);
      reading.heads.emplace_back(std::move(head.first_line), std::move(head.headers));
    }
  }
  reading.failure = reader.end_of_input();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Reading whole = read_in_pieces(bytes, bytes.size() + 1);
  const Reading pieces = read_in_pieces(bytes, piece);
  if (!(whole == pieces)) std::abort();
  return 0;
}
