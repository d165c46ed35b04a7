/*
 * Checks reading back the audit folder, from one line up to whole month files, and the settings
 * file kept beside them. Most inputs are one valid record line with a single piece swapped, so a
 * failing case points at the piece that changed. File cases write raw bytes into a test folder and
 * read them through the public functions, mostly telling records apart by `seq` alone. Expected
 * values separate a failed Result from a successful one that holds no record.
 */
#include "audit/audit_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audit/audit_chain.hpp"
#include "audit/audit_settings.hpp"
#include "audit/audit_test_support.hpp"

namespace pelmar::audit {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// All 18 fields of a record, in the object form and without a line feed, so callers add the line
// ending they need. `seq` is 2 here, which a case must replace when it has to tell records apart.
constexpr std::string_view kLine =
    R"({"v":1,"seq":2,"ts":"2024-05-01T00:00:00.000Z","actor":"gui","connectionId":"c","name":"N",)"
    R"("isProduction":true,"engine":"sqlite","action":"run_query","class":"write","sql":"x","rows":3,)"
    R"("durationMs":4,"outcome":"ok","error":null,"detail":null,"prev":"p","hash":"h"})";

// Replaces the first match only. `from` must occur in the line: otherwise `find` gives npos and
// `replace` throws. An empty `to` drops a field, and `from` then has to include one neighbouring
// comma to keep the JSON valid.
std::string with(std::string_view from, std::string_view to) {
  std::string line(kLine);
  line.replace(line.find(from), from.size(), to);
  return line;
}

// In the array form position decides: 18 items end in the hash, 17 leave it out, 16 also lack
// `prev`, and 19 are too many. A hash may be absent but not null, in both forms.
TEST(AuditReader, LinesReadUnderTheFixedRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kLine), true},
      {std::string(kLine) + "\r", true},
      {" " + std::string(kLine) + " \t", true},
      {with(R"("v":1,)", R"("v":1,"extra":{"a":[1]},)"), true},
      {with(R"("engine":"sqlite")", R"("engine":{"sqlite":null})"), true},
      {with(R"("outcome":"ok")", R"("outcome":{"ok":null})"), true},
      {with(R"(,"hash":"h")", ""), true},
      {R"([1,2,"t","gui",null,null,false,null,"a","read",null,null,0,"ok",null,null,"p","h"])", true},
      {R"([1,2,"t","gui",null,null,false,null,"a","read",null,null,0,"ok",null,null,"p"])", true},
      {R"([1,2,"t","gui",null,null,false,null,"a","read",null,null,0,"ok",null,null])", false},
      {R"([1,2,"t","gui",null,null,false,null,"a","read",null,null,0,"ok",null,null,"p","h",1])", false},
      {R"([1,2,"t","gui",null,null,false,null,"a","read",null,null,0,"ok",null,null,"p",null])", false},
      {with(R"("v":1,)", R"("v":1,"v":1,)"), false},
      {with(R"(,"prev":"p")", ""), false},
      {with(R"("outcome":"ok")", R"("outcome":"OK")"), false},
      {with(R"("hash":"h")", R"("hash":null)"), false},
      {with(R"("seq":2)", R"("seq":-2)"), false},
      {with(R"("seq":2)", R"("seq":2.0)"), false},
      {with(R"("ts":"2024-05-01T00:00:00.000Z")", R"("ts":null)"), false},
      {std::string(kLine) + " x", false},
      {"\r", false},
      {"", false},
  };
  for (const auto& [line, readable] : cases) EXPECT_EQ(parse_audit_line(line).has_value(), readable) << line;
}

// The names are created out of order, so the expected order comes from the sort. Only digits are
// checked, not the month's range, which is why 2024-99 is listed.
TEST(AuditReader, ListsOnlyMonthFilesInOrder) {
  TestFolder folder;
  for (const char* name : {"2024-05.jsonl", "2023-12.jsonl", "2024-5.jsonl", "2024-05.json", "2024-05.jsonl.bak",
                           "head.json", ".lock", "settings.json", "2024-99.jsonl"})
    write_bytes(folder / name, "");
  auto files = list_audit_files(folder.path());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const fs::path& file : *files) names.push_back(file.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"2023-12.jsonl", "2024-05.jsonl", "2024-99.jsonl"}));
  EXPECT_TRUE(list_audit_files(folder / "missing")->empty());
}

TEST(AuditReader, RecordsComeNewestFirstAndOldMonthsAreNotRead) {
  TestFolder folder;
  // Reading this file fails on its invalid byte, so success with a lower bound of 2024-03 shows
  // that it was skipped unread.
  write_bytes(folder / "2024-02.jsonl", "\xff not UTF-8");
  write_bytes(folder / "2024-03.jsonl", with(R"("seq":2)", R"("seq":1)") + "\r\n" + std::string(kLine) + "\n\r\n");
  write_bytes(folder / "2024-04.jsonl", with(R"("seq":2)", R"("seq":3)"));
  const auto all = [](const Record&) { return true; };
  auto records = read_audit_records(folder.path(), std::string("2024-03-01"), all);
  ASSERT_TRUE(records) << records.error().message;
  std::vector<std::uint64_t> seqs;
  for (const Record& record : *records) seqs.push_back(record.seq);
  // April gives 3, then March is reversed from 1, 2 to 2, 1. The lone "\r" line ending March
  // yields no record.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 2, 1}));

  // Without a bound February is reached last, and its error discards the records already gathered
  // from April and March.
  auto failed = read_audit_records(folder.path(), std::nullopt, all);
  ASSERT_FALSE(failed) << "the February file is read without a lower bound";
}

TEST(AuditReader, LastRecordIsTheLastReadableLine) {
  TestFolder folder;
  const fs::path file = folder / "2024-05.jsonl";
  write_bytes(file, std::string(kLine) + "\n" + with(R"("seq":2)", R"("seq":3)") + "\n{\"torn");
  auto last = last_audit_record(file);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->seq, 3u);
  write_bytes(file, "garbage\n");
  // An unreadable file is still a successful read: the Result holds an empty optional.
  EXPECT_FALSE(*last_audit_record(file));
}

std::string record_line(std::uint64_t seq) { return with(R"("seq":2)", R"("seq":)" + std::to_string(seq)) + "\n"; }

// The last lines are read first; the whole window of 131,072 bytes only when none of them holds a record.
TEST(AuditReader, LastRecordIsFoundFromTheEndWithinTheWindow) {
  // Repeats the reader's private window size, so the two must change together.
  constexpr std::size_t kWindow = 131072;
  const std::string garbage = std::string(399, 'x') + "\n";
  std::string many;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) many += record_line(seq);
  std::string unreadable;
  for (int line = 0; line < 200; ++line) unreadable += garbage;
  const std::string seventh = record_line(7);
  // One unreadable line that, after a record, fills the window (or one byte more).
  const auto filling = [&](std::size_t bytes) { return std::string(bytes - seventh.size() - 1, 'x') + "\n"; };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> seq;
  };
  // `many` is about 53,000 bytes and each `unreadable` is 80,000: one leaves the last records
  // inside the window, two push them all out. The invalid byte is replaced before parsing, so that
  // record still reads, and its 2 differs from the 200 before it.
  const std::vector<Case> cases = {
      {"many records", many, 200},
      {"unreadable lines past the last ones", many + unreadable, 200},
      {"unreadable lines past the window", many + unreadable + unreadable, std::nullopt},
      {"a record starting the window", record_line(6) + seventh + filling(kWindow), 7},
      {"a record the window cuts", record_line(6) + seventh + filling(kWindow + 1), std::nullopt},
      {"an invalid byte inside the last record", many + with(R"("sql":"x")", "\"sql\":\"\xff\"") + "\n", 2},
  };
  for (const Case& item : cases) {
    TestFolder folder;
    const fs::path file = folder / "2024-05.jsonl";
    write_bytes(file, item.text);
    auto last = last_audit_record(file);
    ASSERT_TRUE(last) << item.name;
    EXPECT_EQ(*last ? std::optional<std::uint64_t>((*last)->seq) : std::nullopt, item.seq) << item.name;
  }
}

// A repeated key rejects the whole object, even when both values agree, while an unknown key is
// ignored. The array form gives the four settings by position.
TEST(AuditSettingsFile, MissingOrBadKeysTakeTheirDefaults) {
  const AuditSettings defaults;
  const std::vector<std::pair<std::string, AuditSettings>> cases = {
      {R"({"enabled":false})", AuditSettings{false, false, true, 365}},
      {R"({"enabled":"no"})", defaults},
      {"not json", defaults},
      {R"({"retentionDays":7,"other":1})", AuditSettings{true, false, true, 7}},
      {R"({"enabled":false,"enabled":false})", defaults},
      {R"([false,true,false,40])", AuditSettings{false, true, false, 40}},
      {R"({"retentionDays":-1})", defaults},
      {R"({"enabled":null})", defaults},
  };
  for (const auto& [text, settings] : cases) {
    TestFolder folder;
    write_bytes(folder / "settings.json", text);
    EXPECT_EQ(read_audit_settings(folder.path()), settings) << text;
  }
  TestFolder empty;
  EXPECT_EQ(read_audit_settings(empty.path()), defaults);
  // Compared as exact text, so key order, the two-space indent and the lack of a final line feed
  // are all fixed here.
  EXPECT_EQ(serialize_audit_settings(defaults),
            "{\n  \"enabled\": true,\n  \"includeReads\": false,\n  \"includeAgentReads\": true,\n  "
            "\"retentionDays\": 365\n}");
}

}  // namespace
}  // namespace pelmar::audit
