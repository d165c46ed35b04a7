#include "connect/connect_params.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using atomic_file::testing_support::TestFolder;
using atomic_file::testing_support::write_bytes;

ConnectionConfig profile(Engine engine) {
  ConnectionConfig config;
  config.id = "c1";
  config.name = "Main";
  config.engine = engine;
  return config;
}

TEST(BuildConnectParams, CopiesTheProfileWithTheAddressInUse) {
  ConnectionConfig config = profile(Engine::postgres);
  config.host = "db.internal";
  config.username = "app";
  config.database = "orders";
  config.read_only = true;
  config.session_defaults.statement_timeout_ms = 30000;
  const ConnectParams params = build_connect_params(config, std::string("pw"), "127.0.0.1", 40123);
  EXPECT_EQ(params.host, "127.0.0.1");
  EXPECT_EQ(params.port, 40123);
  EXPECT_EQ(params.user_name, "app");
  EXPECT_EQ(params.database, "orders");
  EXPECT_EQ(params.password, "pw");
  EXPECT_EQ(params.application_name, "Pelmar");
  EXPECT_TRUE(params.read_only);
  EXPECT_EQ(params.engine, Engine::postgres);
  EXPECT_EQ(params.session_defaults, config.session_defaults);

  const ConnectParams bare = build_connect_params(profile(Engine::mysql), std::nullopt, "h", 3306);
  EXPECT_EQ(bare.user_name, "");
  EXPECT_EQ(bare.database, "");
  EXPECT_EQ(bare.password, std::nullopt);
}

TEST(BuildConnectParams, FillsEachEnginesTlsDefaults) {
  struct Case {
    Engine engine;
    bool production;
    TlsMode mode;
    bool trust;
  };
  for (const Case& test : std::vector<Case>{{Engine::mysql, false, TlsMode::prefer, false},
                                            {Engine::postgres, true, TlsMode::prefer, false},
                                            {Engine::sqlite, false, TlsMode::disable, false},
                                            {Engine::redis, false, TlsMode::disable, false},
                                            {Engine::mssql, false, TlsMode::require, true},
                                            {Engine::mssql, true, TlsMode::require, false}}) {
    ConnectionConfig config = profile(test.engine);
    config.is_production = test.production;
    const TlsSettings tls = build_connect_params(config, std::nullopt, "h", 1).tls;
    EXPECT_EQ(tls.mode, test.mode) << static_cast<int>(test.engine);
    EXPECT_EQ(tls.trust_server_certificate, test.trust) << static_cast<int>(test.engine);
    EXPECT_EQ(tls.ca_path, std::nullopt);
    EXPECT_EQ(tls.client_cert_path, std::nullopt);
    EXPECT_EQ(tls.client_key_path, std::nullopt);
  }
}

TEST(BuildConnectParams, RedisUsesTheUserNameOnlyWithTlsSettings) {
  ConnectionConfig config = profile(Engine::redis);
  config.username = "reader";
  EXPECT_EQ(build_connect_params(config, std::nullopt, "h", 6379).user_name, "");
  config.tls = TlsConfig{};
  config.tls->mode = TlsMode::disable;
  EXPECT_EQ(build_connect_params(config, std::nullopt, "h", 6379).user_name, "reader");
}

TEST(ResolveTlsPaths, TrimsDropsBlanksAndExpandsTheHomeFolder) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "no home folder";
  TlsConfig config;
  config.mode = TlsMode::verify_full;
  config.ca_path = "  ~/certs/ca.pem \t";
  config.client_cert_path = "   ";
  config.client_key_path = "/etc/keys/client.key";
  config.trust_server_certificate = true;
  const TlsSettings tls = resolve_tls_paths(config);
  EXPECT_EQ(tls.mode, TlsMode::verify_full);
  EXPECT_EQ(tls.ca_path, (fs::path(home) / "certs/ca.pem").string());
  EXPECT_EQ(tls.client_cert_path, std::nullopt);
  EXPECT_EQ(tls.client_key_path, "/etc/keys/client.key");
  EXPECT_TRUE(tls.trust_server_certificate);
}

class TlsFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& contents = "-----BEGIN CERTIFICATE-----\n") {
    const fs::path path = folder_ / name;
    write_bytes(path, contents);
    return path.string();
  }
  std::string missing(const std::string& name) const { return (folder_ / name).string(); }

  TestFolder folder_;
};

TEST_F(TlsFiles, AcceptsPresentFilesWhateverTheMode) {
  TlsSettings tls;
  tls.mode = TlsMode::disable;
  EXPECT_TRUE(read_tls_files(tls));
  tls.ca_path = file("ca.pem");
  tls.client_cert_path = file("client.pem");
  tls.client_key_path = file("client.key", "-----BEGIN PRIVATE KEY-----\nencrypted? no\n");
  EXPECT_TRUE(read_tls_files(tls));
  tls.client_key_path = file("binary.key", std::string("\xff\xfe ENCRYPTED", 12));  // not text: passes
  EXPECT_TRUE(read_tls_files(tls));
}

TEST_F(TlsFiles, RefusesWithTheFirstFailureInOrder) {
  const std::string ca = file("ca.pem");
  const std::string cert = file("client.pem");
  const std::string key = file("client.key", "-----BEGIN PRIVATE KEY-----\n");
  const std::string folder = folder_.path().string();
  const auto cant_read = [](std::string_view label, const std::string& path) {
    return "TLS: can't read the " + std::string(label) + " " + path +
           " — check the path in the connection's TLS "
           "settings.";
  };
  const std::string needs_both = "TLS: a client certificate needs both the certificate and its key file.";
  const auto encrypted = [](const std::string& path) {
    return "TLS: the client key " + path +
           " is encrypted. Pelmar needs an unencrypted PEM key (e.g. `openssl pkey -in key.pem -out key-plain.pem`).";
  };
  const std::string pkcs8 = file("pkcs8.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
  const std::string legacy = file("legacy.key", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n");
  struct Case {
    std::optional<std::string> ca, cert, key;
    std::string message;
  };
  const std::vector<Case> cases{
      {missing("nope.pem"), cert, key, cant_read("CA file", missing("nope.pem"))},
      {folder, std::nullopt, std::nullopt, cant_read("CA file", folder)},
      {ca, missing("c.pem"), std::nullopt, cant_read("client certificate", missing("c.pem"))},
      {ca, cert, missing("k.key"), cant_read("client key", missing("k.key"))},
      {ca, cert, std::nullopt, needs_both},
      {std::nullopt, std::nullopt, key, needs_both},
      {std::nullopt, cert, pkcs8, encrypted(pkcs8)},
      {std::nullopt, cert, legacy, encrypted(legacy)},
  };
  for (const Case& test : cases) {
    TlsSettings tls;
    tls.ca_path = test.ca;
    tls.client_cert_path = test.cert;
    tls.client_key_path = test.key;
    auto checked = read_tls_files(tls);
    ASSERT_FALSE(checked) << test.message;
    EXPECT_EQ(checked.error().message, test.message);
    EXPECT_EQ(checked.error().kind, ErrorKind::connectionFailed);
    EXPECT_EQ(checked.error().detail, std::nullopt);
    EXPECT_EQ(checked.error().db, std::nullopt);
  }
}

TEST(ConnectErrorHint, ReplacesARecognisedTextAndKeepsItAsDetail) {
  const std::string tls_name =
      "The server's TLS certificate doesn't name this host — connect with a name in the certificate, or use Verify "
      "CA.";
  const std::string untrusted =
      "The server's TLS certificate isn't trusted — choose its CA file in the TLS settings (SQL Server: or turn on "
      "Trust server certificate for a server you control).";
  const std::string requires_tls = "The server requires TLS — set TLS to Require or a Verify mode.";
  const std::string no_tls = "The server doesn't offer TLS — set TLS to Prefer or Off, or enable TLS on the server.";
  const std::string login = "Login failed — check the username and password.";
  const std::string no_database =
      "That database doesn't exist, or this user can't access it — check the database name.";
  const std::string unreachable = "Can't reach the server — check the host and port, and that the server is running.";
  const std::string unknown_host = "Can't find that host — check the host name.";
  const std::string slow =
      "The server didn't respond in time — check the host and port, and that the server is reachable.";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"invalid peer certificate: NotValidForName", tls_name},
      {"hostname mismatch", tls_name},
      {"certificate verify failed: certificate has expired (x509 cert)", "The server's TLS certificate has expired."},
      {"error:0A000086:SSL routines::certificate verify failed", untrusted},
      {"self-signed certificate in certificate chain", untrusted},
      {"no pg_hba.conf entry for host \"10.0.0.5\", user \"app\", database \"db\", no encryption", requires_tls},
      {"Connections using insecure transport are prohibited", requires_tls},
      {"server does not support SSL, but SSL was required", no_tls},
      {"Login failed for user 'sa'.", login},
      {"password authentication failed for user \"app\"", login},
      {"Access denied for user 'root'@'localhost'", login},
      {"database \"shop\" does not exist", no_database},
      {"Unknown database 'shop'", no_database},
      {"Connection refused (os error 111)", unreachable},
      {"connection reset by peer", unreachable},
      {"failed to lookup address information: Name or service not known", unknown_host},
      {"Connection timed out (os error 110)", slow},
  };
  for (const auto& [text, hint] : cases) {
    AppError error = AppError::query(text);
    error.detail = "previous detail";
    error.db = DbErrorDetail{};
    error.db->number = 18456;
    const AppError hinted = connect_error_hint(error);
    EXPECT_EQ(hinted.message, hint) << text;
    EXPECT_EQ(hinted.detail, text);
    EXPECT_EQ(hinted.kind, ErrorKind::connectionFailed);
    ASSERT_TRUE(hinted.db.has_value());
    EXPECT_EQ(hinted.db->number, 18456);
  }
}

TEST(ConnectErrorHint, LeavesOtherErrorsAlone) {
  for (AppError error : {AppError::query("the password has expired"),
                         AppError::timeout("could not reach SQL Server at 127.0.0.1:1433 within 8s")}) {
    error.detail = "kept";
    const AppError same = connect_error_hint(error);
    EXPECT_EQ(same.message, error.message);
    EXPECT_EQ(same.detail, "kept");
    EXPECT_EQ(same.kind, error.kind);
  }
}

}  // namespace
}  // namespace pelmar
