/*
 * Pins the exact JSON handed back for a scanned environment file and for the SSH host list, then
 * reads such replies back and compares them. Both parts build their candidates from
 * sample_connection().
 */
#include "records/connection_scans.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_round_trip;

// Sets the engine, host, name and tls only. The members left alone show how unset ones are
// written: null for port, username, database and password, and [] for warnings.
ParsedConnection sample_connection() {
  ParsedConnection connection;
  connection.engine = Engine::redis;
  connection.host = "r";
  connection.name = "Redis @ r";
  connection.tls = TlsConfig{TlsMode::verify_full, std::nullopt, std::nullopt, std::nullopt, false};
  return connection;
}

TEST(ConnectionScansWrite, ReplyForms) {
  EXPECT_EQ(compact(EnvScan{}), R"({"candidates":[],"skipped":[]})");
  const EnvScan scan{{{"REDIS_* (Laravel)", sample_connection()}}, {"DB_CONNECTION: 'x' isn't an engine"}};
  // The first piece needs the x delimiter because its text holds a closing parenthesis followed by
  // a quote, after "Laravel", which would end a plain raw string early.
  EXPECT_EQ(compact(scan),
            R"x({"candidates":[{"source":"REDIS_* (Laravel)","connection":{"engine":"redis","host":"r","port":null,)x"
            R"("username":null,"database":null,"name":"Redis @ r","tls":{"mode":"verify-full","caPath":null,)"
            R"("clientCertPath":null,"clientKeyPath":null,"trustServerCertificate":false},"password":null,)"
            R"("warnings":[]}}],"skipped":["DB_CONNECTION: 'x' isn't an engine"]})");

  // Notes can stand without hosts, and both keys are still written.
  const SshHostsReply no_home{{}, {"No home folder."}};
  EXPECT_EQ(compact(no_home), R"({"hosts":[],"notes":["No home folder."]})");
  const SshHostsReply hosts{{SshHostEntry{"db", "db.corp", "ann", 2222, "/h/.ssh/id", std::nullopt}}, {}};
  EXPECT_EQ(compact(hosts),
            R"({"hosts":[{"alias":"db","hostName":"db.corp","user":"ann","port":2222,"identityFile":"/h/.ssh/id",)"
            R"("proxyJump":null}],"notes":[]})");
}

TEST(ConnectionScansRead, RoundTrips) {
  expect_round_trip(EnvScan{{{"DATABASE_URL", sample_connection()}}, {"a", "b"}});
  // Covers the host members left empty, with only the alias, port and jump host given.
  expect_round_trip(SshHostsReply{{SshHostEntry{"a", {}, {}, 22, {}, "j"}}, {"n"}});
}

}  // namespace
}  // namespace pelmar
