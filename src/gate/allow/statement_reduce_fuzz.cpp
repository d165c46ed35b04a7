// Fuzz target: any bytes through the statement reduction (every engine),
// its lenient tokenizer and the plan reduction. Never a crash, and a
// reduction is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gate/allow/allow_lists.hpp"
#include "gate/allow/statement_reduction.hpp"
#include "records/connection_config.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const KnownNames known = {"users", "id"};
  for (Engine engine : {Engine::postgres, Engine::mysql, Engine::sqlite, Engine::mssql}) {
    if (auto reduced = reduce_statement_text(input, engine, known); reduced && !is_valid_utf8(*reduced)) std::abort();
    (void)tokenize_statement_lenient(input, engine);
  }
  (void)reduce_plan_text(input, Engine::postgres, known);
  (void)setting_line(input, input);
  return 0;
}
