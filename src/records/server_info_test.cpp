/*
 * Pins the written text of the server-info records and the reading of ServerVersion. The write
 * tests build a record, turn it into compact text, indented text or a JSON value, and compare the
 * outcome with a literal or look up single keys. The last test feeds written text back to the
 * reader and then tries other accepted spellings and refusals. It goes through record_io.hpp, so
 * it depends on the types listed in the codec source.
 */
#include "records/server_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "records/record_io.hpp"

namespace pelmar {
namespace {

TEST(ServerInfoWrite, AbsentOptionalsAreNullAndEmptyListsStay) {
  // The written side is an owned std::string because the text comes out of a temporary result; a
  // string_view to it would dangle before the loop below. The expected side may be a view, since
  // literals last for the whole program.
  const std::pair<std::string, std::string_view> cases[] = {
      {*record::to_compact_json(SessionActivity{"42"}),
       R"({"id":"42","user":null,"host":null,"database":null,"state":null,"durationSecs":null,"query":null,)"
       R"("wait":null,"blockedBy":[],"xactAgeSecs":null,"application":null,"client":null})"},
      {*record::to_compact_json(ServerSession{"7", "app", "10.0.0.1", "shop", "active", -3, "select 1"}),
       R"({"id":"7","user":"app","host":"10.0.0.1","database":"shop","state":"active","durationSecs":-3,)"
       R"("query":"select 1"})"},
      {*record::to_compact_json(ServerInfo{"16.2", 3600, std::nullopt, {{"shop", 8192}, {"locked"}}, {}, {}}),
       R"({"version":"16.2","uptimeSecs":3600,"startedAt":null,"databases":[{"name":"shop","sizeBytes":8192},)"
       R"({"name":"locked","sizeBytes":null}],"settings":[],"notes":[]})"},
      {*record::to_compact_json(ServerSetting{"work_mem", "64MB", "4MB", "configuration file"}),
       R"({"name":"work_mem","value":"64MB","default":"4MB","source":"configuration file"})"},
      {*record::to_compact_json(ReplicationStatus{
           "primary", {{"replica1", "streaming", "streaming", "0 bytes"}}, {"Replication is asynchronous."}}),
       R"({"role":"primary","links":[{"name":"replica1","kind":"streaming","state":"streaming","lag":"0 bytes",)"
       R"("detail":null}],"notes":["Replication is asynchronous."]})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(ServerInfoWrite, TopQueryTimes) {
  TopQuery query{"select 1", 4, 10.0, 2.5, 4, "shop", "app"};
  // Whole doubles keep their fraction: 10.0 is written as `10.0`, while the integer 4 stays `4`.
  EXPECT_EQ(*record::to_compact_json(query),
            R"({"query":"select 1","calls":4,"totalMs":10.0,"meanMs":2.5,"rows":4,"database":"shop","user":"app"})");
  // JSON has no notation for NaN or infinity, so both must come out as null, in the text and in
  // the JSON value alike.
  for (const double not_finite : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    query.mean_ms = not_finite;
    EXPECT_NE(record::to_compact_json(query)->find(R"("meanMs":null,)"), std::string::npos);
    EXPECT_TRUE(record::to_json_value(query)["meanMs"].is_null());
  }
}

TEST(ServerInfoWrite, TableStatsAndBareNull) {
  TableStats stats;
  stats.schema = "public";
  stats.name = "orders";
  stats.rows = 10;
  stats.indexes = {{"orders_pkey", 16384, 2, true, true, "CREATE UNIQUE INDEX orders_pkey ON orders (id)"}};
  // One piece of the expected text uses the delimiter `j` because the index definition contains
  // `)"`, which would end a plain raw string too early.
  EXPECT_EQ(*record::to_compact_json(stats),
            R"({"schema":"public","name":"orders","rows":10,"totalBytes":null,"tableBytes":null,"indexBytes":null,)"
            R"("deadRows":null,"lastVacuum":null,"lastAutovacuum":null,"lastAnalyze":null,"lastAutoanalyze":null,)"
            R"("seqScans":null,"indexScans":null,"indexes":[{"name":"orders_pkey","bytes":16384,"scans":2,)"
            R"j("unique":true,"primary":true,"definition":"CREATE UNIQUE INDEX orders_pkey ON orders (id)"}],)j"
            R"("analyzedRows":null})");
  // An absent optional as the whole reply is a bare `null`, not an object full of nulls.
  EXPECT_EQ(*record::to_compact_json(std::optional<TableStats>()), "null");
}

TEST(ServerInfoWrite, SessionActivityValueSortsKeys) {
  // The value needs a name here: items() refers to the object it is called on, so looping over a
  // temporary could leave it dangling.
  const auto value = record::to_json_value(SessionActivity{"1", "u"});
  std::string keys;
  for (const auto& [key, item] : value.items()) keys += key + ",";
  // nlohmann::json keeps object keys sorted by default, so the order of record_fields is lost in
  // this form.
  EXPECT_EQ(keys, "application,blockedBy,client,database,durationSecs,host,id,query,state,user,wait,xactAgeSecs,");
  EXPECT_EQ(value["blockedBy"], nlohmann::json::array());
}

TEST(ServerInfoWrite, DatabaseListFileForm) {
  const std::vector<DatabaseSize> databases{{"a", 1}, {"b"}};
  // The indented form uses two spaces per level and gives an absent size its own line with null.
  EXPECT_EQ(*record::to_file_json(databases),
            "[\n  {\n    \"name\": \"a\",\n    \"sizeBytes\": 1\n  },\n  {\n    \"name\": \"b\",\n"
            "    \"sizeBytes\": null\n  }\n]");
}

TEST(ServerVersionRead, FormsAndRefusals) {
  const ServerVersion version{"PostgreSQL", "16.2", "PostgreSQL 16.2"};
  EXPECT_EQ(*record::read_text<ServerVersion>(*record::to_compact_json(version)), version);
  EXPECT_EQ(*record::read_text<ServerVersion>(*record::to_file_json(version)), version);
  EXPECT_EQ(*record::read_text<ServerVersion>(R"(["PostgreSQL", "16.2", "PostgreSQL 16.2"])"), version);
  // Keys may come in any order, and the unknown `extra` is ignored.
  EXPECT_EQ(*record::read_text<ServerVersion>(
                R"({"display": "PostgreSQL 16.2", "extra": 1, "product": "PostgreSQL", "version": "16.2"})"),
            version);

  // There are two layers: the outer one says whether reading succeeded, the inner one whether a
  // version was present. `null` succeeds and gives no version.
  auto none = record::read_text<std::optional<ServerVersion>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(**record::read_text<std::optional<ServerVersion>>(*record::to_compact_json(version)), version);

  // These go through the optional reader, yet the messages are those of the inner record. Columns
  // 38 and 16 are the closing brackets, since a missing field or element is known only once the
  // object or array ends.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"product": "Redis", "version": "7.2"})", "missing field `display` at line 1 column 38"},
      {R"(["Redis", "7.2"])", "invalid length 2, expected struct ServerVersion with 3 elements at line 1 column 16"},
      {R"(["a", "b", "c", "d"])", "trailing characters at line 1 column 19"},
  };
  for (const auto& [text, message] : refusals) {
    auto read = record::read_text<std::optional<ServerVersion>>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace pelmar
