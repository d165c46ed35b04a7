// libFuzzer target: any bytes through the reader of one month-file line, of
// the chain head and of a word of ".flush". Run: audit_line_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audit/audit_chain.hpp"
#include "audit/audit_flush.hpp"
#include "audit/audit_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = pelmar::audit::parse_audit_line(text)) (void)pelmar::audit::audit_record_hash(*record);
  (void)pelmar::audit::deserialize_audit_head(text);
  (void)pelmar::audit::decode_flush_word(std::span<const char>(text.data(), text.size()));
  return 0;
}
