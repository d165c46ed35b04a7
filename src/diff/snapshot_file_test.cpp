/*
 * Runs the same JSON bodies through two readers, check_schema_snapshot for a file's text and
 * record::read_value for a diff side, and compares each result with an exact text. Two outcome
 * helpers flatten success or refusal into one string, which lets a table of cases cover both
 * readers. The writing tests go the other way: a fixture snapshot is written, compared with a
 * stored file byte for byte, read back and compared again. The last test pins the digits of the
 * time stamp. Expected columns are counted from the bodies, so a change to a shared body prefix
 * shifts them.
 */
#include "diff/snapshot_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/copy_sources.hpp"
#include "records/record_io.hpp"

namespace pelmar {
namespace snapshot_file_test {

// Shares a type with the refusal texts, so a case can hold either one. It works as long as no
// refusal reads exactly like this.
constexpr std::string_view kAccepted = "<read>";

// The check of a file's text, or kAccepted.
std::string file_outcome(std::string_view text) {
  // The snapshot itself is dropped here; tests that look at its members call check_schema_snapshot
  // directly.
  auto snapshot = check_schema_snapshot(text);
  return snapshot ? std::string(kAccepted) : snapshot.error();
}

// The same body as the inline snapshot of a diff side (already parsed arguments).
std::string inline_outcome(std::string_view body) {
  // The body is parsed before the reader sees it, so its refusals carry no line and column. The
  // parser keeps the last of two equal keys: "source":null followed by "source":"a" arrives as "a"
  // and is read, while the file path refuses it. A body that isn't valid JSON would throw here.
  const auto side = nlohmann::json::parse(R"({"kind":"snapshot","snapshot":)" + std::string(body) + "}");
  auto read = record::read_value<DiffSide>(side);
  return read ? std::string(kAccepted) : read.error();
}

// Joins `count` minimal tables named t0, t1 and so on, with commas only between them; 0 gives an
// empty array that is still valid JSON.
std::string with_tables(std::size_t count) {
  std::string text = R"({"format":"pelmar-schema-snapshot","version":1,"engine":"sqlite","tables":[)";
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) text += ',';
    text += R"({"table":{"name":"t)" + std::to_string(index) +
            R"(","kind":"table"},"structure":{"columns":[],"indexes":[]},"pk":[]})";
  }
  return text + "]}";
}

// nested_arrays(3) is "[[[]]]". The depth must not be negative, since it becomes an unsigned
// string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One body with the text expected from each reader; the name is what a failed comparison prints.
struct Case {
  std::string name;
  std::string body;
  std::string file;  // check_schema_snapshot of the body as a file
  std::string side;  // reading the body as a diff side's snapshot
};

// The two readers share the rules for members and types but not those for the values of format and
// version: an unknown marker or version 2 is refused in a file and read in a diff side. Version 0
// is read by both.
TEST(SnapshotReading, RulesOnBothPaths) {
  // Left without its closing brace so that cases can append members. It is 66 characters long, and
  // expected columns build on that: with `,"takenAt":` (11) and `null` (4) the refusal stands at
  // column 81.
  const std::string head = R"({"format":"pelmar-schema-snapshot","version":1,"engine":"postgres")";
  const std::string table = R"({"table":{"name":"t","kind":"table"},"structure":{"columns":[],"indexes":[]},"pk":[]})";
  const std::string object = R"({"name":"v","kind":"view"})";
  // Prefix of the refusals that come from reading the text. The unknown-format and newer-version
  // refusals have wordings of their own and don't use it.
  const std::string bad = "not a Pelmar schema baseline: ";
  // The nesting cases count the outer object as a level: 127 arrays inside it make 128 and are
  // read, 128 make 129 and are refused at column 199, which is 66 + 5 + 128. The array cases show
  // members read by position, with trailing ones that have defaults left out.
  const std::vector<Case> cases = {
      {"minimal, defaults filled", head + R"(,"tables":[]})", "<read>", "<read>"},
      {"no format", R"({"version":1,"engine":"postgres","tables":[]})",
       bad + "missing field `format` at line 1 column 45", "missing field `format`"},
      {"no version", R"({"format":"pelmar-schema-snapshot","engine":"postgres","tables":[]})",
       bad + "missing field `version` at line 1 column 67", "missing field `version`"},
      {"no tables", R"({"format":"pelmar-schema-snapshot","version":1,"engine":"postgres"})",
       bad + "missing field `tables` at line 1 column 67", "missing field `tables`"},
      {"engine outside the four", R"({"format":"pelmar-schema-snapshot","version":1,"engine":"redis","tables":[]})",
       bad + "unknown variant `redis`, expected one of `mysql`, `postgres`, `sqlite`, `mssql` at line 1 column 63",
       "unknown variant `redis`, expected one of `mysql`, `postgres`, `sqlite`, `mssql`"},
      {"marker in other case", R"({"format":"Pelmar-schema-snapshot","version":1,"engine":"mysql","tables":[]})",
       "not a Pelmar schema baseline (unknown format)", "<read>"},
      {"marker with a trailing blank",
       R"({"format":"pelmar-schema-snapshot ","version":1,"engine":"mysql","tables":[]})",
       "not a Pelmar schema baseline (unknown format)", "<read>"},
      {"foreign marker before version", R"({"format":"x","version":5,"engine":"mysql","tables":[]})",
       "not a Pelmar schema baseline (unknown format)", "<read>"},
      {"version 0", R"({"format":"pelmar-schema-snapshot","version":0,"engine":"mysql","tables":[]})", "<read>",
       "<read>"},
      {"version 2", R"({"format":"pelmar-schema-snapshot","version":2,"engine":"mysql","tables":[]})",
       "this baseline was written by a newer Pelmar (version 2)", "<read>"},
      {"version negative", R"({"format":"pelmar-schema-snapshot","version":-1,"engine":"mysql","tables":[]})",
       bad + "invalid value: integer `-1`, expected u32 at line 1 column 47",
       "invalid value: integer `-1`, expected u32"},
      {"version too large", R"({"format":"pelmar-schema-snapshot","version":4294967296,"engine":"mysql","tables":[]})",
       bad + "invalid value: integer `4294967296`, expected u32 at line 1 column 55",
       "invalid value: integer `4294967296`, expected u32"},
      {"version with a fraction", R"({"format":"pelmar-schema-snapshot","version":1.0,"engine":"mysql","tables":[]})",
       bad + "invalid type: floating point `1.0`, expected u32 at line 1 column 48",
       "invalid type: floating point `1.0`, expected u32"},
      {"version null", R"({"format":"pelmar-schema-snapshot","version":null,"engine":"mysql","tables":[]})",
       bad + "invalid type: null, expected u32 at line 1 column 49", "invalid type: null, expected u32"},
      {"takenAt null", head + R"(,"takenAt":null,"tables":[]})",
       bad + "invalid type: null, expected a string at line 1 column 81", "invalid type: null, expected a string"},
      {"objects null", head + R"(,"tables":[],"objects":null})",
       bad + "invalid type: null, expected a sequence at line 1 column 93", "invalid type: null, expected a sequence"},
      {"member given twice", head + R"(,"source":null,"source":"a","tables":[]})",
       bad + "invalid type: null, expected a string at line 1 column 80", "<read>"},
      {"member given twice, both texts", head + R"(,"source":"a","source":"b","tables":[]})",
       bad + "duplicate field `source` at line 1 column 88", "<read>"},
      {"unknown keys skipped at every level",
       head + R"(,"extra":{"deep":[1,{"x":null}]},"tables":[)" + R"({"table":{"name":"t","kind":"table"},"x":[],)" +
           R"("structure":{"columns":[],"indexes":[]},"pk":[]}],"objects":[{"object":)" + object +
           R"(,"definition":null,"y":{}}]})",
       "<read>", "<read>"},
      {"pk missing",
       head + R"(,"tables":[{"table":{"name":"t","kind":"table"},"structure":{"columns":[],)" + R"("indexes":[]}}]})",
       bad + "missing field `pk` at line 1 column 154", "missing field `pk`"},
      {"object missing", head + R"(,"tables":[],"objects":[{"definition":"x"}]})",
       bad + "missing field `object` at line 1 column 108", "missing field `object`"},
      {"definition and dropSql absent or null",
       head + R"(,"tables":[],"objects":[{"object":)" + object + R"(},{"object":)" + object +
           R"(,"definition":null,"dropSql":null}]})",
       "<read>", "<read>"},
      {"snapshot as an array of three", R"(["pelmar-schema-snapshot",1,"sqlite"])",
       bad + "invalid length 5, expected struct SchemaSnapshot with 7 elements at line 1 column 37",
       "invalid length 5, expected struct SchemaSnapshot with 7 elements"},
      {"snapshot as an array of six", R"(["pelmar-schema-snapshot",1,"sqlite","t","s",[]])", "<read>", "<read>"},
      {"snapshot array too long", R"(["pelmar-schema-snapshot",1,"sqlite","t","s",[],[],1])",
       bad + "trailing characters at line 1 column 52", "invalid length 8, expected 7 elements in sequence"},
      {"table snap array of two", head + R"(,"tables":[[{"name":"t","kind":"table"},[[],[]]]]})",
       bad + "invalid length 2, expected struct TableSnap with 4 elements at line 1 column 114",
       "invalid length 2, expected struct TableSnap with 4 elements"},
      {"object snap array of the object alone", head + R"(,"tables":[],"objects":[[)" + object + "]]}",
       bad + "invalid length 1, expected struct ObjectSnap with 3 elements at line 1 column 118",
       "invalid length 1, expected struct ObjectSnap with 3 elements"},
      {"object snap array without dropSql", head + R"(,"tables":[],"objects":[[)" + object + ",null]]}", "<read>",
       "<read>"},
      {"table kind null", head + R"(,"tables":[{"table":{"name":"t","kind":null},"structure":[[],[]],"pk":[]}]})",
       bad + "expected value at line 1 column 109", "invalid type: null, expected string or map"},
      {"table kind as an empty object",
       head + R"(,"tables":[{"table":{"name":"t","kind":{"view":{}}},)" + R"("structure":[[],[]],"pk":[]}]})",
       bad + "invalid type: map, expected unit at line 1 column 115", "<read>"},
      {"table kind outside the list",
       head + R"(,"tables":[{"table":["s","t","function"],"structure":[[],[]],)" + R"("pk":[]}]})",
       bad + "unknown variant `function`, expected one of `table`, `view`, `materializedView`, `partitionedTable`, "
             "`foreignTable` at line 1 column 105",
       "unknown variant `function`, expected one of `table`, `view`, `materializedView`, `partitionedTable`, "
       "`foreignTable`"},
      {"object kind as a single-key map",
       head + R"(,"tables":[],"objects":[{"object":{"name":"f",)" + R"("kind":{"function":null}}}]})", "<read>",
       "<read>"},
      {"nesting beyond 128 levels in a skipped value", head + R"(,"x":)" + nested_arrays(128) + R"(,"tables":[]})",
       bad + "recursion limit exceeded at line 1 column 199", "<read>"},
      {"nesting of 128 levels", head + R"(,"x":)" + nested_arrays(127) + R"(,"tables":[]})", "<read>", "<read>"},
  };
  // EXPECT rather than ASSERT, so that one failing body doesn't hide the results of those after
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(file_outcome(c.body), c.file) << c.name;
    EXPECT_EQ(inline_outcome(c.body), c.side) << c.name;
  }
}

TEST(SnapshotReading, TextAroundTheObject) {
  const std::string body = R"({"format":"pelmar-schema-snapshot","version":1,"engine":"mssql","tables":[]})";
  EXPECT_EQ(file_outcome(body + "\n \t\r\n"), kAccepted);
  EXPECT_EQ(file_outcome(body + "\nx"), "not a Pelmar schema baseline: trailing characters at line 2 column 1");
  // These three bytes are the UTF-8 byte order mark. It isn't skipped, so an editor that adds one
  // makes the file unreadable at its first column.
  EXPECT_EQ(file_outcome("\xEF\xBB\xBF" + body), "not a Pelmar schema baseline: expected value at line 1 column 1");
  EXPECT_EQ(file_outcome(""), "not a Pelmar schema baseline: EOF while parsing a value at line 1 column 0");
}

// Absent takenAt and source come back as empty texts, an absent dropSql as null. The object is
// given as an array, which shows that the reply names its members again whichever form was read.
TEST(SnapshotReading, MissingMembersComeBackWithDefaults) {
  auto snapshot = check_schema_snapshot(R"({"format":"pelmar-schema-snapshot","version":1,"engine":"mysql",)"
                                        R"("tables":[],"objects":[{"object":["s","v","view",null,null],)"
                                        R"("definition":"select 1"}]})");
  // The next line dereferences the result, so the test has to stop here on a refusal.
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot_compact_text(*snapshot),
            R"({"format":"pelmar-schema-snapshot","version":1,"engine":"mysql","takenAt":"","source":"","tables":[],)"
            R"("objects":[{"object":{"schema":"s","name":"v","kind":"view","signature":null,"id":null},)"
            R"("definition":"select 1","dropSql":null}]})");
}

// Tests both sides of the boundary: 20,000 tables are read and 20,001 refused. The same 20,001
// pass as a diff side.
TEST(SnapshotReading, TableLimitHoldsForFilesOnly) {
  EXPECT_EQ(file_outcome(with_tables(kMaxSnapshotTables)), kAccepted);
  EXPECT_EQ(file_outcome(with_tables(kMaxSnapshotTables + 1)), "the baseline has more than 20,000 tables");
  EXPECT_EQ(inline_outcome(with_tables(kMaxSnapshotTables + 1)), kAccepted);
}

// Values picked to pass through the writer's harder paths: escapes, absent optionals, empty lists
// and nested partitions. Its written form is stored in snapshot_indented.json, so an edit here
// needs the same edit there.
SchemaSnapshot fixture_snapshot() {
  StructColumn id;
  id.name = "id";
  id.data_type = "integer";
  id.is_pk = true;
  id.identity = "by default";
  StructColumn name;
  name.name = "na\"me";
  name.data_type = "text";
  name.nullable = true;
  // The C++ literal holds a single backslash, which JSON has to write doubled.
  name.default_value = "'a\\b'";
  // A line break that must be escaped, then a two-byte UTF-8 letter.
  name.comment = "line\nbreak \xC3\xA9";
  name.default_constraint = "DF_never_written";
  TableStructure structure;
  structure.columns = {id, name};
  structure.indexes = {
      StructIndex{"t_name", {"na\"me"}, false, {}, {IndexMember{"na\"me", std::nullopt, true, "LAST", std::nullopt}}}};
  structure.triggers = {StructTrigger{"trg", "BEFORE", "INSERT OR UPDATE"}};
  structure.foreign_keys = {StructForeignKey{"fk", {"id"}, std::nullopt, "parent", {"id"}, "CASCADE", std::nullopt}};
  structure.constraints = {StructConstraint{"t_pkey", ConstraintKind::primary, {"id"}, std::nullopt, false, {}}};
  // A fixed time text keeps the output the same on each run. One fraction digit is a form
  // format_taken_at wouldn't give, so its return from the file shows that the text is carried
  // unchanged.
  SchemaSnapshot snapshot{
      std::string(kSnapshotFormat), 1, SqlEngine::postgres, "2026-12-17T10:11:12.5+00:00", "prod", {}, {}};
  snapshot.tables = {{TableInfo{"public", "t", TableKind::table}, structure, {"id"}},
                     {TableInfo{std::nullopt, "empty", TableKind::partitionedTable}, {}, {}}};
  // Partitions are written only for a table that has them; a partition's own key only where it has one.
  const TableInfo empty = snapshot.tables[1].table;
  const TableInfo middle{"public", "empty_2026", TableKind::partitionedTable};
  // Depth first: empty_2026 is a partition of empty and the parent of empty_2026_eu, which
  // therefore follows it directly, ahead of its sibling empty_rest.
  snapshot.tables[1].partitions = {
      {middle, empty, "FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')", "LIST (region)"},
      {TableInfo{"public", "empty_2026_eu", TableKind::table}, middle, "FOR VALUES IN ('eu')"},
      {TableInfo{"public", "empty_rest", TableKind::table}, empty, "DEFAULT"}};
  snapshot.objects = {{DbObject{"public", "v", ObjectKind::view, std::nullopt, "16384"}, "SELECT 1",
                       "DROP VIEW IF EXISTS \"public\".\"v\";"}};
  return snapshot;
}

// Binary mode keeps line ends as stored, which a byte comparison needs. A file that can't be
// opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SnapshotWriting, IndentedFormMatchesTheFixtureByteForByte) {
  const auto snapshot = fixture_snapshot();
  // PELMAR_DIFF_TESTDATA has to be defined as a string literal, because it is joined to the file
  // name by literal concatenation.
  const std::string expected = read_file(PELMAR_DIFF_TESTDATA "/snapshot_indented.json");
  // Catches a missing fixture here, where the cause is plain, instead of as a long text difference
  // below.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(snapshot_file_text(snapshot), expected);
  // The file reads back to the same snapshot, save what is never written.
  auto back = check_schema_snapshot(expected);
  ASSERT_TRUE(back) << back.error();
  auto without_constraint_name = snapshot;
  // The name of the default constraint isn't in the file, so the snapshot read back has none; left
  // set, the comparison would fail.
  without_constraint_name.tables[0].structure.columns[1].default_constraint.reset();
  EXPECT_EQ(*back, without_constraint_name);
  EXPECT_EQ(snapshot_compact_text(*back), snapshot_compact_text(snapshot));
}

// taken_at comes from the clock, but the same snapshot is both written and compared, so the result
// doesn't depend on the time.
TEST(SnapshotWriting, EmptySnapshotReadsBackEqual) {
  const auto snapshot = build_schema_snapshot(SqlEngine::sqlite, "", {});
  const auto text = snapshot_file_text(snapshot);
  EXPECT_NE(text.find("\"tables\": [],\n  \"objects\": []\n}"), std::string::npos) << text;
  // The text ends at the closing brace, without a line break after it.
  EXPECT_NE(text.back(), '\n');
  auto back = check_schema_snapshot(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot);
}

TEST(SnapshotWriting, TakenAtFractionDigits) {
  using namespace std::chrono;
  const sys_days day = 2026y / December / 17;
  const auto at = day + 10h + 11min + 12s;
  EXPECT_EQ(format_taken_at(at), "2026-12-17T10:11:12+00:00");
  EXPECT_EQ(format_taken_at(at + 500ms), "2026-12-17T10:11:12.500+00:00");
  EXPECT_EQ(format_taken_at(at + 123456us), "2026-12-17T10:11:12.123456+00:00");
  // Seven digits carry the value, which is more than six, so nine are written and the last two are
  // zeros. The nanosecond arguments compile only where the system clock counts in nanoseconds.
  EXPECT_EQ(format_taken_at(at + 123456700ns), "2026-12-17T10:11:12.123456700+00:00");
  EXPECT_EQ(format_taken_at(at + 1ns), "2026-12-17T10:11:12.000000001+00:00");
  EXPECT_EQ(format_taken_at(sys_days{1999y / January / 1} - 1s), "1998-12-31T23:59:59+00:00");

  const auto built = build_schema_snapshot(SqlEngine::mssql, "src", {});
  EXPECT_EQ(built.format, kSnapshotFormat);
  EXPECT_EQ(built.version, 1u);
  EXPECT_TRUE(built.objects.empty());
  // The clock's value can't be predicted, so the form alone is checked: no fraction, or 3, 6 or 9
  // digits of one.
  EXPECT_TRUE(std::regex_match(built.taken_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << built.taken_at;
}

}  // namespace snapshot_file_test
}  // namespace pelmar
