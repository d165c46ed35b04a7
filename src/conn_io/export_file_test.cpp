/*
 * Checks the export from its helpers up to the finished text: the time format, JSON as plain text,
 * the choice of profiles, the whole file and the refusal of an empty choice. Times are fixed
 * points after the epoch that the tests pass in, so the expected texts do not depend on the
 * current clock.
 */
#include "conn_io/export_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conn_io/test_support.hpp"

namespace pelmar {
namespace {

using conn_io_test::profile;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                                     std::chrono::nanoseconds(nanos)));
}

TEST(ExportFile, TimesAreUtcWithTheFewestFractionDigits) {
  // Each branch of the fraction has a case: 500000000 ns needs three digits, 1000 ns needs six,
  // 123456789 ns needs nine, and a zero fraction leaves out the point as well.
  const std::pair<system_clock::time_point, std::string_view> cases[] = {
      {at(1718000000), "2024-06-10T06:13:20+00:00"},
      {at(1718000000, 500000000), "2024-06-10T06:13:20.500+00:00"},
      {at(1718000000, 1000), "2024-06-10T06:13:20.000001+00:00"},
      {at(1718000000, 123456789), "2024-06-10T06:13:20.123456789+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [moment, text] : cases) EXPECT_EQ(rfc3339_utc(moment), text);
}

TEST(ExportFile, JsonToText) {
  // The string case must come back without outer quotes or escapes, unlike a dump. The object is
  // parsed with b first and printed with a first, because nlohmann::json keeps the members of an
  // object sorted by key.
  const std::pair<nlohmann::json, std::string_view> cases[] = {
      {nullptr, ""},
      {true, "true"},
      {42, "42"},
      {-7, "-7"},
      {1.5, "1.5"},
      {"a \"quoted\" text", "a \"quoted\" text"},
      {nlohmann::json::parse(R"({"b":[1,null],"a":"x"})"), R"({"a":"x","b":[1,null]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_to_text(value), text);
}

TEST(ExportFile, SelectsSavedOrderOnceAndClearsTheContextFile) {
  auto with_file = profile("b", "B");
  with_file.assistant.context_file = "/home/ann/defs.md";
  with_file.ssh = SshConfig{"jump", 22, "u", "/home/ann/.ssh/id", SshAuthKind::key, "bastion", std::nullopt};
  const std::vector<ConnectionConfig> saved{profile("a", "A"), with_file, profile("c", "C")};
  // The request names c before b, repeats c and adds an unknown id. The result must be b, then c:
  // the order comes from the saved list, and the other two ids add nothing.
  const auto selected = select_connections_for_export(saved, {"c", "b", "c", "nope"});
  ASSERT_EQ(selected.size(), 2U);
  EXPECT_EQ(selected[0].id, "b");
  EXPECT_FALSE(selected[0].assistant.context_file);
  EXPECT_EQ(selected[0].ssh, with_file.ssh) << "paths other than the context file are exported";
  EXPECT_EQ(selected[1].id, "c");
  // Clearing must touch the exported copy only, so the saved profile still has its path.
  EXPECT_EQ(saved[1].assistant.context_file, "/home/ann/defs.md");
}

TEST(ExportFile, WritesTheEnvelopeAndSortedEntries) {
  auto config = profile("c1", "Main", Engine::mysql, EnvColor::blue);
  config.port = 3306;
  config.assistant.context_file = "/defs.md";
  std::size_t count = 0;
  auto text = build_connections_export({config}, {"c1"}, at(1718000000, 500000000), count);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(count, 1U);
  // Compares the complete text, so a new field, a changed default, another key order or another
  // indentation fails here. The context file set above has to appear as null.
  EXPECT_EQ(*text, R"({
  "format": "pelmar-connections",
  "version": 1,
  "exportedAt": "2024-06-10T06:13:20.500+00:00",
  "connections": [
    {
      "assistant": {
        "agentRooms": null,
        "allow": [],
        "allowAnalyze": false,
        "allowOnProduction": false,
        "contextFile": null,
        "contextMd": "",
        "dataMode": "full",
        "redact": [
          "*password*",
          "*token*",
          "*secret*",
          "*ssn*"
        ],
        "timeoutSecs": 60
      },
      "color": "blue",
      "database": null,
      "engine": "mysql",
      "host": null,
      "id": "c1",
      "isProduction": false,
      "mcpAccess": "read",
      "mcpAllowProductionWrites": false,
      "name": "Main",
      "port": 3306,
      "readOnly": false,
      "sessionDefaults": {
        "lockTimeoutMs": null,
        "statementTimeoutMs": null
      },
      "ssh": null,
      "tls": null,
      "username": null
    }
  ]
})");
}

TEST(ExportFile, NothingSelectedIsRefused) {
  // An empty request and an unknown id end in the same refusal, because the check looks at the
  // selected profiles and not at the request.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"zzz"}}) {
    std::size_t count = 0;
    auto text = build_connections_export({profile("a", "A")}, ids, at(0), count);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::queryError);
    EXPECT_EQ(text.error().message, "Choose at least one connection to export.");
  }
}

}  // namespace
}  // namespace pelmar
