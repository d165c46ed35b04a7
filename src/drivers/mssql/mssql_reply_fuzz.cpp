// Fuzz target of what SQL Server and its Browser send that the engine reads
// itself: any bytes as a Browser reply and as a sql_variant value must give
// a port, a refusal or a value, never a crash or a read past the data.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "drivers/mssql/mssql_address.hpp"
#include "drivers/mssql/mssql_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)pelmar::parse_browser_reply(bytes, "host", "SQLEXPRESS");
  (void)pelmar::mssql_value_json(pelmar::variant_from_tds(bytes), pelmar::TdsType::ssvariant);
  return 0;
}
