// libFuzzer target: the scanner, splitter and classifier must accept any
// bytes, keep their invariants and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/connection_config.hpp"
#include "sql_text/script_split.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace {

// Aborts instead of using assert, which vanishes when NDEBUG is defined; libFuzzer reports the
// abort as a crash and keeps the input.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  // The input has no terminating zero, so its length comes from size alone.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Engine engine : {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql}) {
    for (const LexMode& mode : lex_modes(engine)) {
      const ScannedSql scanned = scan_sql(text, mode);
      check(is_valid_utf8(scanned.normalized));
      CodeMask mask(text.size(), 0);
      // The mask-only pass and the full scan must agree on whether a conditional comment was met.
      check(mark_code(text, mode, mask) == scanned.has_conditional_comment);
      std::size_t code_bytes = 0;
      for (std::size_t index = 0; index < text.size(); ++index) {
        check(mask[index] <= 1);
        if (mask[index] == 1) code_bytes += static_cast<unsigned char>(text[index]) < 0x80 ? 1 : 2;
      }
      // A marked byte counts 1 when ASCII and 2 otherwise, so the normalized text must be at least
      // that long: "a" needs 1 byte, two marked high bytes need 4.
      check(code_bytes <= scanned.normalized.size());
      for (std::string_view statement : split_statements(scanned.normalized)) {
        check(!statement.empty());
        check(statement_class(statement, mode.dialect) <= StatementClass::ddl);
      }
    }
    check(classify_sql(text, engine) <= StatementClass::ddl);
    for (const std::string& statement : split_sql_statements(text, engine)) {
      check(!statement.empty() && statement.size() <= text.size());
    }
    // -1 is the lowest count allowed; real counts start at 0.
    check(count_statements(text, engine) >= -1);
    check(statement_class_or_tx(text, engine) <= StatementClass::tx);
  }
  return 0;
}
