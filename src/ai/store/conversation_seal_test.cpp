/*
 * Tests the key's life in the credential store and the envelope around a sealed text, using an
 * in-memory store that can be told to fail. A new cache on the same store plays the part of a
 * later process. Bad envelopes are built from one properly sealed text, so each case differs in
 * one respect and its message shows which check stopped it.
 */
#include "ai/store/conversation_seal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>
#include "credentials/memory_store.hpp"
#include "helpers/base64.hpp"

namespace pelmar {
namespace {

// Spelled out here, so a change of wording in the sealing code fails these tests.
constexpr std::string_view kMalformed = "The assistant's encryption key in the Secret Service keyring is malformed.";
constexpr std::string_view kDamaged = "A saved conversation is damaged.";
constexpr std::string_view kUnknown = "A saved conversation has an unknown format.";
constexpr std::string_view kNotDecrypted =
    "A saved conversation could not be decrypted (wrong key, or the file was changed).";

const std::string kLabel = conversation_label("c1", "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f");

// Gives a stored key of any length; for 32 bytes it is a valid key.
std::string base64_of_length(std::size_t bytes) { return encode_base64(std::string(bytes, '\x5a')); }

TEST(ConversationKey, FirstUseStoresOneBase64KeyThatLaterProcessesRead) {
  MemoryCredentialStore store;
  ConversationKeyCache cache(store);
  auto sealed = encrypt_conversation(cache, kLabel, "hello");
  ASSERT_TRUE(sealed) << sealed.error().message;
  const auto stored = store.secret("assistant.key");
  ASSERT_TRUE(stored);
  // 32 bytes fill 11 groups of 4 Base64 characters, the last one padded.
  EXPECT_EQ(stored->size(), 44u);
  ASSERT_TRUE(decode_base64(*stored));
  EXPECT_EQ(decode_base64(*stored)->size(), 32u);

  // Its cache is empty, so it can open the text only by reading the stored key.
  ConversationKeyCache next_run(store);
  auto opened = decrypt_conversation(next_run, kLabel, *sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "hello");
  EXPECT_EQ(store.secret("assistant.key"), stored) << "reading never replaces the key";
}

TEST(ConversationKey, StoredKeyIsTrimmedButMalformedOnesAreNeverUsedOrReplaced) {
  struct Case {
    std::string stored;
    bool accepted;
  };
  // White space around a whole key is accepted; 31 or 33 bytes, other text, and 43 of the 44
  // characters are not.
  const Case cases[] = {
      {base64_of_length(32) + "\n", true}, {"  " + base64_of_length(32) + " ", true},
      {base64_of_length(31), false},       {base64_of_length(33), false},
      {"not base64 at all!", false},       {base64_of_length(32).substr(0, 43), false},  // padding missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    MemoryCredentialStore store;
    store.put("assistant.key", c.stored);
    ConversationKeyCache cache(store);
    auto sealed = encrypt_conversation(cache, kLabel, "x");
    EXPECT_EQ(sealed.has_value(), c.accepted);
    // The envelope below decodes to a nonce of the right length, so opening gets past its checks
    // and reaches the key.
    if (!c.accepted) {
      EXPECT_EQ(sealed.error().kind, ErrorKind::internal);
      EXPECT_EQ(sealed.error().message, kMalformed);
      // Opening a well-formed envelope asks for the key too, and fails the same way.
      auto opened = decrypt_conversation(cache, kLabel,
                                         R"({"data":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","v":1})");
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, kMalformed);
    }
    // Holds for accepted keys too: the untrimmed text stays in the store as it was.
    EXPECT_EQ(store.secret("assistant.key"), c.stored);
  }
}

// One cache goes through a failed read, then a failed save, then success. It must try the store
// anew each time, and the failed save must leave neither a stored nor a cached key behind.
TEST(ConversationKey, CredentialStoreFailuresLeaveTheCacheEmpty) {
  MemoryCredentialStore store;
  store.fail_with(MemoryCredentialStore::Operation::read, "locked");
  ConversationKeyCache cache(store);
  auto refused = cache.key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not read the assistant's encryption key. Could not read the secret from the Secret Service "
            "keyring: locked");
  store.clear_failures();
  // Reading works now and finds nothing, so a key is generated and its save is what fails.
  store.fail_with(MemoryCredentialStore::Operation::save, "no keyring");
  refused = cache.key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not store the assistant's encryption key. Could not save the secret in the Secret Service "
            "keyring: no keyring");
  EXPECT_FALSE(store.secret("assistant.key"));
  store.clear_failures();
  EXPECT_TRUE(cache.key()) << "the next call asks the store again";
  EXPECT_TRUE(store.secret("assistant.key"));
}

TEST(ConversationSeal, EnvelopeIsCompactAndFreshPerSeal) {
  MemoryCredentialStore store;
  ConversationKeyCache cache(store);
  auto first = encrypt_conversation(cache, kLabel, "same text");
  auto second = encrypt_conversation(cache, kLabel, "same text");
  ASSERT_TRUE(first && second);
  // Same key, label and text: the new nonce alone makes the envelopes differ.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(R"({"data":")"));
  EXPECT_NE(first->find(R"(","nonce":")"), std::string::npos);
  EXPECT_TRUE(first->ends_with(R"(","v":1})"));
  // The 9 skipped characters are the member's name, the colon and the opening quote. The 17th
  // character from there must be the closing quote.
  const std::size_t nonce_at = first->find(R"("nonce":")") + 9;
  EXPECT_EQ(first->substr(nonce_at, 17).back(), '"') << "12 bytes are 16 Base64 characters";
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, *first), "same text");
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, *second), "same text");
  // An empty text still has a tag, so its data member is not empty.
  auto empty = encrypt_conversation(cache, kLabel, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, *empty), "");
}

TEST(ConversationSeal, DamagedEnvelopesAreRefusedWithTheirMessage) {
  MemoryCredentialStore store;
  ConversationKeyCache cache(store);
  const std::string sealed = *encrypt_conversation(cache, kLabel, "the plaintext");
  const nlohmann::json envelope = nlohmann::json::parse(sealed);
  const std::string data = envelope["data"];
  const std::string nonce = envelope["nonce"];
  std::string changed_data = data;
  // Swapping one Base64 letter for another keeps the data decodable and changes a sealed byte, so
  // the tag check has to catch it.
  changed_data[3] = changed_data[3] == 'A' ? 'B' : 'A';
  // Takes version, nonce and data, but writes them in the order of a real envelope. The version
  // goes in unquoted, so a string version brings its own quotes.
  const auto with = [&](std::string_view v, std::string_view n, std::string_view d) {
    return "{\"data\":\"" + std::string(d) + "\",\"nonce\":\"" + std::string(n) + "\",\"v\":" + std::string(v) + "}";
  };
  struct Case {
    std::string name;
    std::string content;
    std::string label;
    std::string_view message;
  };
  // Version faults give the unknown format and unusable members a damaged file. A failed
  // decryption covers a changed byte, another label, and "AAAA", whose 3 bytes cannot hold a tag.
  const Case cases[] = {
      {"v 2", with("2", nonce, data), kLabel, kUnknown},
      {"v 1.0", with("1.0", nonce, data), kLabel, kUnknown},
      {"v -1", with("-1", nonce, data), kLabel, kUnknown},
      {"v a string", with("\"1\"", nonce, data), kLabel, kUnknown},
      {"v missing", R"({"data":")" + data + R"(","nonce":")" + nonce + "\"}", kLabel, kUnknown},
      {"empty object", "{}", kLabel, kUnknown},
      {"an array", "[1]", kLabel, kUnknown},
      {"not JSON", "sealed?", kLabel, kDamaged},
      {"cut short", sealed.substr(0, sealed.size() / 2), kLabel, kDamaged},
      {"16-byte nonce", with("1", encode_base64(std::string(16, 'n')), data), kLabel, kDamaged},
      {"nonce not Base64", with("1", "not-base64-text!", data), kLabel, kDamaged},
      {"data missing", R"({"nonce":")" + nonce + R"(","v":1})", kLabel, kDamaged},
      {"data a number", R"({"data":5,"nonce":")" + nonce + R"(","v":1})", kLabel, kDamaged},
      {"one changed byte", with("1", nonce, changed_data), kLabel, kNotDecrypted},
      {"another conversation's label", sealed, conversation_label("c1", "1b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f"),
       kNotDecrypted},
      {"another connection's label", sealed, conversation_label("c2", "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f"),
       kNotDecrypted},
      {"shorter than a tag", with("1", nonce, "AAAA"), kLabel, kNotDecrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = decrypt_conversation(cache, c.label, c.content);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::internal);
    EXPECT_EQ(opened.error().message, c.message);
  }
  // Neither the order nor the extra member matches the written form, so this goes through the JSON
  // reader.
  const std::string reordered = R"({"v":1,"extra":true,"nonce":")" + nonce + R"(","data":")" + data + "\"}";
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, reordered), "the plaintext") << "any order, other members ignored";
  // Six characters of escape and the terminating null fit in 8.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(data[0]));
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, with("1", nonce, escaped + data.substr(1))), "the plaintext")
      << "an escape reads as its character";
  // The escape reads as an exclamation mark, which is not in the Base64 alphabet, so decoding
  // fails before any decryption.
  EXPECT_EQ(decrypt_conversation(cache, kLabel, with("1", nonce, "\\u0021" + data.substr(1))).error().message,
            kDamaged);
}

TEST(ConversationSeal, EnvelopeIsCheckedBeforeTheKeyIsAskedFor) {
  MemoryCredentialStore store;
  // Any request for the key would give the "locked" error, so the envelope messages below prove
  // that none was made.
  store.fail_with(MemoryCredentialStore::Operation::read, "locked");
  ConversationKeyCache cache(store);
  EXPECT_EQ(decrypt_conversation(cache, kLabel, "{}").error().message, kUnknown);
  EXPECT_EQ(decrypt_conversation(cache, kLabel, "x").error().message, kDamaged);
}

}  // namespace
}  // namespace pelmar
