/*
 * Pins down the JSON forms of the library, history and session records: what is written, what is
 * accepted with defaults, and the exact text of refusals. The helpers from request_test do the
 * reading and comparing, so most cases are a JSON text beside the expected value or message.
 * Messages are compared word for word, which makes a changed wording or field order show up here.
 * Each test builds its own records; those that need a history entry start from sample_entry and
 * alter their copy.
 */
#include "records/library_records.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;
using request_test::text_error;
using request_test::value_error;

// Leaves params, row_count and error unset, so a test sees the absent forms until it fills them
// in. The SQL holds a line break, a tab, quotes and a non-ASCII letter to exercise escaping, the
// start time needs more than 32 bits, and the duration is negative to show that the field is
// signed.
HistoryEntry sample_entry() {
  HistoryEntry entry;
  entry.connection_id = "c1";
  entry.sql = "select *\n\tfrom \"t\" -- é";
  entry.started_at_ms = 1700000000000;
  entry.duration_ms = -5;
  entry.status = "ok";
  return entry;
}

TEST(LibraryRecords, RoundTripEveryForm) {
  // The values follow the member order name, connection, description, params, chart, extra.
  // Description stays absent between present neighbours, so a mix of null and text is covered as
  // well as the empty header below.
  LibraryHeader header{"Orders", "prod", std::nullopt, {{"id", "int", std::nullopt}}, "bar", {{"owner", "me"}}};
  request_test::expect_round_trip(header);
  request_test::expect_round_trip(LibraryHeader{});
  request_test::expect_round_trip(SaveDialogOptions{"Save", "a.json", {{"JSON", {"json"}}}});
  // A fractional and a negative coordinate must both survive the trip.
  request_test::expect_round_trip(WindowBounds{1.5, -2, 800, 600});
  request_test::expect_round_trip(FileAttachment{"a.png", "AAEC"});
  request_test::expect_round_trip(ClaudeSession{"s", true, "sys", ServerVersion{"PostgreSQL", "16.1", "PG 16"}, "m"});
  auto entry = sample_entry();
  entry.params = std::vector<HistoryParam>{{"id", "", std::nullopt}, {"n", "text", "x"}};
  // The total is 7 while the page holds two entries: it is a separate number, not the length of
  // the list.
  request_test::expect_round_trip(HistoryPage{{entry, sample_entry()}, 7});
}

TEST(LibraryRecords, AbsentValuesAndDefaults) {
  const auto header = read_ok<LibraryHeader>("{}");
  EXPECT_EQ(header, LibraryHeader{});
  // Absent optionals are written as null and empty lists as [], so every key of the header
  // appears, in this order.
  EXPECT_EQ(compact(header),
            R"({"name":null,"connection":null,"description":null,"params":[],"chart":null,"extra":[]})");
  EXPECT_EQ(read_ok<HeaderParam>(R"({"name": "id"})"), (HeaderParam{"id", std::nullopt, std::nullopt}));
  // Each extra is an array of exactly two strings, key then value, rather than an object member.
  EXPECT_EQ(read_ok<LibraryHeader>(R"({"extra": [["k", "v"]]})").extra,
            (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  EXPECT_EQ(read_ok<SaveDialogOptions>("{}"), SaveDialogOptions{});
  EXPECT_EQ(read_ok<WindowBounds>(R"({"x": 1, "y": 2, "width": 300, "height": 200.5})"),
            (WindowBounds{1, 2, 300, 200.5}));
  // A missing version reads as absent, while the other four keys of the session are given here.
  EXPECT_EQ(read_ok<ClaudeSession>(R"({"sessionId": "s", "started": false, "system": "", "model": "m"})").version,
            std::nullopt);

  // The history parameter's type defaults to the empty string, not "auto".
  EXPECT_EQ(read_ok<HistoryParam>(R"({"name": "id"})"), (HistoryParam{"id", "", std::nullopt}));
  // The array form fills the fields by position, and the elements missing at its end take the same
  // defaults as missing keys.
  EXPECT_EQ(read_ok<HistoryParam>(R"(["id"])"), (HistoryParam{"id", "", std::nullopt}));
  EXPECT_EQ(compact(HistoryParam{"id", "", std::nullopt}), R"({"name":"id","type":"","value":null})");
}

TEST(LibraryRecords, LibrarySettingsFromText) {
  auto settings = read_library_settings(R"({"root": null})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, LibrarySettings{});
  // The unknown key "extra" is skipped without an error, and the missing "writable" list is no
  // error either.
  settings = read_library_settings(R"({"root": "/q", "picked": ["/a", "/b"], "extra": 1})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->root, std::filesystem::path("/q"));
  EXPECT_EQ(settings->picked.size(), 2u);
  // The file form is indented by two spaces, unlike the compact replies, and still writes the
  // empty values.
  EXPECT_EQ(*record::to_file_json(LibrarySettings{}), "{\n  \"root\": null,\n  \"picked\": [],\n  \"writable\": []\n}");

  // Errors from text end with a position. Column 15 is the last character of null, the point where
  // the wrong value has been read.
  EXPECT_EQ(text_error<LibrarySettings>(R"({"picked": null})"),
            "invalid type: null, expected a sequence at line 1 column 15");
  // Column 21 is the closing quote of the second "root", so the repeat is refused at the key,
  // before its value is looked at.
  EXPECT_EQ(text_error<LibrarySettings>(R"({"root": "/a", "root": "/b"})"),
            "duplicate field `root` at line 1 column 21");
  // The message says "struct Settings", not the C++ type name, so renaming the C++ type must leave
  // this text alone.
  EXPECT_EQ(text_error<LibrarySettings>("5"), "invalid type: integer `5`, expected struct Settings at line 1 column 1");
}

TEST(LibraryRecords, Refusals) {
  // An extra that is too short and one that is too long give different messages, and "k=v" is not
  // split into a pair. An absent params list is accepted elsewhere, but an explicit null is not.
  expect_refusals<LibraryHeader>({
      {R"({"extra": [["k"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"extra": [["k", "v", "w"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"extra": ["k=v"]})", "invalid type: string \"k=v\", expected a tuple of size 2"},
      {R"({"extra": [["k", 1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"params": null})", "invalid type: null, expected a sequence"},
      {R"({"params": [{"type": "int"}]})", "missing field `name`"},
  });
  // The filters key may be left out, yet each filter that is given needs both its name and its
  // extensions.
  expect_refusals<SaveDialogOptions>({
      {R"({"filters": [{"extensions": ["json"]}]})", "missing field `name`"},
      {R"({"filters": [{"name": "JSON"}]})", "missing field `extensions`"},
      {R"({"filters": null})", "invalid type: null, expected a sequence"},
  });
  // Whole numbers are accepted for these f64 fields, but a numeric string such as "1" is not
  // converted.
  expect_refusals<WindowBounds>({
      {R"({"x": 1, "y": 2, "width": 3})", "missing field `height`"},
      {R"({"x": "1", "y": 2, "width": 3, "height": 4})", "invalid type: string \"1\", expected f64"},
      {R"({"x": null, "y": 2, "width": 3, "height": 4})", "invalid type: null, expected f64"},
  });
  expect_refusals<FileAttachment>({{R"({"name": "a.txt"})", "missing field `data`"}});
  // The second case is about the nested object: the session's own version is optional, but once
  // given it must hold its own `version` field, which {"product": "p"} lacks.
  expect_refusals<ClaudeSession>({
      {R"({"sessionId": "s", "started": true, "system": ""})", "missing field `model`"},
      {R"({"sessionId": "s", "started": true, "system": "", "version": {"product": "p"}, "model": "m"})",
       "missing field `version`"},
  });
  // A missing type becomes the empty string, whereas a null type is refused. The array form has
  // three places, so a fourth element is an error even when the first three fit.
  expect_refusals<HistoryParam>({
      {R"({"type": "int"})", "missing field `name`"},
      {R"({"name": "a", "type": null})", "invalid type: null, expected a string"},
      {R"(["a", "", null, 1])", "invalid length 4, expected fewer elements in array"},
  });
  // Reading from a parsed value gives the same kind of message as reading from text, without the
  // line and column.
  EXPECT_EQ(value_error<HistoryEntry>("5"), "invalid type: integer `5`, expected struct HistoryEntry");
}

TEST(HistoryEntryRecord, WritesParamsOnlyWhenPresent) {
  auto entry = sample_entry();
  EXPECT_EQ(serialize_history_entry(entry),
            R"({"connectionId":"c1","sql":"select *\n\tfrom \"t\" -- é","startedAtMs":1700000000000,)"
            R"("durationMs":-5,"status":"ok","rowCount":null,"error":null})");
  // An empty list is present, so the key comes back as [], and a row count of 0 is written as 0
  // rather than null.
  entry.params = std::vector<HistoryParam>{};
  entry.row_count = 0;
  EXPECT_EQ(serialize_history_entry(entry),
            R"({"connectionId":"c1","sql":"select *\n\tfrom \"t\" -- é","startedAtMs":1700000000000,)"
            R"("durationMs":-5,"status":"ok","rowCount":0,"error":null,"params":[]})");
  EXPECT_EQ(serialize_history_page_reply(HistoryPage{}), R"({"entries":[],"total":0})");
}

TEST(HistoryEntryRecord, ReadsAndMatchesItsEightKeys) {
  // A null params reads as absent, the same as a missing key, and the missing rowCount and error
  // are accepted too.
  const auto entry = read_ok<HistoryEntry>(
      R"({"connectionId": "c", "sql": "s", "startedAtMs": 1, "durationMs": 2, "status": "ok", "params": null,)"
      R"( "x": 1})");
  EXPECT_FALSE(entry.params);
  // An empty array must stay distinct from null, since the writer treats the two differently.
  EXPECT_EQ(read_ok<HistoryEntry>(R"({"connectionId": "c", "sql": "s", "startedAtMs": 1, "durationMs": 2,)"
                                  R"( "status": "ok", "params": []})")
                .params,
            std::vector<HistoryParam>{});
  // With several fields missing, the first in record order is named: the second text lacks both
  // sql and status and reports sql. A start time of 1.0 is refused although it is whole, because
  // it is written as a floating point number.
  expect_refusals<HistoryEntry>({
      {R"({"status": "ok"})", "missing field `connectionId`"},
      {R"({"connectionId": "c", "startedAtMs": 1, "durationMs": 2})", "missing field `sql`"},
      {R"({"connectionId": "c", "sql": "s", "startedAtMs": 1.0, "durationMs": 2, "status": "ok"})",
       "invalid type: floating point `1.0`, expected i64"},
  });
  // Indexes count from zero in the order the keys are written, so status is 4 and params, the
  // eighth, is 7. Matching is case-sensitive: "Params" finds nothing.
  const std::pair<std::string_view, std::optional<std::size_t>> keys[] = {
      {"connectionId", 0}, {"status", 4}, {"params", 7}, {"Params", std::nullopt}, {"rows", std::nullopt}};
  for (const auto& [key, index] : keys) EXPECT_EQ(match_history_entry_field(key), index) << key;
}

}  // namespace
}  // namespace pelmar
