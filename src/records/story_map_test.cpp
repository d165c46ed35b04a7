/*
 * Pins how story maps are stored and how the drawing tool's input is read. One sample map feeds
 * the round trips and, as compact text, the file tests; smaller literals cover single elements.
 * The stored records and their input forms are tested apart because they differ in what may be
 * missing: a key refused in one can take a default in the other. Errors come in two kinds, with a
 * position when text is read and without one when a parsed value is.
 */
#include "records/story_map.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;
using request_test::text_error;

// Covers both sides of the optional fields in tables and links: the first table has a schema and
// rows, the second neither; l1 has edge, strength and evidence, l2 none. follow stays none.
StoryMap sample_map() {
  StoryMap map;
  map.title = "Orders";
  map.question = "How do orders flow?";
  map.summary = "Orders point at customers.";
  map.lanes = {{"sales", "Sales", "cart"}};
  map.tables = {{"t:public.orders", "orders", "public", "sales", "table", "one row per order", Status::in_use, 1200},
                {"t:main.legacy", "legacy", std::nullopt, "sales", "archive", "old", Status::legacy, std::nullopt}};
  map.routines = {{"r:public.bill", "bill", "bills orders", {"t:public.orders"}, {}}};
  // t:public.customers, t:a and t:b match no table of the map. The round trips still succeed
  // because reading resolves no references.
  map.links = {{"l1",
                "t:public.orders",
                "t:public.customers",
                "placed by",
                "e1",
                LinkStrength::proven,
                {Evidence{EvidenceKind::declared_fk, "fk", {"customer_id"}, {"id"}, "2024-01-01T00:00:00Z"}}},
               {"l2", "t:a", "t:b", "guess", std::nullopt, std::nullopt, {}}};
  map.findings = {{Severity::warn, "no index", {"t:public.orders"}}};
  map.steps = {{"Start", "An order is placed", {"t:public.orders"}, {"l1"}, {}, false}};
  map.created_at = "2024-05-06T07:08:09Z";
  return map;
}

TEST(StoryMapRecords, RoundTripEveryForm) {
  const auto map = sample_map();
  request_test::expect_round_trip(map);
  // The same map serves as the current version and as history, which covers nested maps in both
  // places. The next line covers no chat and an empty history.
  request_test::expect_round_trip(StoryFile{std::string(StoryFile::kFormat), 1, "id", "conn", "chat-1", map, {map}});
  request_test::expect_round_trip(StoryFile{std::string(StoryFile::kFormat), 1, "id", "conn", std::nullopt, map, {}});
}

TEST(StoryMapRecords, AbsentValuesAreWrittenAsNull) {
  StoryMap map;
  map.created_at = "t";
  EXPECT_EQ(compact(map), R"({"title":"","question":"","summary":"","lanes":[],"tables":[],"routines":[],"links":[],)"
                          R"("findings":[],"steps":[],"follow":null,"createdAt":"t"})");
  const StoryFile file{"f", 1, "i", "c", std::nullopt, map, {}};
  const auto indented = *record::to_file_json(file);
  // In the indented form a member of the outer object stands on its own line after two spaces. The
  // leading newline and the trailing comma in the pattern pin that layout.
  EXPECT_NE(indented.find("\n  \"chat\": null,\n"), std::string::npos);
  // history is the last field, and the text ends at the closing brace without a final newline.
  EXPECT_TRUE(indented.ends_with(",\n  \"history\": []\n}")) << indented;
  EXPECT_EQ(compact(MapTable{"n", "t", std::nullopt, "l", "i", "x", Status::empty, std::nullopt}),
            R"({"node":"n","name":"t","schema":null,"lane":"l","icon":"i","note":"x","status":"empty","rows":null})");
  EXPECT_EQ(compact(MapLink{"l", "a", "b", "c", std::nullopt, std::nullopt, {}}),
            R"({"id":"l","from":"a","to":"b","label":"c","edge":null,"strength":null,"evidence":[]})");
}

TEST(StoryMapRecords, ReadingElements) {
  EXPECT_EQ(
      read_ok<MapTable>(R"({"node": "n", "name": "t", "lane": "l", "icon": "i", "note": "x", "status": "issue"})"),
      (MapTable{"n", "t", std::nullopt, "l", "i", "x", Status::issue, std::nullopt}));
  // A state may also be written as an object with the state as its single key and null as the
  // value. A negative row count is kept, not clamped to 0.
  EXPECT_EQ(read_ok<MapTable>(R"({"node": "n", "name": "t", "lane": "l", "icon": "i", "note": "x",
                                  "status": {"legacy": null}, "rows": -5})")
                .rows,
            -5);
  // Six elements are enough for seven fields because the last, evidence, has a default.
  EXPECT_EQ(read_ok<MapLink>(R"(["l", "a", "b", "c", null, null])"),
            (MapLink{"l", "a", "b", "c", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(read_ok<Lane>(R"(["id", "label", "icon"])"), (Lane{"id", "label", "icon"}));
  EXPECT_EQ(read_ok<Lane>(R"({"id": "a", "label": "b", "icon": "c", "color": "red"})"), (Lane{"a", "b", "c"}));

  // Leaves the object open after a comma, so each case below adds a status, perhaps rows, and the
  // closing brace.
  constexpr std::string_view kTable = R"({"node": "n", "name": "t", "lane": "l", "icon": "i", "note": "x", )";
  // 9223372036854775808 is a whole number but exceeds the signed 64-bit range, so it is an invalid
  // value; 12.5 is already of the wrong type.
  expect_refusals<MapTable>({
      {std::string(kTable) + R"("status": "In_Use"})",
       "unknown variant `In_Use`, expected one of `in_use`, `empty`, `legacy`, `issue`"},
      {std::string(kTable) + R"("status": {"legacy": 1}})", "invalid type: integer `1`, expected unit"},
      {std::string(kTable) + R"("status": "empty", "rows": 12.5})",
       "invalid type: floating point `12.5`, expected i64"},
      {std::string(kTable) + R"("status": "empty", "rows": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
  expect_refusals<MapLink>({
      {R"({"id": "l", "from": "a", "to": "b", "label": "c", "evidence": null})",
       "invalid type: null, expected a sequence"},
      {R"(["l", "a", "b", "c", null])", "invalid length 5, expected struct MapLink with 7 elements"},
  });
  expect_refusals<Lane>({{R"(["id", "label"])", "invalid length 2, expected struct Lane with 3 elements"}});
  // The last input lacks both severity and tables; severity is named because it comes first in the
  // field list.
  expect_refusals<Finding>({
      {R"({"severity": "warning", "text": "t", "tables": []})", "unknown variant `warning`, expected `info` or `warn`"},
      {R"({"severity": "info", "text": "t"})", "missing field `tables`"},
      {R"({"text": "t"})", "missing field `severity`"},
  });
  expect_refusals<Step>({
      {R"({"title": "a", "text": "b", "tables": [], "links": [], "routines": [], "warn": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"title": "a", "text": "b", "tables": [], "links": [], "routines": [], "warn": 1})",
       "invalid type: integer `1`, expected a boolean"},
  });
  // Column 22 is the closing quote of the second "title". The repeat is refused even though both
  // values are equal.
  EXPECT_EQ(text_error<Step>(R"({"title": "a", "title": "a"})"), "duplicate field `title` at line 1 column 22");
}

TEST(StoryMapRecords, ReadingTheFile) {
  const auto map_text = compact(sample_map());
  // The file still reads with a foreign format, another version number and an unknown key, and it
  // keeps the first two as given. chat is missing and gives none.
  auto file = record::read_text<StoryFile>(
      R"({"format": "other", "version": 2, "id": "i", "connectionId": "c", "note": "x", "current": )" + map_text +
      R"(, "history": []})");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->format, "other");
  EXPECT_EQ(file->version, 2u);
  EXPECT_FALSE(file->chat);

  const std::string no_history =
      R"({"format": "f", "version": 1, "id": "i", "connectionId": "c", "current": )" + map_text + "}";
  // That history is missing is known only at the closing brace. The text is one line and the brace
  // is its last character, so the column equals the size of the text.
  EXPECT_EQ(text_error<StoryFile>(no_history),
            "missing field `history` at line 1 column " + std::to_string(no_history.size()));
  // 4294967296 is one above the largest unsigned 32-bit value. The version's own fault is reported
  // although the other fields are missing as well.
  for (const auto* version : {"-1", "4294967296", "1.5"}) {
    const std::string text = std::string(R"({"version": )") + version + "}";
    EXPECT_NE(text_error<StoryFile>(text).find("expected u32"), std::string::npos) << version;
  }
  EXPECT_EQ(request_test::value_error<StoryMap>(R"({"title": "", "question": "", "summary": "", "lanes": [],
      "tables": [], "routines": [], "links": [], "findings": [], "steps": []})"),
            "missing field `createdAt`");
}

// The drawing tool's arguments: a value, so messages carry no position.
TEST(StoryMapRecords, ReadingTheToolInput) {
  // Keys match by exact case, so "Title" is an unknown key, and unknown keys are ignored whatever
  // their value's type. The four required fields alone are enough.
  const auto minimal = read_ok<MapIn>(R"({"title": "t", "lanes": [], "tables": [], "steps": [], "Title": 1, "id": 2})");
  EXPECT_EQ(minimal, (MapIn{"t", "", "", {}, {}, {}, {}, {}, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok<MapIn>(R"({"title": "t", "lanes": [], "tables": [], "steps": [], "follow": null, "map": ""})").map,
            "");
  EXPECT_EQ(read_ok<LaneIn>(R"(["a", "b"])"), (LaneIn{"a", "b", ""}));
  // null holds the place of severity so that "x" lands on text; tables, past the end, becomes an
  // empty list.
  EXPECT_EQ(read_ok<FindingIn>(R"([null, "x"])"), (FindingIn{std::nullopt, "x", {}}));
  EXPECT_EQ(read_ok<TableIn>(R"({"name": "n", "lane": "l", "status": {"legacy": null}})").status, Status::legacy);
  EXPECT_EQ(read_ok<TableIn>(R"({"name": "n", "lane": "l", "status": null})").status, std::nullopt);
  EXPECT_EQ(read_ok<FindingIn>(R"({"text": "x", "severity": null})").severity, std::nullopt);
  EXPECT_EQ(read_ok<StepIn>(R"({"title": "a", "text": "b", "links": [["x", "y", "z"], []]})").links,
            (std::vector<std::vector<std::string>>{{"x", "y", "z"}, {}}));

  // A value that is itself JSON text in a string is refused, not parsed a second time. Faults
  // inside a list name the element's record: "orders" within tables is reported against TableIn,
  // while "orders" in place of the list is reported against a sequence.
  expect_refusals<MapIn>({
      {R"("{\"title\": \"t\"}")", R"(invalid type: string "{\"title\": \"t\"}", expected struct MapIn)"},
      {R"(null)", "invalid type: null, expected struct MapIn"},
      {R"({"title": "t", "lanes": [], "tables": []})", "missing field `steps`"},
      {R"({"lanes": [], "tables": []})", "missing field `title`"},
      {R"({"Title": "t", "lanes": [], "tables": [], "steps": []})", "missing field `title`"},
      {R"({"title": "t", "lanes": [], "tables": [], "steps": [], "question": null})",
       "invalid type: null, expected a string"},
      {R"({"title": "t", "lanes": [], "tables": [], "steps": [], "routines": null})",
       "invalid type: null, expected a sequence"},
      {R"({"title": "t", "lanes": [], "tables": "orders", "steps": []})",
       R"(invalid type: string "orders", expected a sequence)"},
      {R"({"title": "t", "lanes": [], "tables": ["orders"], "steps": []})",
       R"(invalid type: string "orders", expected struct TableIn)"},
      // "lanes" sorts before "title", so its fault is the one reported.
      {R"({"title": 1, "lanes": 2, "tables": [], "steps": []})", "invalid type: integer `2`, expected a sequence"},
      {R"(["t"])", "invalid length 3, expected struct MapIn with 11 elements"},
  });
  // The object form of a state needs exactly one key, so none and two are refused with the same
  // message. A status of null is accepted, but a number is not.
  expect_refusals<TableIn>({
      {R"({"name": "n", "lane": "l", "status": "In_Use"})",
       "unknown variant `In_Use`, expected one of `in_use`, `empty`, `legacy`, `issue`"},
      {R"({"name": "n", "lane": "l", "status": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "n", "lane": "l", "status": {"empty": null, "issue": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name": "n", "lane": "l", "status": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"name": 5, "lane": "l"})", "invalid type: integer `5`, expected a string"},
  });
  expect_refusals<StepIn>({
      {R"({"title": "a", "text": "b", "warn": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"title": "a", "text": "b", "warn": null})", "invalid type: null, expected a boolean"},
      {R"({"title": "a", "text": "b", "links": ["x", "y"]})", R"(invalid type: string "x", expected a sequence)"},
  });
  expect_refusals<LaneIn>({{R"(["a", "b", "c", "d"])", "invalid length 4, expected fewer elements in array"}});
  // With an empty array severity falls back to none at place 0, and text at place 1 is the first
  // required field without an element, hence length 1.
  expect_refusals<FindingIn>({
      {R"([])", "invalid length 1, expected struct FindingIn with 3 elements"},
      {R"({"text": "x", "severity": "warning"})", "unknown variant `warning`, expected `info` or `warn`"},
  });
}

TEST(StoryMapRecords, SummaryOfTheList) {
  const StoryMapSummary summary{"0f8fad5b-d9cb-469f-a165-70867728950e", "Orders", "How?", "2024-05-06T07:08:09Z", 2, 1};
  request_test::expect_round_trip(summary);
  // updated_at is written as updatedAt, and tables and steps are plain numbers here, not lists as
  // in the map itself.
  EXPECT_EQ(compact(summary), R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Orders","question":"How?",)"
                              R"("updatedAt":"2024-05-06T07:08:09Z","tables":2,"steps":1})");
}

}  // namespace
}  // namespace pelmar
