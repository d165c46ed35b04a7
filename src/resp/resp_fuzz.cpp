// libFuzzer target: any bytes fed to the RESP parser, whole and in two
// pieces, must give the same replies or an error; never a crash or a loop.
// Every rendering of a reply is valid UTF-8, whatever bytes it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resp/resp.hpp"
#include "text/text.hpp"

namespace {

struct Outcome {
  std::vector<std::string> replies;
  bool failed = false;
};

void drain(pelmar::RespParser& parser, Outcome& outcome) {
  while (!outcome.failed) {
    auto reply = parser.next();
    if (!reply) {
      outcome.failed = true;
      return;
    }
    if (!*reply) return;
    std::string shown = pelmar::describe_resp(**reply);
    if (!pelmar::is_valid_utf8(shown)) std::abort();
    outcome.replies.push_back(std::move(shown));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pelmar::RespLimits limits;
  limits.max_bulk_bytes = 1 << 20;
  limits.max_elements = 1 << 16;

  pelmar::RespParser whole_parser(limits);
  Outcome whole;
  whole_parser.feed(bytes);
  drain(whole_parser, whole);

  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  pelmar::RespParser split_parser(limits);
  Outcome split;
  split_parser.feed(bytes.substr(0, cut));
  drain(split_parser, split);
  split_parser.feed(bytes.substr(cut));
  drain(split_parser, split);

  if (whole.failed != split.failed || whole.replies != split.replies) std::abort();
  return 0;
}
