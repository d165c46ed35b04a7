/*
 * Runs load_private_key against files on disk: keys that libssh generates into a test folder, a
 * made-up PuTTY file, and paths where nothing exists. The tests compare the path they passed with
 * the one named in the error text.
 */
#include "tunnel/ssh_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

class PrivateKeyFiles : public ::testing::Test {
 protected:
  // An ed25519 key written in the OpenSSH format, with or without passphrase.
  std::string write_key(const std::string& name, const char* passphrase) {
    ssh_key raw = nullptr;
    // The size argument is 0 because ed25519 keys have one fixed length.
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
    SshKeyPtr key(raw);
    const std::string path = (folder_ / name).string();
    // A null passphrase writes the key unencrypted.
    EXPECT_EQ(ssh_pki_export_privkey_file(key.get(), passphrase, nullptr, nullptr, path.c_str()), SSH_OK);
    return path;
  }

  TestFolder folder_;
};

TEST_F(PrivateKeyFiles, ReadsPlainAndEncryptedOpenSshKeys) {
  EXPECT_TRUE(load_private_key(write_key("plain", nullptr), std::nullopt));
  const std::string locked = write_key("locked", "correct horse");
  EXPECT_TRUE(load_private_key(locked, std::string("correct horse")));
}

TEST_F(PrivateKeyFiles, ReadFailuresNameTheFile) {
  const std::string locked = write_key("locked", "correct horse");
  const std::string missing = (folder_ / "missing").string();
  // An encrypted key without a passphrase, the same key with a wrong one, and no file at all: the
  // reasons differ, so only the shared prefix is compared.
  for (const auto& [path, passphrase] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {locked, std::nullopt}, {locked, std::string("wrong")}, {missing, std::nullopt}}) {
    SCOPED_TRACE(path);
    auto key = load_private_key(path, passphrase);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, ErrorKind::tunnelFailed);
    EXPECT_TRUE(key.error().message.starts_with("Can't load the SSH key " + path + ": ")) << key.error().message;
  }
  // Here the whole text is fixed, which shows that errno 2 from the second open reaches the
  // message.
  EXPECT_EQ(load_private_key(missing, std::nullopt).error().message,
            "Can't load the SSH key " + missing + ": No such file or directory (os error 2)");
}

TEST_F(PrivateKeyFiles, PuttyKeysAreRefusedBeforeReading) {
  // The upper-case ending checks that case is ignored, and the absent file that the name alone is
  // enough.
  const std::string named = (folder_ / "id.PPK").string();  // does not exist
  EXPECT_TRUE(load_private_key(named, std::nullopt).error().message.starts_with(named + " is a PuTTY key"));
  // This name has no ending, so only the first bytes can give the format away.
  const std::string by_content = (folder_ / "server_key").string();
  write_bytes(by_content, "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
  EXPECT_TRUE(load_private_key(by_content, std::nullopt).error().message.starts_with(by_content + " is a PuTTY key"));
}

TEST_F(PrivateKeyFiles, ATildePathIsReadFromTheHomeFolder) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "no home folder";
  const std::string name = "pelmar-tunnel-test-missing-key";
  // The message must hold the full home path, not the "~" that was passed in.
  EXPECT_EQ(load_private_key("~/" + name, std::nullopt).error().message,
            "Can't load the SSH key " + (fs::path(home) / name).string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmar
