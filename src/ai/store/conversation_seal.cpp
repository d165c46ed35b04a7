/*
 * Seals a text into a small JSON envelope and opens it again, with AES-256-GCM from OpenSSL.
 * Sealing gets the key from the cache, draws a new nonce, encrypts and appends the tag, then
 * writes data and nonce as Base64. Opening goes the other way: it takes the envelope apart,
 * decodes both members, asks for the key and checks the tag before any plaintext is returned. The
 * label is not stored in the envelope, so the caller must give the same one both times.
 */
#include "ai/store/conversation_seal.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "credentials/credential_store.hpp"
#include "helpers/base64.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Fixed, 20 bytes: ties a file to saved conversations of envelope version 1.
constexpr std::string_view kConversationLabelPrefix = "pelmar-conversation1";
static_assert(kConversationLabelPrefix.size() == 20);

// The nonce length written and the only one accepted on opening. Changing it or the tag length
// would make existing files unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

constexpr std::string_view kUnknownFormat = "A saved conversation has an unknown format.";
constexpr std::string_view kNotDecrypted =
    "A saved conversation could not be decrypted (wrong key, or the file was changed).";
constexpr std::string_view kNotEncrypted = "Could not encrypt the conversation.";

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

int int_size(std::size_t size) { return static_cast<int>(size); }

// A GCM context keyed for one seal (encrypt) or open, the label already taken in.
Cipher start_gcm(const ConversationKey& key, std::span<const std::uint8_t> nonce, std::string_view label,
                 bool encrypt) {
  Cipher context(EVP_CIPHER_CTX_new());
  const int mode = encrypt ? 1 : 0;
  int written = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the length decides how many nonce bytes are read. An update with a
  // null output feeds the label in as associated data, which is authenticated but not encrypted.
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int_size(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), mode) != 1 ||
      (!label.empty() &&
       EVP_CipherUpdate(context.get(), nullptr, &written, bytes_of(label), int_size(label.size())) != 1)) {
    return nullptr;
  }
  return context;
}

// The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag: "hello"
// gives 5 + 16 = 21 bytes. An empty plaintext gives the tag alone.
std::optional<std::string> seal(const ConversationKey& key, std::span<const std::uint8_t> nonce, std::string_view label,
                                std::string_view plaintext) {
  Cipher context = start_gcm(key, nonce, label, true);
  if (!context) return std::nullopt;
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty() &&
      EVP_CipherUpdate(context.get(), cursor, &written, bytes_of(plaintext), int_size(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // The tag exists only after the final call. GCM has no padding, so that call adds no bytes and
  // the tag goes directly behind the ciphertext.
  if (EVP_CipherFinal_ex(context.get(), cursor + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int_size(kTagBytes), cursor + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Takes the layout `seal` produces and gives nothing when the input is shorter than a tag or any
// step fails. 21 bytes are split into 5 of ciphertext and 16 of tag.
std::optional<std::string> open(const ConversationKey& key, std::span<const std::uint8_t> nonce, std::string_view label,
                                std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t body = sealed.size() - kTagBytes;
  Cipher context = start_gcm(key, nonce, label, false);
  if (!context) return std::nullopt;
  std::string out(body, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  // What is decrypted here is not yet authenticated; it must not leave this function before the
  // final call has succeeded.
  if (body > 0 && EVP_CipherUpdate(context.get(), cursor, &written, sealed.data(), int_size(body)) != 1) {
    return std::nullopt;
  }
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  int tail = 0;
  // The expected tag has to be set before the final call, which compares it and fails if the key,
  // nonce, label or ciphertext differs.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int_size(kTagBytes), tag.data()) != 1 ||
      EVP_CipherFinal_ex(context.get(), cursor + body, &tail) != 1) {
    return std::nullopt;
  }
  return out;
}

// Both views borrow from the file's content or from the parsed JSON, which must outlive them.
struct EnvelopeParts {
  std::string_view data;
  std::string_view nonce;
};

// The exact compact form this file writes, taken apart without a JSON parse
// (listing opens every file of a connection); anything else, escapes
// included, goes through the JSON reader.
std::optional<EnvelopeParts> written_form(std::string_view content) {
  // For {"data":"QUJD","nonce":"Tk9O","v":1} the first quote after the head ends the data QUJD,
  // the middle must follow at once, and what lies between it and the tail is the nonce Tk9O.
  // Lengths and Base64 are left to the caller.
  constexpr std::string_view kHead = R"({"data":")";
  constexpr std::string_view kMiddle = R"(","nonce":")";
  constexpr std::string_view kTail = R"(","v":1})";
  if (!content.starts_with(kHead) || !content.ends_with(kTail)) return std::nullopt;
  // Stopping at a backslash as well sends an escaped value to the JSON reader, because the middle
  // cannot match there.
  const std::size_t data_end = content.find_first_of("\"\\", kHead.size());
  if (data_end == std::string_view::npos || content.substr(data_end, kMiddle.size()) != kMiddle) return std::nullopt;
  const std::size_t nonce_start = data_end + kMiddle.size();
  // The middle's last quote can also be the tail's first one, as in {"data":"","nonce":","v":1}.
  // The start then lies one past the end, and the subtraction below would wrap around.
  if (nonce_start > content.size() - kTail.size()) return std::nullopt;
  const std::string_view nonce = content.substr(nonce_start, content.size() - kTail.size() - nonce_start);
  if (nonce.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return EnvelopeParts{content.substr(kHead.size(), data_end - kHead.size()), nonce};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<ConversationKey> ConversationKeyCache::key() {
  // Held over the read and the creation, so a second first caller waits and then finds the key
  // cached.
  const std::lock_guard lock(mutex_);
  if (key_) return *key_;
  auto stored = store_.read_secret(kAssistantSecretKey);
  if (!stored) {
    return fail(AppError::internal("Could not read the assistant's encryption key. " + stored.error().message));
  }
  ConversationKey key{};
  // Only a read that succeeded and found no entry leads to a new key. A failed read has returned
  // already, since creating one then could replace the key that existing files need.
  if (!stored->has_value()) {
    if (auto filled = fill_secure_random(key); !filled) return fail(std::move(filled).error());
    const std::string text = encode_base64(as_text(key));
    // Stored before it is used: a key that could not be saved is never handed out, so nothing is
    // sealed that a later run could not open.
    if (auto saved = store_.save_secret(kAssistantSecretKey, text); !saved) {
      return fail(AppError::internal("Could not store the assistant's encryption key. " + saved.error().message));
    }
  } else {
    // White space around the stored text is tolerated, but the decoded key must have exactly 32
    // bytes.
    auto decoded = decode_base64(trim_unicode_white_space(**stored));
    if (!decoded || decoded->size() != key.size()) {
      return fail(
          AppError::internal(fmt::format("The assistant's encryption key in {} is malformed.", kCredentialStoreName)));
    }
    std::copy(decoded->begin(), decoded->end(), key.begin());
  }
  // Reached only after a valid read or a completed save.
  key_ = key;
  return key;
}

// For "c1" and "x" the label is "pelmar-conversation1c1/x". The prefix has a fixed length, so the
// connection id needs no separator before it. Any change to this form makes the files already
// sealed fail to open.
std::string conversation_label(std::string_view connection_id, std::string_view conversation_id) {
  return fmt::format("{}{}/{}", kConversationLabelPrefix, connection_id, conversation_id);
}

Result<std::string> encrypt_conversation(ConversationKeyCache& keys, std::string_view label,
                                         std::string_view plaintext) {
  auto key = keys.key();
  if (!key) return fail(std::move(key).error());
  // GCM loses its protection when a nonce is used twice under one key, so a failed random fill
  // ends the save.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto filled = fill_secure_random(nonce); !filled) return fail(std::move(filled).error());
  auto sealed = seal(*key, nonce, label, plaintext);
  if (!sealed) return fail(AppError::internal(std::string(kNotEncrypted)));
  // Members in key order, as every free-form object is written.
  std::string envelope = R"({"data":")";
  append_base64(envelope, *sealed);
  envelope += R"(","nonce":")";
  append_base64(envelope, as_text(nonce));
  envelope += R"(","v":1})";
  return envelope;
}

Result<std::string> decrypt_conversation(ConversationKeyCache& keys, std::string_view label, std::string_view content) {
  const auto damaged = [] { return fail(AppError::internal(std::string(kConversationDamaged))); };
  std::optional<EnvelopeParts> parts = written_form(content);
  // Declared outside the branch because `parts` may point into its strings until they are decoded.
  nlohmann::json envelope;
  if (!parts) {
    // With exceptions turned off, a text that is not JSON comes back as a discarded value.
    envelope = nlohmann::json::parse(content, nullptr, false);
    if (envelope.is_discarded()) return damaged();
    if (!envelope.is_object()) return fail(AppError::internal(std::string(kUnknownFormat)));
    // The version is checked before the other members, so an envelope of another version is
    // reported as unknown even if its members differ. 1.0 is refused too, being a floating-point
    // number.
    const auto version = envelope.find("v");
    if (version == envelope.end() || !version->is_number_integer() || *version != 1) {
      return fail(AppError::internal(std::string(kUnknownFormat)));
    }
    const auto nonce_member = envelope.find("nonce");
    const auto data_member = envelope.find("data");
    if (nonce_member == envelope.end() || !nonce_member->is_string() || data_member == envelope.end() ||
        !data_member->is_string()) {
      return damaged();
    }
    parts = EnvelopeParts{data_member->get_ref<const std::string&>(), nonce_member->get_ref<const std::string&>()};
  }
  auto nonce = decode_base64(parts->nonce);
  if (!nonce || nonce->size() != kNonceBytes) return damaged();
  auto data = decode_base64(parts->data);
  if (!data) return damaged();
  // Asked for only now, so a damaged file is reported as such even when the credential store is
  // locked.
  auto key = keys.key();
  if (!key) return fail(std::move(key).error());
  auto plaintext = open(*key, *nonce, label, *data);
  // Data shorter than a tag ends here as well, not as damaged.
  if (!plaintext) return fail(AppError::internal(std::string(kNotDecrypted)));
  return std::move(*plaintext);
}

}  // namespace pelmar
