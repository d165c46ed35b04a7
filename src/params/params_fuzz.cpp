// libFuzzer target: locating and binding parameters and guessing values
// must accept any text and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "params/param_values.hpp"
#include "params/query_params.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  // The input isn't null-terminated and may hold zero bytes, so its length has to travel with it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Engine engine : {Engine::mysql, Engine::postgres, Engine::sqlite, Engine::mssql}) {
    auto placeholders = params_locatable(text, engine);
    // A text refused for one engine is still tried with the others.
    if (!placeholders) continue;
    std::vector<ParamInput> params;
    for (const Placeholder& placeholder : *placeholders) {
      // Aborting makes libFuzzer report an empty or out-of-range placeholder; checking first also
      // keeps substr below within the text.
      if (placeholder.start >= placeholder.end || placeholder.end > text.size()) std::abort();
      ParamInput param;
      param.name = placeholder.name;
      // With "auto" any text converts, so the value itself can't be a reason for refusal.
      param.type = "auto";
      param.value = std::string(text.substr(placeholder.start, placeholder.end - placeholder.start));
      params.push_back(std::move(param));
    }
    (void)bind_params(text, engine, params);
  }
  (void)guess_param_value(text);
  (void)parse_param_timestamp(text);
  return 0;
}
