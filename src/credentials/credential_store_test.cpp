/*
 * Tests the rules that CredentialStore adds on top of its backend: the length limit, missing
 * secrets and the wording of failures. MemoryCredentialStore serves as the backend, with failures
 * injected through fail_with(). Its secret() and secrets() look at the stored entries directly,
 * without passing through the operations under test.
 */
#include "credentials/credential_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "credentials/memory_store.hpp"

namespace pelmar {
namespace {

using Operation = MemoryCredentialStore::Operation;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t index = 0; index < times; ++index) out += piece;
  return out;
}

// Spells out the limit and the store name instead of using the constants, so a change to either
// shows up here.
std::string too_long_message(std::size_t count) {
  return "This secret is " + std::to_string(count) +
         " characters long — too long for the Secret Service keyring (max 1280 characters). Use a shorter "
         "password or passphrase (for an SSH key, choose the key file instead of pasting it).";
}

TEST(Utf16Length, CountsCodeUnits) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"\xcf\x80", 1}, {"\xe2\x82\xac", 1}, {"\xf0\x9f\x94\x91", 2}, {"a\xf0\x9f\x94\x91z", 4},
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(utf16_length(text), units) << text;
}

TEST(CredentialStore, LengthLimitIsCountedInUtf16Units) {
  const std::string key_emoji = "\xf0\x9f\x94\x91";
  // refused_count is the length the message must report, or nullopt when the secret is accepted.
  // The four-byte character counts 2, so 640 of them make exactly 1280 units and pass although
  // they take 2560 bytes; 641 make 1282.
  const struct {
    std::string secret;
    std::optional<std::size_t> refused_count;
  } cases[] = {
      {repeat("a", 1280), std::nullopt}, {repeat("a", 1281), 1281}, {repeat(key_emoji, 640), std::nullopt},
      {repeat(key_emoji, 641), 1282},    {"", std::nullopt},
  };
  for (const auto& test : cases) {
    MemoryCredentialStore store;
    // The limit is checked before the store is opened.
    store.fail_with(Operation::open, "unreachable");
    // With opening set to fail, a queryError proves that the length was checked first; had the
    // store been reached, the kind would be internal. For secrets of accepted length this first
    // result is ignored, and the save is repeated below once the failure is cleared.
    auto saved = store.save_secret("c1", test.secret);
    if (test.refused_count) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, ErrorKind::queryError);
      EXPECT_EQ(saved.error().message, too_long_message(*test.refused_count));
      EXPECT_FALSE(store.secret("c1"));
    } else {
      store.clear_failures();
      ASSERT_TRUE(store.save_secret("c1", test.secret)) << test.secret.size();
      EXPECT_EQ(store.secret("c1"), test.secret);
    }
  }
}

TEST(CredentialStore, MissingSecretsAreNoError) {
  MemoryCredentialStore store;
  auto never_saved = store.read_secret("nothing");
  ASSERT_TRUE(never_saved);
  EXPECT_FALSE(*never_saved);
  EXPECT_TRUE(store.delete_secret("nothing"));

  ASSERT_TRUE(store.save_secret("c1", "pw"));
  ASSERT_TRUE(store.save_secret(ssh_secret_key("c1"), "passphrase"));
  EXPECT_EQ(*store.read_secret("c1"), "pw");
  // Deleting the database password must leave the SSH secret, which lives under its own key.
  ASSERT_TRUE(store.delete_secret("c1"));
  EXPECT_FALSE(*store.read_secret("c1"));
  EXPECT_EQ(*store.read_secret("c1.ssh"), "passphrase");
}

TEST(CredentialStore, FailuresNameTheStoreAndTheOperation) {
  // An empty message means the operation succeeds, so the rows also show that a read failure
  // leaves saving and deleting alone.
  const struct {
    Operation failing;
    std::string read_message;
    std::string save_message;
    std::string delete_message;
  } cases[] = {
      {Operation::open, "Could not open the Secret Service keyring: no bus",
       "Could not open the Secret Service keyring: no bus", "Could not open the Secret Service keyring: no bus"},
      {Operation::read, "Could not read the secret from the Secret Service keyring: no bus", "", ""},
      {Operation::save, "", "Could not save the secret in the Secret Service keyring: no bus", ""},
      {Operation::erase, "", "", "Could not delete the secret from the Secret Service keyring: no bus"},
  };
  for (const auto& test : cases) {
    MemoryCredentialStore store;
    store.fail_with(test.failing, "no bus");
    // Generic because reading returns a different result type from saving and deleting.
    const auto message = [](const auto& result) {
      if (result) return std::string();
      EXPECT_EQ(result.error().kind, ErrorKind::internal);
      return result.error().message;
    };
    EXPECT_EQ(message(store.read_secret("k")), test.read_message);
    EXPECT_EQ(message(store.save_secret("k", "s")), test.save_message);
    EXPECT_EQ(message(store.delete_secret("k")), test.delete_message);
  }
}

TEST(CredentialStore, FailuresCanConcernOneKey) {
  MemoryCredentialStore store;
  // The failure is tied to one key, so saving under "c1" still works and is the single entry left.
  store.fail_with(Operation::save, "full", "c1.ssh");
  EXPECT_TRUE(store.save_secret("c1", "pw"));
  EXPECT_FALSE(store.save_secret("c1.ssh", "pw"));
  EXPECT_EQ(store.secrets().size(), 1U);
  EXPECT_EQ(kAssistantSecretKey, "assistant.key");
}

}  // namespace
}  // namespace pelmar
