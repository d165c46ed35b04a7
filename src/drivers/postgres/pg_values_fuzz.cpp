// Fuzz target of the binary value decoders: any bytes, under every OID the
// decoders know, must give a value or nothing, never a crash or a read past
// the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drivers/postgres/pg_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr Oid kOids[] = {16,   17,   18,   20,   21,   23,   25,   26,   114,  600,  650,
                                  700,  701,  774,  790,  869,  1007, 1082, 1083, 1114, 1184, 1186,
                                  1266, 1560, 1700, 2249, 2950, 3614, 3802, 3904, 3906, 3908, 3926};
  const Oid oid = kOids[data[0] % std::size(kOids)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  pelmar::pg_decode_value(oid, bytes);
  pelmar::pg_decode_hstore(bytes);
  static const pelmar::PgTypeCatalog kTypes;
  const pelmar::PgColumn column{"c", kTypes.type_of(oid), pelmar::PgFormat::binary};
  pelmar::pg_row_value(column, bytes);
  return 0;
}
