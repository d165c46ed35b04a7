// The TLS modes of a SQL Server profile against the scripted TDS test server:
// its plain port offers no encryption, its TLS port requires it and shows the
// services' certificate for localhost and 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "drivers/mod/result_stream.hpp"
#include "drivers/mssql/mssql_conf_file.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "mssql_test_support.hpp"
#include "support/service_env.hpp"

namespace pelmar {
namespace {

// A CA that signed nothing the test servers show.
constexpr std::string_view kUnrelatedCa = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATWgAwIBAgIUbTBnO3piYpHi5ypNvH6ApbP76lcwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRdW5yZWxhdGVkLXRlc3QtY2EwIBcNMjYxMjE3MTE0NDEyWhgP
MjEyNjExMjMxMTQ0MTJaMBwxGjAYBgNVBAMMEXVucmVsYXRlZC10ZXN0LWNhMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAETrPMGxzbaQ/dCaUKULeMVFmuo9UKbMJd
KctF5XN3kuAl1DmirUi5FvUaJZCLfxElSe9AUaYbMMArUkF1uGGBx6NTMFEwHQYD
VR0OBBYEFC9rPsQF+5ljYFnM2riTxyYAgVZUMB8GA1UdIwQYMBaAFC9rPsQF+5lj
YFnM2riTxyYAgVZUMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIh
AP5NiUGFpm6q72j04rqcifYBpnWd3V0nqmqKkz5a//qnAiEAt5BMZDhm27ki+AG6
fy+buz7IGa/Cgt9fgo873yUc5Lw=
-----END CERTIFICATE-----
)";

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

class MssqlTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("pelmar-mssql-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "unrelated_ca.pem") << kUnrelatedCa;
    // One settings file for the whole test process, as in the program.
    auto opened = MssqlConfFile::open((folder_ / "mssql").string());
    ASSERT_TRUE(opened) << opened.error().message;
    conf_ = *opened;
  }
  static void TearDownTestSuite() {
    conf_.reset();
    std::filesystem::remove_all(folder_);
  }
  void SetUp() override {
    PELMAR_REQUIRE_SERVICE("PELMAR_TDS_TLS_PORT");
    PELMAR_REQUIRE_SERVICE("PELMAR_TLS_CA");
  }

  static std::uint16_t port_of(const char* name) {
    return static_cast<std::uint16_t>(std::stoi(test::service_env(name).value_or("0")));
  }
  static ConnectParams params(TlsMode mode, std::uint16_t port, bool trust_all, std::optional<std::string> ca) {
    ConnectParams params = test::tds_params();
    params.port = port;
    params.tls.mode = mode;
    params.tls.trust_server_certificate = trust_all;
    params.tls.ca_path = std::move(ca);
    return params;
  }

  static inline std::filesystem::path folder_;
  static inline std::shared_ptr<MssqlConfFile> conf_;
};

TEST_F(MssqlTlsTest, EachModeConnectsOrRefusesWithoutFallingBackToPlainText) {
  const std::uint16_t plain = port_of("PELMAR_TDS_PORT");
  const std::uint16_t secure = port_of("PELMAR_TDS_TLS_PORT");
  const std::string right_ca = *test::service_env("PELMAR_TLS_CA");
  const std::string wrong_ca = (folder_ / "unrelated_ca.pem").string();
  const auto tls_failed = [](std::uint16_t port) {
    return fmt::format("Error forming TLS connection: Adaptive Server connection failed (127.0.0.1:{})", port);
  };
  // The client's own PRELOGIN finds a server without encryption before any TLS is tried.
  const std::string no_tls = fmt::format(
      "SQL Server at 127.0.0.1:{}: the server does not support encryption, but encryption is required", plain);
  const std::string plain_refused =
      fmt::format("Protocol error: Unexpected EOF from the server (127.0.0.1:{})", secure);
  struct Case {
    std::string_view name;
    TlsMode mode;
    std::uint16_t port;
    bool trust_all;
    std::optional<std::string> ca;
    std::optional<std::string> refusal;  // none: connects
    bool encrypted = false;
    ErrorKind kind = ErrorKind::connectionFailed;
  };
  const Case cases[] = {
      {"trust all", TlsMode::require, secure, true, std::nullopt, std::nullopt, true},
      {"trust all ignores the CA file", TlsMode::require, secure, true, wrong_ca, std::nullopt, true},
      {"the server's CA", TlsMode::verify_full, secure, false, right_ca, std::nullopt, true},
      {"another CA", TlsMode::verify_ca, secure, false, wrong_ca, tls_failed(secure)},
      {"system roots", TlsMode::require, secure, false, std::nullopt, tls_failed(secure)},
      {"required, server without TLS", TlsMode::require, plain, true, std::nullopt, no_tls},
      {"preferred, server without TLS", TlsMode::prefer, plain, true, std::nullopt, std::nullopt},
      {"preferred, server requiring TLS", TlsMode::prefer, secure, true, std::nullopt, std::nullopt, true},
      {"off, server without TLS", TlsMode::disable, plain, false, std::nullopt, std::nullopt},
      {"off, server requiring TLS", TlsMode::disable, secure, false, std::nullopt, plain_refused, false,
       ErrorKind::queryError},
  };
  // Logins are told apart by their database name: other tests log in to the
  // same server meanwhile.
  const auto logins_to = [](const std::string& database) {
    const auto logins = test::logged_of_kind("login");
    return std::count_if(logins.begin(), logins.end(),
                         [&](const auto& login) { return login["database"] == database; });
  };
  for (const Case& tls_case : cases) {
    SCOPED_TRACE(tls_case.name);
    const std::string database = "tls case " + std::string(tls_case.name);
    const std::size_t preludes_before = test::logged_of_kind("prelogin").size();
    ConnectParams case_params = params(tls_case.mode, tls_case.port, tls_case.trust_all, tls_case.ca);
    case_params.database = database;
    auto driver = connect_mssql(case_params, conf_);
    const auto preludes = test::logged_of_kind("prelogin");
    ASSERT_GT(preludes.size(), preludes_before);
    if (tls_case.refusal) {
      ASSERT_FALSE(driver);
      EXPECT_EQ(driver.error().kind, tls_case.kind);
      EXPECT_EQ(driver.error().message, *tls_case.refusal);
      // The login, password and all, never left the client.
      EXPECT_EQ(logins_to(database), 0);
      continue;
    }
    ASSERT_TRUE(driver) << driver.error().message;
    // The prelogin answered on the connection that logged in to this case's database.
    const auto logins = test::logged_of_kind("login");
    const auto login =
        std::find_if(logins.begin(), logins.end(), [&](const auto& entry) { return entry["database"] == database; });
    ASSERT_NE(login, logins.end());
    const auto prelude = std::find_if(preludes.begin(), preludes.end(),
                                      [&](const auto& entry) { return entry["connection"] == (*login)["connection"]; });
    ASSERT_NE(prelude, preludes.end());
    EXPECT_EQ((*prelude)["answer"] == 3, tls_case.encrypted);
    EXPECT_TRUE((*driver)->ping());
  }
}

TEST_F(MssqlTlsTest, ConnectionsKeepTheirOwnSectionsUntilTheLastUserCloses) {
  const std::uint16_t secure = port_of("PELMAR_TDS_TLS_PORT");
  const std::string right_ca = *test::service_env("PELMAR_TLS_CA");
  auto verified = connect_mssql(params(TlsMode::verify_full, secure, false, right_ca), conf_);
  auto trusting = connect_mssql(params(TlsMode::require, secure, true, std::nullopt), conf_);
  ASSERT_TRUE(verified && trusting);
  std::string text = read_file(conf_->path());
  EXPECT_EQ(count_of(text, "[pelmar_"), 2U);
  EXPECT_EQ(count_of(text, "ca file = " + right_ca), 1U);
  EXPECT_EQ(text.find(*test::service_env("PELMAR_TDS_PASSWORD")), std::string::npos);

  // Only opening a connection reads the section: a session keeps working
  // once its driver, and with it the section, is gone.
  auto session = (*verified)->open_session();
  ASSERT_TRUE(session) << session.error().message;
  verified->reset();
  text = read_file(conf_->path());
  EXPECT_EQ(count_of(text, "[pelmar_"), 1U);
  EXPECT_EQ(text.find("ca file"), std::string::npos);
  EXPECT_TRUE((*session)->run_with_params("SELECT 1 AS a", {}, make_result_sink([](ResultEvent&&) { return true; })));
  session->reset();

  trusting->reset();
  EXPECT_EQ(count_of(read_file(conf_->path()), "[pelmar_"), 0U);
}

}  // namespace
}  // namespace pelmar
