/*
 * Pins the JSON of the operation results: exact text for the streamed form, sorted dumps for the
 * value form, and round trips for the records that can also be read. The fixtures are filled by
 * position, so reordering a struct's members breaks them or silently shifts values between members
 * of like type. The two forms differ in key order, which is why they are checked against separate
 * texts.
 */
#include "records/operation_results.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_round_trip;

TEST(OperationResultsWrite, DataCompareResultHoldsTheCountsInline) {
  // By position: 10 source and 10 target rows, two columns of which the first is the key, default
  // counts, no script, 0 statements, 12 ms and no warnings.
  DataCompareResult same{10, 10, {"id", "name"}, 1, {}, std::nullopt, 0, 12, {}};
  same.counts.chunks = 1;
  same.counts.chunks_matched = 1;
  same.counts.source_read = 10;
  same.counts.target_read = 10;
  EXPECT_EQ(compact(same),
            R"({"sourceRows":10,"targetRows":10,"columns":["id","name"],"keyCount":1,"chunks":1,"chunksMatched":1,)"
            R"("sourceRead":10,"targetRead":10,"onlyInSource":0,"onlyInTarget":0,"different":0,)"
            R"("onlyInSourceRows":[],"onlyInTargetRows":[],"differentRows":[],"truncated":false,)"
            R"("script":null,"statements":0,"elapsedMs":12,"warnings":[]})");

  // Keeps the counters set above, so `chunks_matched` stays 1 although a row now differs. The
  // codec writes what it is given and does not check the counters against each other.
  DataCompareResult differs = same;
  differs.counts.different = 1;
  differs.counts.only_in_source = 1;
  // One row of two cells, not two rows: the expected text is [[3,null]].
  differs.counts.only_in_source_rows = {{3, nullptr}};
  // The cells differ at positions 1 and 3, "a" against "b" and true against false, hence the
  // trailing {1, 3}.
  differs.counts.different_rows = {{{1, "a", 2.5, true}, {1, "b", 2.5, false}, {1, 3}}};
  differs.counts.truncated = true;
  differs.script = "UPDATE t SET name = 'a';";
  differs.statements = 1;
  differs.warnings = {"x is only in the target: not compared"};
  // The value form sorts keys at every level, so "columns" comes before "source" inside the row
  // difference, and the counts' keys mix with the outer ones.
  const auto value = record::to_json_value(differs);
  EXPECT_EQ(value.dump(),
            R"({"chunks":1,"chunksMatched":1,"columns":["id","name"],"different":1,)"
            R"("differentRows":[{"columns":[1,3],"source":[1,"a",2.5,true],"target":[1,"b",2.5,false]}],)"
            R"("elapsedMs":12,"keyCount":1,"onlyInSource":1,"onlyInSourceRows":[[3,null]],"onlyInTarget":0,)"
            R"("onlyInTargetRows":[],"script":"UPDATE t SET name = 'a';","sourceRead":10,"sourceRows":10,)"
            R"("statements":1,"targetRead":10,"targetRows":10,"truncated":true,)"
            R"("warnings":["x is only in the target: not compared"]})");
  // Streamed text keeps the declared order instead: "columns" follows "target", and "truncated",
  // the last of the counts, is followed directly by "script". That seam shows that no brace closes
  // the counts.
  EXPECT_NE(compact(differs).find(R"("differentRows":[{"source":[1,"a",2.5,true],"target":[1,"b",2.5,false],)"
                                  R"("columns":[1,3]}],"truncated":true,"script":)"),
            std::string::npos);
}

TEST(OperationResultsWrite, FixedKeyOrders) {
  // An empty `reject_file` drops its key from both the text and the value form, while the empty
  // lists stay as [].
  BulkImportResult no_rejects{120, 0, std::nullopt, {}, "copy", 40, {}};
  EXPECT_EQ(compact(no_rejects),
            R"({"inserted":120,"rejected":0,"sequencesFixed":[],"method":"copy","elapsedMs":40,"warnings":[]})");
  EXPECT_FALSE(record::to_json_value(no_rejects).contains("rejectFile"));
  BulkImportResult rejects{118, 2, "/tmp/rejects.csv", {"t_id_seq"}, "insert", 41, {"w"}};
  EXPECT_EQ(compact(rejects),
            R"({"inserted":118,"rejected":2,"rejectFile":"/tmp/rejects.csv","sequencesFixed":["t_id_seq"],)"
            R"("method":"insert","elapsedMs":41,"warnings":["w"]})");

  // The missing port and TLS settings must appear as null, in contrast to the dropped "rejectFile"
  // above.
  ParsedConnection parsed{Engine::postgres, "db.local", std::nullopt,     "ana", "shop", "shop on db.local",
                          std::nullopt,     "secret",   {"no port given"}};
  EXPECT_EQ(compact(parsed),
            R"({"engine":"postgres","host":"db.local","port":null,"username":"ana","database":"shop",)"
            R"("name":"shop on db.local","tls":null,"password":"secret","warnings":["no port given"]})");
  // Once set, the TLS settings become a nested object that follows the same rule, with null for
  // its three empty paths.
  parsed.tls = TlsConfig{TlsMode::verify_full, std::nullopt, std::nullopt, std::nullopt, false};
  parsed.port = 5432;
  EXPECT_NE(compact(parsed).find(R"("port":5432,)"), std::string::npos);
  EXPECT_NE(compact(parsed).find(R"("tls":{"mode":"verify-full","caPath":null,"clientCertPath":null,)"
                                 R"("clientKeyPath":null,"trustServerCertificate":false},)"),
            std::string::npos);

  EXPECT_EQ(compact(SshHostEntry{"bastion", {}, {}, {}, {}, {}}),
            R"({"alias":"bastion","hostName":null,"user":null,"port":null,"identityFile":null,"proxyJump":null})");

  // Zero rows and empty lists are still written, so a reader can count on all five keys.
  EXPECT_EQ(compact(DumpResult{3, 0, {"a", "b", "c"}, {}, {}}),
            R"({"tables":3,"rows":0,"order":["a","b","c"],"cycles":[],"warnings":[]})");
  EXPECT_EQ(record::to_json_value(DumpResult{1, 2, {"a"}, {"a"}, {"w"}}).dump(),
            R"({"cycles":["a"],"order":["a"],"rows":2,"tables":1,"warnings":["w"]})");
}

TEST(OperationResultsWrite, RoundTripsTheDeclaredForms) {
  expect_round_trip(DumpResult{2, 9, {"a", "b"}, {"b"}, {"cycle"}});
  expect_round_trip(RowDiff{{1, "x", nullptr}, {1, "y", nlohmann::json::object()}, {1, 2}});
  // This pair covers both states of `reject_file`. In the second the key is absent from the JSON,
  // and reading has to give back nullopt.
  expect_round_trip(BulkImportResult{1, 1, "r.csv", {}, "m", 0, {}});
  expect_round_trip(BulkImportResult{1, 0, std::nullopt, {"s"}, "m", 7, {"w"}});
  // Mixes set and empty optionals, at the top level and inside the TLS settings, so null has to
  // come back as nullopt at both depths.
  expect_round_trip(ParsedConnection{Engine::mssql,
                                     "h",
                                     1433,
                                     std::nullopt,
                                     std::nullopt,
                                     "n",
                                     TlsConfig{TlsMode::require, "ca.pem", std::nullopt, std::nullopt, true},
                                     std::nullopt,
                                     {}});
  expect_round_trip(SshHostEntry{"a", "h", "u", 2222, "~/.ssh/id", "j"});
}

}  // namespace
}  // namespace pelmar
