// libFuzzer target: the read-only guard and the filter check must accept
// any text and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gate/readonly/filter_condition.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "records/connection_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Engine engine : {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql, Engine::redis}) {
    (void)check_read_only_sql(text, engine);
    (void)check_filter_condition(text, engine);
  }
  const TextFacts facts = text_facts_of(text);
  (void)batch_starts_transaction(facts);
  (void)starts_read_write_transaction(facts);
  return 0;
}
