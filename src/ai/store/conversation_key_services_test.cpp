// The conversation key in a real gnome-keyring on a D-Bus session bus
// (tests/services/run_with_services.sh provides both, unlocked).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ai/store/conversation_seal.hpp"
#include "credentials/secret_service_store.hpp"
#include "helpers/base64.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

// Shared by all tests here, so a failed open comes from the key and not from a different label.
const std::string kLabel = conversation_label("c1", "0b6f3c4e-8f1a-4d2b-9c3e-5a6b7c8d9e0f");

// Each test starts and ends without a stored key. The store handle is shared within a test, while
// each cache built on it stands for one run of the program.
class ConversationKeyServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_SECRET_SERVICE");
    // Deleting must also succeed when there is no entry, as on a first run.
    ASSERT_TRUE(store_.delete_secret("assistant.key"));
  }
  void TearDown() override { (void)store_.delete_secret("assistant.key"); }

  // Each process of the test run keeps its entries under a service of its own.
  static std::string service() { return "dev.pelmar.test.store." + std::to_string(getpid()); }

  // `service` is static, so it can be called here while the fixture is still being built.
  SecretServiceStore store_{service()};
};

// Both threads find an empty cache and an empty keyring. The cache's lock lets one of them create
// the key, and the other then takes it from the cache. Were two keys made, one of the texts would
// not open with the stored key.
TEST_F(ConversationKeyServicesTest, RacingFirstSavesStoreOneKeyThatTheNextRunReads) {
  ConversationKeyCache cache(store_);
  // Each thread writes its own element, so the cache is the only thing they both change.
  Result<std::string> sealed[2];
  std::thread first([&] { sealed[0] = encrypt_conversation(cache, kLabel, "first"); });
  std::thread second([&] { sealed[1] = encrypt_conversation(cache, kLabel, "second"); });
  first.join();
  second.join();
  ASSERT_TRUE(sealed[0]) << sealed[0].error().message;
  ASSERT_TRUE(sealed[1]) << sealed[1].error().message;
  auto stored = store_.read_secret("assistant.key");
  ASSERT_TRUE(stored && stored->has_value());
  // 32 key bytes in Base64: 11 groups of 4 characters, padding included.
  EXPECT_EQ((*stored)->size(), 44u);

  // A restart: a new store handle and an empty cache open both files.
  SecretServiceStore next_store(service());
  ConversationKeyCache next_run(next_store);
  EXPECT_EQ(*decrypt_conversation(next_run, kLabel, *sealed[0]), "first");
  EXPECT_EQ(*decrypt_conversation(next_run, kLabel, *sealed[1]), "second");
}

TEST_F(ConversationKeyServicesTest, DeletedKeyGivesANewKeyAndOldFilesNoLongerOpen) {
  ConversationKeyCache cache(store_);
  const std::string old_file = *encrypt_conversation(cache, kLabel, "old");
  const std::string old_key = **store_.read_secret("assistant.key");
  ASSERT_TRUE(store_.delete_secret("assistant.key"));
  // The keyring entry is gone by now, so this opens only because the cache still holds the key.
  EXPECT_EQ(*decrypt_conversation(cache, kLabel, old_file), "old") << "a running program keeps its cached key";

  // An empty cache finds no stored key and creates another, as a restart would.
  ConversationKeyCache next_run(store_);
  auto new_file = encrypt_conversation(next_run, kLabel, "new");
  ASSERT_TRUE(new_file) << new_file.error().message;
  const std::string new_key = **store_.read_secret("assistant.key");
  EXPECT_NE(new_key, old_key);
  auto opened = decrypt_conversation(next_run, kLabel, old_file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "A saved conversation could not be decrypted (wrong key, or the file was changed).");
}

TEST_F(ConversationKeyServicesTest, MalformedStoredKeyFailsEverySaveAndOpenAndStays) {
  // Sealed under a proper key first, so the failed opens below are due to the stored key and not
  // to the file.
  ConversationKeyCache good(store_);
  const std::string file = *encrypt_conversation(good, kLabel, "kept");
  // One byte too few, one too many, and a text that does not decode.
  for (const std::string& malformed :
       {encode_base64(std::string(31, 'k')), encode_base64(std::string(33, 'k')), std::string("%%not base64%%")}) {
    SCOPED_TRACE(malformed);
    ASSERT_TRUE(store_.save_secret("assistant.key", malformed));
    ConversationKeyCache cache(store_);
    // A failure is not cached: the second attempt reads the keyring again and must end the same
    // way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto sealed = encrypt_conversation(cache, kLabel, "x");
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().message, "The assistant's encryption key in the Secret Service keyring is malformed.");
      auto opened = decrypt_conversation(cache, kLabel, file);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, sealed.error().message);
    }
    // Overwriting the entry would lose whatever key it was meant to hold, so it must be unchanged
    // after both saves and opens.
    EXPECT_EQ(**store_.read_secret("assistant.key"), malformed);
  }
}

}  // namespace
}  // namespace pelmar
