// libFuzzer target: any bytes through the URL parser and the connection-text
// reader. Run: connurl_url_fuzz -max_len=512
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connurl/connection_url.hpp"
#include "connurl/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = pelmar::url::parse_url(input)) {
    (void)pelmar::url::parse_query_pairs(url->query.value_or(""));
  }
  (void)pelmar::connurl::parse_connection_text(input);
  return 0;
}
