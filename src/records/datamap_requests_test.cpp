/*
 * Pins the JSON contract of the data-map records from both sides. Values are written and read
 * back, exact reply texts are compared, and malformed input is matched against its full error
 * message. The two halves complement each other: a round trip would miss a key renamed in both
 * directions, while the exact texts catch it. The cases share one sample link and the helpers in
 * request_test, and none depends on another having run.
 */
#include "records/datamap_requests.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;

// Built by position, so a field added or moved in VirtualFk must be matched here. Id and createdAt
// are filled in, as in a link the store has kept, while the note is absent.
VirtualFk sample_vfk() {
  return VirtualFk{"v1",   "t:public.orders", {"customer_id"},       "t:public.customers",
                   {"id"}, std::nullopt,      "2024-01-01T00:00:00Z"};
}

TEST(DataMapRequests, RoundTripEveryForm) {
  // The key values are a number, a string and an object, because the second half of a key pair is
  // free JSON and must come back with its type intact.
  request_test::expect_round_trip(FollowStart{"t:public.orders", {{"id", 5}, {"tenant", "a"}, {"doc", {{"k", 1}}}}});
  // The null inside the second row is a cell value and must survive as such. This case also
  // carries a query, so the nested record is read back as well as written.
  request_test::expect_round_trip(FollowedTable{"t:public.orders",
                                                1,
                                                "e1",
                                                "child",
                                                {"id", "total"},
                                                {{1, 2.5}, {2, nullptr}},
                                                2,
                                                true,
                                                {"total"},
                                                FollowQuery{"select * from orders where id = :id", {{"id", "5"}}}});
  request_test::expect_round_trip(SubjectResult{FollowStart{"t:c", {{"id", 1}}},
                                                {ImpactStep{"t:o", {"e1"}, 3, false, {{"o", "email"}}, "cascade"}},
                                                {"redis"},
                                                "2024-01-01T00:00:00Z"});
  request_test::expect_round_trip(MapColumnInfo{"id", "int", false, true, std::nullopt, "key"});
  request_test::expect_round_trip(sample_vfk());
  // One element for each alternative of LinkStatus, so the reader has to choose by the status tag
  // both times.
  request_test::expect_round_trip(std::vector<VfkWithStatus>{{sample_vfk(), LinkStatus{LinkStatus::Ok{}}},
                                                             {sample_vfk(), LinkStatus{LinkStatus::Missing{"gone"}}}});
  // 1001 with capped set is the count at its limit.
  request_test::expect_round_trip(VfkReference{sample_vfk(), "public", "orders", 1001, true});
  request_test::expect_round_trip(JoinPath{{{"e1", "t:a", "t:b", true, LinkStrength::observed, "N:1"}},
                                           1.5,
                                           LinkStrength::observed,
                                           {"fan-out"},
                                           "select 1",
                                           "a to b"});
  request_test::expect_round_trip(ObjectImpact{
      "t:a", {{"t:b", NodeKind::view, "b", "e1", LinkStrength::proven}}, {"q.sql"}, 3, {"select * from a"}});
  // The average must be finite here: a NaN or infinity is written as null, so the number would be
  // lost on the way back. The sample agrees with itself, 40 children over 10 parents giving 4.0.
  // Orphans stay absent, as for a link that the database enforces.
  request_test::expect_round_trip(LinkMeasure{"e1", "1:N", 10, 40, 0, 4.0, 9, 0.1, std::nullopt, false, true});
  request_test::expect_round_trip(TouchEntry{"routine", "bill", "r:bill", "writes"});
  request_test::expect_round_trip(
      PiiFinding{"users", "email", PiiCategory::email, PiiConfidence::high, 98, 100, "looks like e-mail"});
  request_test::expect_round_trip(StoryWindowTarget{"conn", "map"});
  request_test::expect_round_trip(LinkCheckReply{MapLink{"l", "a", "b", "c", "e1", LinkStrength::claim, {}},
                                                 VerifyOutcome{VerifyOutcome::Inconclusive{"no rows"}}});
}

TEST(DataMapRequests, FollowOptionsAndTheirEffectiveValues) {
  // Three ways to give nothing: null takes the early return in read_follow_options, an empty
  // object has no keys, and explicit nulls are read as absent. All must equal a default
  // FollowOptions, so the defaults 2, 20 and false appear only through the accessors and are not
  // stored in the fields.
  for (const auto* text : {"null", "{}", R"({"depth": null, "includeObserved": null, "perTable": null})"}) {
    const auto options = read_follow_options(nlohmann::json::parse(text));
    ASSERT_TRUE(options) << text;
    EXPECT_EQ(*options, FollowOptions{}) << text;
    EXPECT_EQ(options->effective_depth(), 2);
    EXPECT_EQ(options->effective_per_table(), 20);
    EXPECT_FALSE(options->effective_include_observed());
  }
  // Each row is the input, then the depth and rows per table after clamping in after_read. Zero
  // rises to 1, 9 falls to 4 and 500 to 50, while 3 and 35 are in range and stay. The last row
  // uses the largest values that the two integer types hold, which are still clamped and not
  // refused.
  const std::tuple<std::string_view, int, int> ranges[] = {
      {R"({"depth": 0, "perTable": 0})", 1, 1},
      {R"({"depth": 9, "perTable": 500})", 4, 50},
      {R"({"depth": 3, "perTable": 35})", 3, 35},
      {R"({"depth": 255, "perTable": 65535})", 4, 50},
  };
  for (const auto& [text, depth, per_table] : ranges) {
    const auto options = read_ok<FollowOptions>(text);
    EXPECT_EQ(options.effective_depth(), depth) << text;
    EXPECT_EQ(options.effective_per_table(), per_table) << text;
  }
  EXPECT_TRUE(read_ok<FollowOptions>(R"({"includeObserved": true})").effective_include_observed());

  // The integer type is checked before the clamp. Depth 255 fits in eight bits and becomes 4, but
  // 300 does not fit and is refused, and so is -1, which is not raised to 1.
  expect_refusals<FollowOptions>({
      {R"({"depth": 300})", "invalid value: integer `300`, expected u8"},
      {R"({"depth": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"depth": 1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"perTable": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"includeObserved": "yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
  // Only null counts as no options. A bare number reaches the struct reader, whose message carries
  // the record name.
  EXPECT_EQ(read_follow_options(nlohmann::json(5)).error(), "invalid type: integer `5`, expected struct FollowOptions");
}

TEST(DataMapRequests, FollowStartAndDeclaredLinkReading) {
  // An empty key list is accepted at this level, so code that needs at least one pair has to check
  // for it.
  EXPECT_EQ(read_ok<FollowStart>(R"({"table": "t", "key": []})"), (FollowStart{"t", {}}));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(read_ok<FollowStart>(R"({"table": "t", "key": [["doc", {"a": [1]}]]})").key[0].second,
            (nlohmann::json{{"a", {1}}}));
  // A key pair must have exactly two elements, and a short one and a long one give different
  // messages. A record may also come as an array of its fields in order, which is why ["t"] fails
  // on its length and not on its type.
  expect_refusals<FollowStart>({
      {R"({"table": "t", "key": [["id"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"table": "t", "key": [["id", 1, 2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"table": "t", "key": ["id"]})", "invalid type: string \"id\", expected a tuple of size 2"},
      {R"({"table": "t", "key": [[1, 1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"key": []})", "missing field `table`"},
      {R"(["t"])", "invalid length 1, expected struct FollowStart with 2 elements"},
      {"7", "invalid type: integer `7`, expected struct FollowStart"},
  });

  // The link as the user declares it, before the store has set id and createdAt.
  const VirtualFk bare{"", "t:c", {"a"}, "t:p", {"id"}, std::nullopt, ""};
  EXPECT_EQ(read_ok<VirtualFk>(R"({"child": "t:c", "childColumns": ["a"], "parent": "t:p", "parentColumns": ["id"]})"),
            bare);
  // The array form goes by position, so the empty id must be given to keep child second. The two
  // trailing fields, note and createdAt, may be left off because they are defaulted.
  EXPECT_EQ(read_ok<VirtualFk>(R"(["", "t:c", ["a"], "t:p", ["id"]])"), bare);
  // Keys follow the order of record_fields, and an absent note is written as null, not left out.
  EXPECT_EQ(compact(bare),
            R"({"id":"","child":"t:c","childColumns":["a"],"parent":"t:p","parentColumns":["id"],"note":null,)"
            R"("createdAt":""})");
  // An empty note stays an empty string and is not turned into an absent one.
  EXPECT_EQ(read_ok<VirtualFk>(R"({"child": "c", "childColumns": [], "parent": "p", "parentColumns": [],
                                   "note": ""})")
                .note,
            "");
  // A default covers a missing key, not a null: createdAt is a plain string, so null is refused.
  // The array with four elements stops before parentColumns, which is required, whereas five were
  // enough above.
  expect_refusals<VirtualFk>({
      {R"({"child": "c", "childColumns": [], "parent": "p", "parentColumns": [], "createdAt": null})",
       "invalid type: null, expected a string"},
      {R"({"childColumns": [], "parent": "p", "parentColumns": []})", "missing field `child`"},
      {R"(["", "c", [], "p"])", "invalid length 4, expected struct VirtualFk with 7 elements"},
  });
  // This needs the raw text, since a parsed JSON object keeps one value per key. The repeat is
  // refused even though both values are equal. Column 22 is the closing quote of the second key,
  // so the error comes before its value is read.
  EXPECT_EQ(request_test::text_error<VirtualFk>(R"({"child": "a", "child": "a"})"),
            "duplicate field `child` at line 1 column 22");
  EXPECT_EQ(serialize_virtual_fk(bare), compact(bare));
  // Pins the file form exactly: two spaces of indent, one array element per line and no newline at
  // the end.
  EXPECT_EQ(serialize_virtual_fk_pretty(bare),
            "{\n  \"id\": \"\",\n  \"child\": \"t:c\",\n  \"childColumns\": [\n    \"a\"\n  ],\n"
            "  \"parent\": \"t:p\",\n  \"parentColumns\": [\n    \"id\"\n  ],\n  \"note\": null,\n"
            "  \"createdAt\": \"\"\n}");
}

TEST(DataMapRequests, RepliesWriteEveryKey) {
  // The pair becomes an array of two, link first. The status tag sits in the same object as the
  // alternative's own fields.
  EXPECT_EQ(compact(std::vector<VfkWithStatus>{{sample_vfk(), LinkStatus{LinkStatus::Missing{"column a is gone"}}}}),
            R"([[{"id":"v1","child":"t:public.orders","childColumns":["customer_id"],"parent":"t:public.customers",)"
            R"("parentColumns":["id"],"note":null,"createdAt":"2024-01-01T00:00:00Z"},)"
            R"({"status":"missing","what":"column a is gone"}]])");
  EXPECT_EQ(compact(LinkStatus{LinkStatus::Ok{}}), R"({"status":"ok"})");

  // A start table has hop 0 and an empty via, since no link led to it. The unknown total and the
  // missing query still appear, as null.
  FollowedTable start{"t:o", 0, "", "start", {"id"}, {{1}}, std::nullopt, false, {}, std::nullopt};
  EXPECT_EQ(compact(start), R"({"node":"t:o","hop":0,"via":"","direction":"start","columns":["id"],"rows":[[1]],)"
                            R"("total":null,"more":false,"masked":[],"query":null})");
  EXPECT_EQ(compact(FollowQuery{"select 1", {{"id", "5"}}}), R"({"sql":"select 1","params":[["id","5"]]})");
  EXPECT_EQ(compact(SubjectResult{FollowStart{"t", {{"id", 1}}}, {}, {}, "g"}),
            R"({"subject":{"table":"t","key":[["id",1]]},"tables":[],"notChecked":[],"generatedAt":"g"})");
  EXPECT_EQ(compact(MapColumnInfo{"a", "text", true, false, std::nullopt, std::nullopt}),
            R"({"name":"a","dataType":"text","nullable":true,"primaryKey":false,"foreignKey":null,"comment":null})");
  // Only the opening is compared, seven characters, because the nested link's text is pinned in
  // full above.
  EXPECT_EQ(compact(VfkReference{sample_vfk(), std::nullopt, "o", 0, false}).substr(0, 7), R"({"vfk":)");
  EXPECT_EQ(compact(PathHop{"e", "a", "b", false, LinkStrength::assumed, std::nullopt}),
            R"({"edge":"e","from":"a","to":"b","forward":false,"strength":"assumed","cardinality":null})");
  // JSON has no NaN, so the cost becomes null. The text is compared because NaN never equals
  // itself, which would fail a round trip.
  EXPECT_EQ(compact(JoinPath{{}, NAN, LinkStrength::claim, {}, "s", "x"}),
            R"({"hops":[],"cost":null,"weakest":"claim","warnings":[],"sql":"s","explanation":"x"})");
  EXPECT_EQ(compact(Neighbor{"n", NodeKind::materialized_view, "m", "e", LinkStrength::proven}),
            R"({"node":"n","kind":"materialized_view","name":"m","via":"e","strength":"proven"})");
  EXPECT_EQ(compact(ObjectImpact{"n", {}, {}, 0, {}}),
            R"({"node":"n","objects":[],"savedQueries":[],"historyCount":0,"historyRecent":[]})");
  // Infinity is written as null too. The first raw string needs the delimiter j because the shape
  // ends in a parenthesis followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(
      compact(LinkMeasure{"e", "N:M (via tags)", 100000, 100000, 0, INFINITY, 7, 0.25, std::nullopt, true, false}),
      R"j({"edge":"e","shape":"N:M (via tags)","parents":100000,"childrenChecked":100000,"min":0,"avg":null,)j"
      R"("max":7,"childless":0.25,"orphans":null,"sampled":true,"fanOut":false})");
  EXPECT_EQ(compact(TouchEntry{"query", "saved q", std::nullopt, "reads"}),
            R"({"kind":"query","label":"saved q","node":null,"detail":"reads"})");
  EXPECT_EQ(compact(PiiFinding{"u", "dob", PiiCategory::date_of_birth, PiiConfidence::medium, 3, 10, "r"}),
            R"({"table":"u","column":"dob","category":"date_of_birth","confidence":"medium","matched":3,)"
            R"("sampled":10,"reason":"r"})");
  EXPECT_EQ(compact(StoryWindowTarget{"c", "m"}), R"({"id":"c","map":"m"})");
  EXPECT_EQ(compact(LinkCheckReply{MapLink{"l", "a", "b", "c", std::nullopt, std::nullopt, {}},
                                   VerifyOutcome{VerifyOutcome::Inconclusive{"no rows"}}}),
            R"({"link":{"id":"l","from":"a","to":"b","label":"c","edge":null,"strength":null,"evidence":[]},)"
            R"("result":{"outcome":"inconclusive","reason":"no rows"}})");
  // An enum value is written as the name at its position in enum_names, so the two lists must keep
  // the same order. Here card_number is third in both.
  EXPECT_EQ(pii_category_value(PiiCategory::card_number), "card_number");
  EXPECT_EQ(pii_confidence_value(PiiConfidence::low), "low");
}

TEST(DataMapRequests, KeyMatchers) {
  struct Case {
    // Plain function pointers let matchers for different record types share one table.
    std::optional<std::size_t> (*match)(std::string_view);
    std::string_view key;
    std::optional<std::size_t> index;
  };
  // The index is the field's position in record_fields, from 0: id, child, childColumns, parent,
  // parentColumns makes parentColumns 4. Readers that go key by key depend on these numbers, so
  // reordering fields must fail here. Empty braces mean no match. Case and spelling count, so Map
  // and updated_at are not found, while both spellings of expected rows give 2.
  const Case cases[] = {
      {match_object_note_field, "id", 0},
      {match_object_note_field, "updatedAt", 4},
      {match_object_note_field, "updated_at", {}},
      {match_virtual_fk_field, "parentColumns", 4},
      {match_virtual_fk_field, "createdAt", 6},
      {match_virtual_fk_field, "created", {}},
      {match_map_in_field, "title", 0},
      {match_map_in_field, "map", 10},
      {match_map_in_field, "Map", {}},
      {match_step_in_field, "warn", 5},
      {match_step_in_field, "sql", {}},
      {match_table_in_field, "name", 0},
      {match_table_in_field, "status", 4},
      {match_table_in_field, "node", {}},
      {match_step_arg_field, "title", 0},
      {match_step_arg_field, "sql", 1},
      {match_step_arg_field, "expected_rows", 2},
      {match_step_arg_field, "expectedRows", 2},
      {match_step_arg_field, "ExpectedRows", {}},
  };
  for (const auto& [match, key, index] : cases) EXPECT_EQ(match(key), index) << key;
}

}  // namespace
}  // namespace pelmar
