// Fuzz target: any bytes through the secret masking. Never a crash, the
// masking the same with and without its one-pass check, and an access key
// id standing as a word of its own never survives masking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/secrets/secret_masking.hpp"

namespace {

constexpr std::string_view kPlantedKey = "AKIAZ7Q2X4M6N8P0R2T4";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)pelmar::mask_sql_secrets(input);
  (void)pelmar::is_secret_setting(input.substr(0, size / 2), input.substr(size / 2));
  const std::string planted = std::string(input.substr(0, size / 2)) + " " + std::string(kPlantedKey) + " " +
                              std::string(input.substr(size / 2));
  // Skipping the passes must never change what they answer.
  for (const std::string_view text : {input, std::string_view(planted)}) {
    if (pelmar::mask_secrets(text) != pelmar::mask_secrets_in_every_pass(text)) std::abort();
  }
  // A key the input itself holds may be glued to other text; only the planted one must go.
  if (input.find(kPlantedKey) == std::string_view::npos &&
      pelmar::mask_secrets(planted).find(kPlantedKey) != std::string::npos) {
    std::abort();
  }
  return 0;
}
