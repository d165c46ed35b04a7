// libFuzzer target: shapes come as a server's bytes, which may be anything:
// the readers never crash, and what one reads writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sql_text/geometry_text.hpp"
#include "text/text.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto wkt = wkt_of_wkb(bytes)) {
    const auto again = wkb_of_wkt(*wkt);
    check(again.has_value());
    check(wkt_of_wkb(*again) == wkt);
  }
  if (auto text = mariadb_geometry_text(bytes)) {
    const auto again = mariadb_geometry_bytes(*text);
    check(again.has_value());
    check(mariadb_geometry_text(*again) == text);
  }
  if (auto ewkt = ewkt_of_ewkb(bytes)) check(is_valid_utf8(*ewkt));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wkb = wkb_of_wkt(text)) check(wkt_of_wkb(*wkb).has_value());
  return 0;
}
