/*
 * Pins how the SSH, TLS and session settings are written and read, and the exact message for input
 * they refuse. Written text is compared as a whole, accepted forms are compared with records built
 * in C++, and round trips cover the values at the ends of the number ranges. The three records
 * differ in which array elements may be left off, so each has its own short arrays.
 */
#include "records/connection_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::expect_round_trip;
using request_test::read_ok;
using request_test::text_error;

TEST(ConnectionSettingsWrite, CompactExamples) {
  // Unset optionals are written as null and keep their place in the key order. The enum is written
  // by its hyphenated name, "verify-full", not by the C++ spelling.
  EXPECT_EQ(
      compact(SshConfig{"jump-host", 22, "deploy", std::nullopt, SshAuthKind::password, std::nullopt, std::nullopt}),
      R"({"host":"jump-host","port":22,"username":"deploy","keyPath":null,"auth":"password",)"
      R"("hostAlias":null,"proxyJump":null})");
  EXPECT_EQ(compact(TlsConfig{TlsMode::verify_full, std::nullopt, std::nullopt, std::nullopt, false}),
            R"({"mode":"verify-full","caPath":null,"clientCertPath":null,"clientKeyPath":null,)"
            R"("trustServerCertificate":false})");
}

TEST(ConnectionSettingsRead, RoundTrips) {
  expect_round_trip(SshConfig{"h", 65535, "u", "~/.ssh/id", SshAuthKind::key, "prod", "jump"});
  // Port 0 is kept as a value of its own and not taken for a missing port.
  expect_round_trip(SshConfig{"h", 0, "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  expect_round_trip(TlsConfig{TlsMode::disable, "ca", "cert", "key", true});
  expect_round_trip(TlsConfig{});
}

TEST(ConnectionSettingsRead, DefaultsAndShortArrays) {
  EXPECT_EQ(read_ok<TlsConfig>("{}"), TlsConfig{});
  // An unknown key such as sslmode is ignored even though it resembles a setting, so the mode
  // stays at its default, "prefer".
  EXPECT_EQ(compact(read_ok<TlsConfig>(R"({"sslmode":"x"})")),
            R"({"mode":"prefer","caPath":null,"clientCertPath":null,"clientKeyPath":null,)"
            R"("trustServerCertificate":false})");
  EXPECT_EQ(read_ok<TlsConfig>(R"(["require"])").mode, TlsMode::require);
  // Four elements are the shortest SSH array: the null holds the place of keyPath, and the last
  // three are defaulted.
  EXPECT_EQ(read_ok<SshConfig>(R"(["h", 22, "u", null])"),
            (SshConfig{"h", 22, "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // As an object the record may leave keyPath out altogether. The password key is unknown and is
  // skipped.
  EXPECT_EQ(read_ok<SshConfig>(R"({"host":"h","port":22,"username":"u","auth":null,"password":"p"})").auth,
            std::nullopt);
}

TEST(ConnectionSettingsRead, Refusals) {
  constexpr std::string_view kModes = "expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full`";
  // For an empty object the message names host, the first required field. Port 22.0 is refused
  // although it is a whole number, since the type of the literal decides. The three-element array
  // fails for want of a keyPath place.
  expect_refusals<SshConfig>({
      {"{}", "missing field `host`"},
      {R"({"host":"h","username":"u"})", "missing field `port`"},
      {R"({"host":"h","port":65536,"username":"u"})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1,"username":"u"})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":22.0,"username":"u"})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"host":"h","port":22,"username":"u","auth":"Key"})",
       "unknown variant `Key`, expected one of `password`, `key`, `agent`"},
      {R"(["h", 22, "u"])", "invalid length 3, expected struct SshConfig with 7 elements"},
      {R"("h")", "invalid type: string \"h\", expected struct SshConfig"},
  });
  // Mode names are matched exactly, underscore and case included. An absent mode means "prefer",
  // but null is refused, as it is for the boolean.
  expect_refusals<TlsConfig>({
      {R"({"mode":"verify_full"})", fmt::format("unknown variant `verify_full`, {}", kModes)},
      {R"({"mode":"VERIFY-FULL"})", fmt::format("unknown variant `VERIFY-FULL`, {}", kModes)},
      {R"({"mode":null})", "invalid type: null, expected string or map"},
      {R"({"trustServerCertificate":null})", "invalid type: null, expected a boolean"},
  });
  // Repeating the same value is still a duplicate; column 24 is the end of the second key.
  EXPECT_EQ(text_error<TlsConfig>(R"({"mode":"require","mode":"require"})"),
            "duplicate field `mode` at line 1 column 24");
}

TEST(SessionDefaultsRecord, ReadsWritesAndRefuses) {
  EXPECT_EQ(compact(SessionDefaults{60000, std::nullopt}), R"({"statementTimeoutMs":60000,"lockTimeoutMs":null})");
  // Puts 0 beside the largest 64-bit value, 2^64 - 1, which a signed or floating point route would
  // not return intact.
  expect_round_trip(SessionDefaults{0, 18446744073709551615ULL});
  expect_round_trip(SessionDefaults{});
  // Both members are defaulted, so an array of zero, one or two elements is accepted. A limit of 0
  // is distinct from null, which reads as none.
  const std::pair<std::string_view, SessionDefaults> accepted[] = {
      {"{}", SessionDefaults{}},
      {"[]", SessionDefaults{}},
      {R"({"statementTimeoutMs":0,"lockTimeoutMs":null,"other":[1]})", SessionDefaults{0, std::nullopt}},
      {R"([5, 6])", SessionDefaults{5, 6}},
      {R"([null])", SessionDefaults{}},
  };
  for (const auto& [text, expected] : accepted) EXPECT_EQ(read_ok<SessionDefaults>(text), expected) << text;
  // Numbers are not converted: 1.5 is not rounded and the string "30" is not parsed. Null is fine
  // for a member but not for the record itself.
  expect_refusals<SessionDefaults>({
      {R"({"statementTimeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"lockTimeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"lockTimeoutMs":"30"})", "invalid type: string \"30\", expected u64"},
      {R"([1, 2, 3])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SessionDefaults"},
      {"true", "invalid type: boolean `true`, expected struct SessionDefaults"},
  });
  EXPECT_EQ(text_error<SessionDefaults>(R"({"lockTimeoutMs":1,"lockTimeoutMs":1})"),
            "duplicate field `lockTimeoutMs` at line 1 column 34");
}

}  // namespace
}  // namespace pelmar
