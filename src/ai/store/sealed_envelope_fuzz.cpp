// libFuzzer target: any bytes as a sealed file of a chat or a room. Under a
// key made for this process no such file opens (nothing can be forged
// without it), and the bytes sealed as a plaintext open to themselves under
// their own label only. A difference aborts. Run: sealed_envelope_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/store/conversation_seal.hpp"
#include "credentials/memory_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelmar::MemoryCredentialStore store;
  static pelmar::ConversationKeyCache keys(store);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string label = pelmar::conversation_label("c1", "chat");
  if (pelmar::decrypt_conversation(keys, label, bytes)) std::abort();
  const auto sealed = pelmar::encrypt_conversation(keys, label, bytes);
  if (!sealed) std::abort();
  const auto opened = pelmar::decrypt_conversation(keys, label, *sealed);
  if (!opened || *opened != bytes) std::abort();
  if (pelmar::decrypt_conversation(keys, pelmar::conversation_label("c1", "other"), *sealed)) std::abort();
  return 0;
}
