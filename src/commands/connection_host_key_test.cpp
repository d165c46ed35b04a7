// A changed SSH host key, for real: the test SSH server is restarted with a
// new host key, and always restarted with its original key afterwards. Runs
// alone (RUN_SERIAL): other tests must not meet the swapped key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/connection_services_support.hpp"
#include "tunnel/host_keys.hpp"

namespace pelmar {
namespace {

using connection_services::env;
using connection_services::env_port;
using connection_services::expect_reply;
using connection_services::kNull;
using connection_services::LiveServices;
using connection_services::server_fingerprint;

// Runs the services script through the shell and returns its status, where 0 means success.
// SVC_DIR is set for that one command, and the output is discarded, so the status is the sole sign
// of a failure.
int run_services_script(const char* action) {
  const std::string command = "SVC_DIR=\"" + env("PELMAR_SVC_DIR") + "\" \"" + env("PELMAR_SERVICES_SCRIPT") + "\" " +
                              action + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// Puts the original host key back however the test ends.
struct OriginalHostKeyRestorer {
  // EXPECT, because a fatal assertion can't be used in a destructor.
  ~OriginalHostKeyRestorer() { EXPECT_EQ(run_services_script("restart-ssh-original-hostkey"), 0); }
};

// Connects once to remember the original key, swaps the server's key, and checks that connections
// are refused until the stored entry is forgotten.
TEST_F(LiveServices, AChangedHostKeyIsRefusedUntilItIsForgotten) {
  PELMAR_REQUIRE_SERVICE("PELMAR_SERVICES_SCRIPT");
  seed({ssh_profile("pg-ssh", SshAuthKind::password)});
  credentials_->put("pg-ssh.ssh", env("PELMAR_SSH_PASSWORD"));
  const std::string entry = "127.0.0.1:" + env("PELMAR_SSH_PORT");
  const std::string original = server_fingerprint();
  expect_reply(call("connect", R"({"id":"pg-ssh"})"), Reply::resolved("\"sql\""));
  expect_reply(call("disconnect", R"({"id":"pg-ssh"})"), kNull);
  const std::string remembered = known_hosts_text();
  ASSERT_EQ(remembered, "{\n  \"" + entry + "\": \"" + original + "\"\n}");

  // Created before the restart, so the original key comes back even if the restart or a later
  // assertion fails.
  OriginalHostKeyRestorer restorer;
  ASSERT_EQ(run_services_script("restart-ssh-new-hostkey"), 0);
  const std::string rotated = server_fingerprint();
  ASSERT_NE(rotated, original);

  const std::string refusal =
      changed_host_key_message(env("PELMAR_SSH_HOST"), env_port("PELMAR_SSH_PORT"), HostKeyChanged{original, rotated});
  expect_reply(call("connect", R"({"id":"pg-ssh"})"), Reply::rejected_error(AppError::tunnel_failed(refusal)));
  expect_reply(call("reconnect", R"({"id":"pg-ssh"})"), Reply::rejected_error(AppError::tunnel_failed(refusal)));
  // A refusal must leave the remembered key alone; storing the new one would let the next connect
  // through.
  EXPECT_EQ(known_hosts_text(), remembered);
  EXPECT_EQ(registry_->get_live_connection("main:pg-ssh"), nullptr);
  EXPECT_FALSE(tunnels_->local_port("main:pg-ssh").has_value());

  expect_reply(call("forget_host_key", R"({"host":"127.0.0.1","port":)" + env("PELMAR_SSH_PORT") + "}"), kNull);
  EXPECT_EQ(known_hosts_text(), "{}");
  expect_reply(call("connect", R"({"id":"pg-ssh"})"), Reply::resolved("\"sql\""));
  // With no entry left, the server counts as seen for the first time, and the successful connect
  // stores the new key.
  EXPECT_EQ(known_hosts_text(), "{\n  \"" + entry + "\": \"" + rotated + "\"\n}");
  expect_reply(call("disconnect", R"({"id":"pg-ssh"})"), kNull);
}

}  // namespace
}  // namespace pelmar
