#include "tunnel/host_keys.hpp"

#include <gtest/gtest.h>

#include "tunnel/ssh_auth.hpp"

namespace pelmar {
namespace {

const std::string kKey = "uSmHNAj9cTU0t7cHBKKJlAGsB8vEcAHXcCcICgHHL+E";

TEST(CheckServerKey, TrustsOnFirstUseAndRefusesAnyDifference) {
  EXPECT_EQ(check_server_key(std::nullopt, kKey), HostKeyCheck(HostKeyFirstSeen{kKey}));
  EXPECT_EQ(check_server_key(kKey, kKey), HostKeyCheck(HostKeyMatched{}));
  // Letter case and Base64 padding count as differences: texts are opaque.
  for (const std::string& remembered : {kKey + "=", std::string("u") + kKey.substr(1, 41) + "e", std::string()}) {
    SCOPED_TRACE(remembered);
    const HostKeyCheck check = check_server_key(remembered, kKey);
    EXPECT_EQ(check, HostKeyCheck(HostKeyChanged{remembered, kKey}));
    EXPECT_FALSE(host_key_accepted(check));
  }
}

TEST(CheckServerKey, ChangedMessageLinesUpBothFingerprints) {
  EXPECT_EQ(changed_host_key_message("bastion.example", 2222, HostKeyChanged{"OLD", "NEW"}),
            "SSH host key for bastion.example:2222 changed — refusing to connect (possible man-in-the-middle). If "
            "the server key was legitimately rotated, forget the old key and reconnect.\n"
            "expected OLD\n"
            "got      NEW");
}

SshConfig ssh_settings(std::optional<SshAuthKind> auth, std::optional<std::string> key_path) {
  SshConfig ssh;
  ssh.host = "bastion";
  ssh.port = 22;
  ssh.username = "deploy";
  ssh.auth = auth;
  ssh.key_path = std::move(key_path);
  return ssh;
}

TEST(ChooseSshAuth, FollowsTheAuthSettingAndTheKeyPath) {
  const std::optional<std::string> secret = "s3cret";
  struct Case {
    std::optional<SshAuthKind> auth;
    std::optional<std::string> key_path;
    TunnelAuth expected;
  };
  const std::vector<Case> cases{
      {SshAuthKind::password, "~/.ssh/id", PasswordAuth{secret}},
      {SshAuthKind::key, "  ~/.ssh/id  ", KeyAuth{"~/.ssh/id", secret}},
      {SshAuthKind::key, "   ", PasswordAuth{secret}},
      {SshAuthKind::key, std::nullopt, PasswordAuth{secret}},
      {SshAuthKind::agent, "~/.ssh/id", AgentAuth{}},
      {std::nullopt, "/keys/id_ed25519", KeyAuth{"/keys/id_ed25519", secret}},
      {std::nullopt, "", PasswordAuth{secret}},
      {std::nullopt, std::nullopt, PasswordAuth{secret}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.key_path.value_or("(none)"));
    EXPECT_EQ(choose_ssh_auth(ssh_settings(test.auth, test.key_path), secret), test.expected);
  }
}

TEST(RejectPuttyKey, RefusesByNameOrContent) {
  EXPECT_EQ(reject_putty_key("/home/me/id.PPK", ""),
            "/home/me/id.PPK is a PuTTY key (.ppk), which Pelmar can't use. Convert it to an OpenSSH key — "
            "`puttygen id.PPK -O private-openssh -o id` (or in PuTTYgen: Conversions → Export OpenSSH key) — and "
            "choose the converted file.");
  const auto by_content = reject_putty_key("/keys/server", "PuTTY-User-Key-File-3: ssh-ed25519\n");
  ASSERT_TRUE(by_content);
  EXPECT_NE(by_content->find("`puttygen server -O private-openssh -o key`"), std::string::npos);
  const auto spaced = reject_putty_key("C:\\keys\\my key.ppk", "");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->find("`puttygen \"my key.ppk\" -O private-openssh -o \"my key\"`"), std::string::npos);
  const auto dotted = reject_putty_key("/keys/.ppk", "");
  ASSERT_TRUE(dotted);
  EXPECT_NE(dotted->find("-o key`"), std::string::npos);
}

TEST(RejectPuttyKey, LetsOtherKeysThrough) {
  EXPECT_EQ(reject_putty_key("/keys/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----"), std::nullopt);
  EXPECT_EQ(reject_putty_key("/keys/id.ppk.bak", "PuTTY-User-Key-File"), std::nullopt);  // 19 bytes only
  EXPECT_EQ(reject_putty_key("/keys/ppk", ""), std::nullopt);
}

}  // namespace
}  // namespace pelmar
