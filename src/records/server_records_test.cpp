/*
 * Pins the JSON form of the server records: what they write, what reading accepts and the wording
 * of refusals. Values are built as C++ aggregates, so their arguments follow member order, and go
 * through shared helpers that write them, read them back or compare text. Expected messages are
 * spelled out in full, so a change in the reader's wording shows up here as well as a change in
 * its rules.
 */
#include "records/server_records.hpp"

#include <gtest/gtest.h>

#include "records/redis_values.hpp"
#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;

// Each value must equal itself after writing and reading, so a field missing from a record's field
// list is caught only if its value here differs from its default.
TEST(ServerRecords, RoundTripEveryForm) {
  request_test::expect_round_trip(Principal{"app", "role", true, false, {"readers"}, {"CREATEDB"}});
  request_test::expect_round_trip(GrantRow{"app", "SELECT", "public.t", "readers", false, true});
  request_test::expect_round_trip(
      ScriptRequest{"grant", {"SELECT", "INSERT"}, TableInfo{"public", "t", TableKind::table}, "app"});
  request_test::expect_round_trip(RedisStreamPage{{{"1-0", {{"f", "v"}}}}, "1-1", false});
  request_test::expect_round_trip(ScanPage{{"a", "b"}, 42});
  request_test::expect_round_trip(RedisCommandReply{"read", nlohmann::json::array({1, "x", nullptr})});
  request_test::expect_round_trip(TopQueriesReply{"pg_stat_statements", true, std::nullopt, {TopQuery{"select 1"}}});
  request_test::expect_round_trip(ObjectDependencies{
      {{DbObject{"public", "v", ObjectKind::view, std::nullopt, std::nullopt}, "view"}}, {}, "partial"});
}

// Compares whole strings, so key order counts too. An absent value is written as null and an empty
// list as [], never by leaving the key out.
TEST(ServerRecords, RepliesWriteEveryKey) {
  EXPECT_EQ(compact(ScanPage{{}, 0}), R"({"keys":[],"cursor":0})");
  EXPECT_EQ(compact(RedisStreamPage{{}, std::nullopt, true}), R"({"entries":[],"next":null,"binary":true})");
  EXPECT_EQ(compact(RedisCommandReply{"write", "OK"}), R"({"class":"write","reply":"OK"})");
  EXPECT_EQ(compact(TopQueriesReply{"pg_stat_statements", false, "not installed", {}}),
            R"({"source":"pg_stat_statements","available":false,"note":"not installed","queries":[]})");
  EXPECT_EQ(compact(ObjectDependencies{}), R"({"dependsOn":[],"referencedBy":[],"note":null})");
  EXPECT_EQ(compact(Principal{"a", "user", true, true, {}, {}}),
            R"({"name":"a","kind":"user","canLogin":true,"superuser":true,"memberOf":[],"attributes":[]})");
  EXPECT_EQ(compact(GrantRow{"a", "SELECT", "t", "direct", true, false}),
            R"({"principal":"a","privilege":"SELECT","object":"t","via":"direct","grantable":true,"denied":false})");
}

TEST(ServerRecords, ScriptRequestReading) {
  // The action is kept as written; the script builder refuses it later.
  EXPECT_EQ(read_ok<ScriptRequest>(R"({"action": "GRANT", "privileges": [], "principal": "p",
                                       "table": {"schema": null, "name": "t", "kind": "table"}, "x": 1})")
                .action,
            "GRANT");
  // When several fields are missing, the first in the record's order is named: the first input
  // lacks both table and principal, and table is reported. An array stands for a record by
  // position, so a nested table of two elements fails on its length.
  expect_refusals<ScriptRequest>({
      {R"({"action": "grant", "privileges": []})", "missing field `table`"},
      {R"({"privileges": [], "principal": "p"})", "missing field `action`"},
      {R"({"action": null, "privileges": [], "table": ["s", "t", "table"], "principal": "p"})",
       "invalid type: null, expected a string"},
      {R"({"action": "grant", "privileges": "SELECT", "table": ["s", "t", "table"], "principal": "p"})",
       "invalid type: string \"SELECT\", expected a sequence"},
      {R"({"action": "grant", "privileges": [], "table": ["t", "table"], "principal": "p"})",
       "invalid length 2, expected struct TableInfo with 3 elements"},
      {R"(["grant", []])", "invalid length 2, expected struct ScriptRequest with 4 elements"},
      {R"("grant")", "invalid type: string \"grant\", expected struct ScriptRequest"},
  });
  // Reading from text adds a position. Column 24 is the closing quote of the second "action" key,
  // so the repeat is refused before its value is read.
  EXPECT_EQ(request_test::text_error<ScriptRequest>(R"({"action": "a", "action": "b"})"),
            "duplicate field `action` at line 1 column 24");
}

TEST(ServerRecords, ServerVersionAsSessionsStoreIt) {
  EXPECT_EQ(read_ok<ServerVersion>(R"({"product": "p", "version": "1", "display": "d", "extra": 1})"),
            (ServerVersion{"p", "1", "d"}));
  EXPECT_EQ(read_ok<ServerVersion>(R"(["p", "1", "d"])"), (ServerVersion{"p", "1", "d"}));
  // Too few elements name the record and its size; too many give a message without the record's
  // name. An unknown key in an object is ignored, but a fourth array element is not.
  expect_refusals<ServerVersion>({
      {R"({"product": "p", "version": "1"})", "missing field `display`"},
      {R"(["p", "1"])", "invalid length 2, expected struct ServerVersion with 3 elements"},
      {R"(["p", "1", "d", "e"])", "invalid length 4, expected fewer elements in array"},
  });
}

}  // namespace
}  // namespace pelmar
