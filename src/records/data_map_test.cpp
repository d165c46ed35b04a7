/*
 * Pins down the JSON of the map records, the refusals on reading, and the views built for agents.
 * Two helpers make sample evidence and a sample edge, and the other tests vary only what they look
 * at. Written text is compared whole, so a renamed key, a changed order or a dropped null shows up
 * at once. The view tests compare against the fixed descriptions and check that the evidence's own
 * detail is gone.
 */
#include "records/data_map.hpp"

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

// Every piece carries the same "own detail", so any trace of that text in a view would stand out.
Evidence evidence_of(EvidenceKind kind) { return Evidence{kind, "own detail", {"a"}, {"b"}, "2024-01-02T03:04:05Z"}; }

// Ids and ends stay the same, so only the evidence makes the results differ.
Edge edge_with(std::vector<Evidence> evidence) { return Edge{"e:1", "t:orders", "t:people", std::move(evidence)}; }

TEST(DataMapWrite, KeysAreNeverLeftOut) {
  // Four optional members are empty here and must still appear as null, so that readers can count
  // on the keys.
  MapNode table{"t:public:orders", NodeKind::table, "public",     "orders",
                std::nullopt,      std::nullopt,    std::nullopt, std::nullopt};
  EXPECT_EQ(compact(table), R"({"id":"t:public:orders","kind":"table","schema":"public","name":"orders","column":null,)"
                            R"("rowEstimate":null,"sizeBytes":null,"detail":null})");
  // The same record with most optionals set: numbers are written bare, not as strings, and only
  // the schema stays null.
  MapNode column{"c:x", NodeKind::materialized_view, std::nullopt, "v", "id", 12, 4096, "sampled"};
  EXPECT_EQ(compact(column), R"({"id":"c:x","kind":"materialized_view","schema":null,"name":"v","column":"id",)"
                             R"("rowEstimate":12,"sizeBytes":4096,"detail":"sampled"})");

  // Empty lists are written as `[]` and the empty column map as `{}`; only the optional
  // `truncated` turns into null.
  DataMap complete{"2024-01-02T03:04:05Z", {}, {}, {}, std::nullopt, {}};
  EXPECT_EQ(compact(complete),
            R"({"builtAt":"2024-01-02T03:04:05Z","nodes":[],"edges":[],"notes":[],"truncated":null,"columns":{}})");
  // The column entries go in with `t:b` first, to show that the output is sorted by key and not by
  // insertion.
  DataMap cut{
      "t", {}, {edge_with({})}, {"stats timed out"}, "showing 1 of 2 tables", {{"t:b", {"id"}}, {"t:a", {"x", "y"}}}};
  EXPECT_EQ(compact(cut),
            R"({"builtAt":"t","nodes":[],"edges":[{"id":"e:1","from":"t:orders","to":"t:people","evidence":[]}],)"
            R"("notes":["stats timed out"],"truncated":"showing 1 of 2 tables",)"
            R"("columns":{"t:a":["x","y"],"t:b":["id"]}})");

  // With `capped` set the 100000 is a lower bound. The path holds one link, so this table is one
  // step from the start.
  ImpactStep step{"t:orders", {"e:1"}, 100000, true, {{"orders", "email"}, {"orders", "phone"}}, std::nullopt};
  EXPECT_EQ(compact(step), R"({"node":"t:orders","path":["e:1"],"count":100000,"capped":true,)"
                           R"("piiColumns":[["orders","email"],["orders","phone"]],"onDelete":null})");
  ContractLink contract{"e:1", "sales", "people", {"person_id"}, {"view v_sales"}};
  EXPECT_EQ(compact(contract), R"({"edge":"e:1","fromDomain":"sales","toDomain":"people","columns":["person_id"],)"
                               R"("usedBy":["view v_sales"]})");
}

TEST(DataMapWrite, VerifyOutcomeTagComesFirst) {
  // The keys after the tag follow each variant's own field list, and the nested evidence of a
  // confirmed result is written in full, empty lists included.
  const std::pair<VerifyOutcome, std::string_view> cases[] = {
      {{VerifyOutcome::Contradicted{50, 3, "3 orphans"}},
       R"({"outcome":"contradicted","checked":50,"orphans":3,"detail":"3 orphans"})"},
      {{VerifyOutcome::Inconclusive{"empty table"}}, R"({"outcome":"inconclusive","reason":"empty table"})"},
      {{VerifyOutcome::Confirmed{7, Evidence{EvidenceKind::verified_values, "ok", {}, {}, "t"}}},
       R"({"outcome":"confirmed","checked":7,"evidence":{"kind":"verified_values","detail":"ok",)"
       R"("fromColumns":[],"toColumns":[],"at":"t"}})"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(compact(outcome), text);
}

TEST(DataMapWrite, StoredEvidenceFileForm) {
  const std::vector<StoredEvidence> file{{edge_with({evidence_of(EvidenceKind::code)})}};
  // The file form indents by two spaces, puts each array element on its own line and ends right
  // after the closing bracket, without a newline.
  EXPECT_EQ(*record::to_file_json(file),
            "[\n  {\n    \"edge\": {\n      \"id\": \"e:1\",\n      \"from\": \"t:orders\",\n"
            "      \"to\": \"t:people\",\n      \"evidence\": [\n        {\n          \"kind\": \"code\",\n"
            "          \"detail\": \"own detail\",\n          \"fromColumns\": [\n            \"a\"\n          ],\n"
            "          \"toColumns\": [\n            \"b\"\n          ],\n"
            "          \"at\": \"2024-01-02T03:04:05Z\"\n        }\n      ]\n    }\n  }\n]");
}

// Each of these records is also read back, so what one run writes the next must be able to load
// without loss.
TEST(DataMapRead, RoundTripsEveryReadRecord) {
  expect_round_trip(evidence_of(EvidenceKind::imported_claim));
  expect_round_trip(edge_with({evidence_of(EvidenceKind::declared_fk), evidence_of(EvidenceKind::user_vfk)}));
  expect_round_trip(StoredEvidence{edge_with({})});
  // The line break in the text has to be escaped on writing and restored on reading. The two times
  // are plain strings here, as the record does not check their format.
  expect_round_trip(ObjectNote{"6f1c1e4a-0000-4000-8000-000000000001", "c:t:id", "the key\n", "a", "b"});
  expect_round_trip(Domain{"d1", "Sales", "ana", std::nullopt, "orders", {"t:orders"}, "2024", "bo"});
  // A domain with no tables and no optional set must survive too: each null has to come back as an
  // empty optional and not as an empty string.
  expect_round_trip(Domain{"d2", "Empty", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt});
}

TEST(DataMapRead, MissingKeysTakeTheirDefaults) {
  // Both column lists are left out and come back empty instead of failing the read.
  const auto evidence = read_ok<Evidence>(R"({"kind":"code","detail":"d","at":"t"})");
  EXPECT_TRUE(evidence.from_columns.empty());
  EXPECT_TRUE(evidence.to_columns.empty());

  const auto note = read_ok<ObjectNote>(R"({"id":"n","node":"t:x","text":"hi"})");
  EXPECT_EQ(note.created_at, "");
  // Writing the note again adds the keys that were missing, as empty strings, so a read followed
  // by a write can change the text of an older record.
  EXPECT_EQ(compact(note), R"({"id":"n","node":"t:x","text":"hi","createdAt":"","updatedAt":""})");

  // The first text has an explicit null owner, the second has no owner key and an unknown key with
  // an object in it. Both must give the same domain.
  EXPECT_EQ(read_ok<Domain>(R"({"id":"d","name":"n","owner":null,"tables":[]})"),
            read_ok<Domain>(R"({"id":"d","name":"n","tables":[],"extra":{"x":1}})"));
}

TEST(DataMapRead, Refusals) {
  // In the array form the number is the position of the first required value that is missing. Two
  // values are given, positions 2 and 3 have defaults, so the message says 4.
  expect_refusals<Evidence>({
      {R"({"kind":"code","detail":"d"})", "missing field `at`"},
      {R"({"kind":"code","detail":"d","at":"t","fromColumns":null})", "invalid type: null, expected a sequence"},
      {R"(["code","d"])", "invalid length 4, expected struct Evidence with 5 elements"},
  });
  expect_refusals<Edge>({
      {R"({"id":"e","from":"a","to":"b"})", "missing field `evidence`"},
      {R"(["e","a","b"])", "invalid length 3, expected struct Edge with 4 elements"},
  });
  // An array is taken as the record's fields by position, so an empty one lacks the edge.
  expect_refusals<StoredEvidence>({{R"([])", "invalid length 0, expected struct StoredEvidence with 1 element"}});
  expect_refusals<ObjectNote>({
      {R"({"id":"n","node":"t:x"})", "missing field `text`"},
      {R"(["n","t:x"])", "invalid length 2, expected struct ObjectNote with 5 elements"},
  });
  // Nulls count as given values: five are present, and the required `tables` would have been at
  // position 5.
  expect_refusals<Domain>({
      {R"({"id":"d","name":"n"})", "missing field `tables`"},
      {R"(["d","n",null,null,null])", "invalid length 5, expected struct Domain with 8 elements"},
  });
  // A repeated key is refused instead of the last one winning. Column 14 is the closing quote of
  // the second `"id"`.
  EXPECT_EQ(text_error<Domain>(R"({"id":"d","id":"e","name":"n","tables":[]})"),
            "duplicate field `id` at line 1 column 14");
}

TEST(DataMapRead, EvidenceKindAndLinkStrengthNames) {
  // The list follows the enum's declaration order, so adding or moving a kind changes this
  // message.
  constexpr std::string_view kAllKinds =
      "expected one of `declared_fk`, `code`, `user_vfk`, `observed_stats`, `observed_history`, `observed_time`, "
      "`verified_values`, `inferred_name`, `cross_engine`, `imported_claim`";
  // One name has the wrong style and the other the wrong case; neither is matched loosely.
  for (const std::string_view name : {"observedStats", "Declared_fk"}) {
    auto kind = record::read_text<EvidenceKind>(fmt::format("\"{}\"", name));
    ASSERT_FALSE(kind);
    // The column is that of the closing quote: 13 letters of `observedStats` plus two quotes make
    // 15.
    EXPECT_EQ(kind.error(),
              fmt::format("unknown variant `{}`, {} at line 1 column {}", name, kAllKinds, name.size() + 2));
  }
  // A name may also come as the only key of an object whose value is null.
  EXPECT_EQ(*record::read_text<EvidenceKind>(R"({"observed_time": null})"), EvidenceKind::observed_time);
  EXPECT_EQ(text_error<LinkStrength>(R"("strong")"),
            "unknown variant `strong`, expected one of `assumed`, `claim`, `observed`, `proven` at line 1 column 8");
  // Null is an answer here, meaning no strength was asked for, and the space before it is skipped.
  EXPECT_EQ(*record::read_text<std::optional<LinkStrength>>(" null"), std::nullopt);
  EXPECT_EQ(*record::read_text<std::optional<LinkStrength>>(R"("proven")"), LinkStrength::proven);
}

TEST(DataMapViews, LinkStrengthIsTheStrongestEvidence) {
  // The strongest kind stands last in two cases and in the middle in another, so taking the first
  // or the last piece would fail. The empty list must give the weakest strength.
  const std::pair<std::vector<EvidenceKind>, LinkStrength> cases[] = {
      {{}, LinkStrength::assumed},
      {{EvidenceKind::inferred_name, EvidenceKind::user_vfk}, LinkStrength::claim},
      {{EvidenceKind::cross_engine, EvidenceKind::observed_time}, LinkStrength::observed},
      {{EvidenceKind::inferred_name, EvidenceKind::declared_fk, EvidenceKind::observed_stats}, LinkStrength::proven},
      {{EvidenceKind::code}, LinkStrength::proven},
  };
  for (const auto& [kinds, strength] : cases) {
    std::vector<Evidence> evidence;
    for (const auto kind : kinds) evidence.push_back(evidence_of(kind));
    EXPECT_EQ(link_strength(evidence), strength) << kinds.size();
  }
}

TEST(DataMapViews, LinkViewDropsAdjacentRepeatsAndHidesOwnDetail) {
  // The third piece separates the last foreign key from the first two, which tells dropping
  // adjacent repeats apart from dropping all repeats.
  const auto edge = edge_with({evidence_of(EvidenceKind::declared_fk), evidence_of(EvidenceKind::declared_fk),
                               evidence_of(EvidenceKind::code), evidence_of(EvidenceKind::declared_fk)});
  const auto view = link_view(edge, "orders", "people");
  EXPECT_EQ(view.kinds,
            (std::vector<EvidenceKind>{EvidenceKind::declared_fk, EvidenceKind::code, EvidenceKind::declared_fk}));
  // The kinds shrink to three but the evidence keeps all four; the check also guards the index
  // used below.
  ASSERT_EQ(view.evidence.size(), 4u);
  // Keys come out in alphabetical order in this form, not in the order of the record's fields. The
  // detail is the fixed text for `code`, not "own detail".
  EXPECT_EQ(record::to_json_value(view.evidence[2]).dump(),
            R"({"detail":"a view, routine or trigger reads or writes it","fromColumns":["a"],"kind":"code",)"
            R"("toColumns":["b"]})");

  const auto small = link_view(edge_with({evidence_of(EvidenceKind::user_vfk)}), "o", "p");
  // The first piece needs its own delimiter because the description ends in `)"`, which would
  // close a plain raw string too early.
  EXPECT_EQ(record::to_json_value(small).dump(),
            R"j({"evidence":[{"detail":"a link a person declared (not enforced by the database)",)j"
            R"("fromColumns":["a"],"kind":"user_vfk","toColumns":["b"]}],"from":"t:orders","fromName":"o",)"
            R"("id":"e:1","kinds":["user_vfk"],"strength":"claim","to":"t:people","toName":"p"})");
}

TEST(DataMapViews, NodeViewCarriesTheRowEstimate) {
  // Size and detail are set on purpose, so that their absence from the view means they were
  // dropped, not that they were empty.
  MapNode node{"c:t:id", NodeKind::column, std::nullopt, "t", "id", 42, 8192, "detail"};
  EXPECT_EQ(record::to_json_value(node_view(node)).dump(),
            R"({"column":"id","id":"c:t:id","kind":"column","name":"t","rows":42,"schema":null})");
}

TEST(DataMapViews, EveryEvidenceKindHasItsDescription) {
  // The texts are spelled out again instead of taken from the table, so a row in the wrong place
  // is caught.
  const std::pair<EvidenceKind, std::string_view> cases[] = {
      {EvidenceKind::declared_fk, "a foreign key the database enforces"},
      {EvidenceKind::observed_stats, "joined in statement statistics"},
      {EvidenceKind::observed_history, "joined in the user's query history"},
      {EvidenceKind::verified_values, "a Verify check found the values match"},
      {EvidenceKind::inferred_name, "only named like a reference (a guess)"},
      {EvidenceKind::cross_engine, "between two connections (assumed until verified)"},
      {EvidenceKind::imported_claim, "imported from a file (a claim)"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(evidence_description(kind), text);
  // The last enumerator reads the last row, so a row missing from the table would show here as
  // assumed.
  EXPECT_EQ(evidence_strength(EvidenceKind::imported_claim), LinkStrength::claim);
  EXPECT_EQ(evidence_strength(EvidenceKind::verified_values), LinkStrength::observed);
}

}  // namespace
}  // namespace pelmar
