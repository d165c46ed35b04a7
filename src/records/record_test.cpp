/*
 * Exercises the record codec by writing and reading small records, enumerations and tagged unions
 * declared here, together with TableInfo. Each local type shows one group of rules: Probe the
 * presence rules, Clamped the after-read hook, Spelled the second key, IndexFix and Check the
 * tagged unions. Reads go through two paths that differ on purpose: an in-memory JSON value gives
 * messages without a position, while JSON text gives a line and column and refuses repeated keys.
 * Refusals are tables of input and expected message, so a change to the wording or the order of
 * checks in the codec shows up here. The tests share no state and may run in any order.
 */
#include "records/record_codec.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

#include <algorithm>
#include <cmath>

#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using request_test::text_error;
using request_test::value_error;

// Two names are enough to reach the short wording "expected `a` or `b`"; TestEngine, with four,
// reaches "expected one of".
enum class Severity { info, warn };
constexpr auto enum_names(Severity) { return std::array<std::string_view, 2>{"info", "warn"}; }

enum class TestEngine { mysql, postgres, sqlite, mssql };
// enum_name uses the enumerator's value as an index into this array, so the names must stay in the
// order of the enumerators.
constexpr auto enum_names(TestEngine) {
  return std::array<std::string_view, 4>{"mysql", "postgres", "sqlite", "mssql"};
}

// One field of each presence rule and the common value types.
struct Probe {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint64_t> total;
  // The default shows up when the key is missing: the array form test leaves `limit` out and
  // expects 200.
  std::uint32_t limit = 200;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  nlohmann::json extra;
  double ratio = 0;
  Severity severity = Severity::info;

  static constexpr std::string_view kRecordName = "Probe";
  static constexpr auto record_fields() {
    // The order here is the order of keys in compact text and of elements in the array form. The
    // number of fields also appears in a message, "struct Probe with 10 elements", so adding one
    // changes that expectation.
    return std::tuple{record::required("name", &Probe::name),      record::optional("note", &Probe::note),
                      record::omitted("total", &Probe::total),     record::defaulted("limit", &Probe::limit),
                      record::defaulted("flag", &Probe::flag),     record::defaulted("tags", &Probe::tags),
                      record::defaulted("counts", &Probe::counts), record::defaulted("extra", &Probe::extra),
                      record::defaulted("ratio", &Probe::ratio),   record::defaulted("severity", &Probe::severity)};
  }
};

// A record that clamps one field and refuses a bad combination.
struct Clamped {
  // Declared as usize rather than std::uint64_t so that a refusal says "expected usize".
  record::usize rows = 0;
  std::uint32_t batch = 100;
  static constexpr std::string_view kRecordName = "Clamped";
  static constexpr auto record_fields() {
    return std::tuple{record::required("rows", &Clamped::rows), record::defaulted("batch", &Clamped::batch)};
  }
  // Runs on the fields after they are read, so it sees defaults as well as given values. The text
  // it returns becomes the whole error of read_value.
  std::optional<std::string> after_read() {
    // The template argument is spelled out because batch is unsigned while the bounds are int
    // literals, and deduction from both would fail. A batch of 0 becomes 1 and 5000 becomes 1000;
    // neither is refused.
    batch = std::clamp<std::uint32_t>(batch, 1, 1000);
    if (rows == 13) return "unlucky";
    return std::nullopt;
  }
};

// A single field, so that the length message must use the singular "1 element".
struct One {
  std::string id;
  static constexpr std::string_view kRecordName = "One";
  static constexpr auto record_fields() { return std::tuple{record::required("id", &One::id)}; }
};

// A tagged union with two alternatives: `kind` holds the kTag of the chosen one, and its fields
// sit beside the tag in the same object.
struct IndexFix {
  struct Drop {
    std::string index;
    static constexpr std::string_view kRecordName = "Drop";
    static constexpr std::string_view kTag = "drop";
    static constexpr auto record_fields() { return std::tuple{record::required("index", &Drop::index)}; }
  };
  struct Create {
    std::vector<std::string> columns;
    static constexpr std::string_view kRecordName = "Create";
    static constexpr std::string_view kTag = "create";
    static constexpr auto record_fields() { return std::tuple{record::required("columns", &Create::columns)}; }
  };
  std::variant<Drop, Create> value;
  static constexpr std::string_view kUnionName = "IndexFix";
  static constexpr std::string_view kTagKey = "kind";
};

// `total` is absent and declared omitted, so its key is missing from the text, whereas the absent
// optional `note` is written as null.
TEST(RecordWrite, CompactKeepsDeclarationOrderAndWritesAbsentAsNull) {
  Probe probe;
  probe.name = "n";
  // Inserted as b, a but expected as a, b, because std::map iterates in key order.
  probe.counts = {{"b", 2}, {"a", 1}};
  // JSON has no NaN, so the writer gives null instead of failing.
  probe.ratio = NAN;
  EXPECT_EQ(*record::to_compact_json(probe),
            R"({"name":"n","note":null,"limit":200,"flag":false,"tags":[],"counts":{"a":1,"b":2},)"
            R"("extra":null,"ratio":null,"severity":"info"})");
  // Once set, `total` appears at its declared place, between `note` and `limit`.
  probe.total = 5;
  EXPECT_NE(record::to_compact_json(probe)->find(R"("note":null,"total":5,)"), std::string::npos);
}

// The same table in both forms: the in-memory object sorts its keys, giving kind, name, schema,
// while compact text keeps the declared schema, name, kind.
TEST(RecordWrite, InMemoryValueSortsKeys) {
  TableInfo table{std::nullopt, "orders", TableKind::view};
  EXPECT_EQ(record::to_json_value(table).dump(), R"({"kind":"view","name":"orders","schema":null})");
  EXPECT_EQ(*record::to_compact_json(table), R"({"schema":null,"name":"orders","kind":"view"})");
}

// Also shows that a vector of records can be written as the top-level value. The text ends at the
// closing bracket, without a newline.
TEST(RecordWrite, FileFormIsIndentedByTwoSpaces) {
  std::vector<TableInfo> tables{{"public", "t", TableKind::table}};
  EXPECT_EQ(*record::to_file_json(tables),
            "[\n  {\n    \"schema\": \"public\",\n    \"name\": \"t\",\n    \"kind\": \"table\"\n  }\n]");
}

TEST(RecordWrite, PathThatIsNotUtf8HasNoJsonForm) {
  // The byte 0xff never occurs in UTF-8, so this path cannot become a JSON string and the failure
  // comes back as an error.
  auto text = record::to_compact_json(std::filesystem::path("bad\xff"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(RecordRead, RoundTripsEveryForm) {
  Probe probe;
  probe.name = "x";
  // A tab, which JSON must escape, and a character outside ASCII.
  probe.note = "\t\u00e9";
  probe.total = 7;
  probe.limit = 3;
  probe.flag = true;
  probe.tags = {"a", "b"};
  probe.counts = {{"k", -4}};
  // Each inner pair starts with a string, so nlohmann::json builds an object here and not an array
  // of arrays.
  probe.extra = nlohmann::json{{"z", 1}, {"a", nullptr}};
  probe.ratio = 0.25;
  probe.severity = Severity::warn;
  // Probe has no operator==, so compact text stands in for equality: each value read back is
  // written again and compared with this.
  const auto compact = *record::to_compact_json(probe);
  for (const auto& text : {compact, *record::to_file_json(probe)}) {
    auto back = record::read_text<Probe>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*record::to_compact_json(*back), compact);
  }
  // The in-memory object has its keys sorted, so `counts` comes before `name`; reading it back
  // shows that key order does not matter.
  auto from_value = record::read_value<Probe>(record::to_json_value(probe));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*record::to_compact_json(*from_value), compact);
}

TEST(RecordRead, ObjectFormRules) {
  // Covers four rules at once: keys out of declared order, an unknown key that is skipped, null
  // for an optional field, and missing defaulted fields.
  auto probe = record::read_value<Probe>(R"({"note": null, "name": "a", "unknown": [1], "limit": 9})"_json);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->name, "a");
  EXPECT_FALSE(probe->note);
  EXPECT_EQ(probe->limit, 9u);
  EXPECT_FALSE(probe->flag);

  // A missing required key and a null one give different messages. For `limit`, 4294967296 is
  // 2^32, one above the largest u32, and is refused as a value, while 1.5 is refused as a type.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({})", "missing field `name`"},
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"name": "a", "flag": null})", "invalid type: null, expected a boolean"},
      {R"({"name": "a", "limit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "a", "limit": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "a", "limit": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name": "a", "tags": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name": "a", "counts": []})", "invalid type: sequence, expected a map"},
      {R"({"name": "a", "ratio": "1"})", "invalid type: string \"1\", expected f64"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe"},
      {R"("s")", "invalid type: string \"s\", expected struct Probe"},
  };
  for (const auto& [json_text, message] : refusals) EXPECT_EQ(value_error<Probe>(json_text), message) << json_text;
}

TEST(RecordRead, ArrayForm) {
  // Elements are matched to fields by position: schema, name, kind.
  auto table = record::read_value<TableInfo>(R"(["public", "orders", "view"])"_json);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (TableInfo{"public", "orders", TableKind::view}));
  // Fields with a default, or left out when absent, may be missing at the end.
  auto defaults = record::read_value<Probe>(R"(["a", null])"_json);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->limit, 200u);

  // Too short and too long have different wordings: the first names the struct and the length it
  // needs, the second only says that fewer elements were expected.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"(["public", "orders"])", "invalid length 2, expected struct TableInfo with 3 elements"},
      {R"(["public", "orders", "table", 1])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct TableInfo with 3 elements"},
  };
  for (const auto& [json_text, message] : refusals) EXPECT_EQ(value_error<TableInfo>(json_text), message);
  // The one element fills `name`; `note`, at position 1, is optional but has no default, so the
  // read stops there and reports length 1.
  EXPECT_EQ(value_error<Probe>(R"(["a"])"), "invalid length 1, expected struct Probe with 10 elements");
  // An optional field without a default still needs its element; the length
  // named is that field's position.
  EXPECT_EQ(value_error<Probe>(R"(["a"])"), "invalid length 1, expected struct Probe with 10 elements");
  // The text reader does not count the surplus: it stops at the fourth element, the 4 in column
  // 20, and calls it trailing characters.
  EXPECT_EQ(text_error<TableInfo>(R"(["s", "t", "view", 4])"), "trailing characters at line 1 column 20");
  EXPECT_EQ(value_error<One>(R"([])"), "invalid length 0, expected struct One with 1 element");
}

TEST(RecordRead, TextAddsPositionsAndRefusesRepeatedKeys) {
  // Columns point at the last character read: 20 is the closing quote of the second `name` key, 28
  // that of the value "View". In the second case `kind` is missing too, but `name` is the one
  // reported, at the closing brace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {"{\n  \"schema\": null\n}", "missing field `name` at line 3 column 1"},
      {R"({"name": "t", "kind": "View"})",
       "unknown variant `View`, expected one of `table`, `view`, `materializedView`, `partitionedTable`, "
       "`foreignTable` at line 1 column 28"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [json_text, message] : cases) EXPECT_EQ(text_error<TableInfo>(json_text), message);
  // Unknown keys may repeat; only the record's own fields are checked.
  EXPECT_EQ(text_error<TableInfo>(R"({"x": 1, "x": 2, "name": "t", "kind": "table"})"), "<read>");
}

TEST(RecordRead, AfterReadClampsAndRefuses) {
  auto clamped = record::read_value<Clamped>(R"({"rows": 1, "batch": 5000})"_json);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->batch, 1000u);
  // `batch` is missing and keeps 100, so the refusal comes from `rows` alone.
  EXPECT_EQ(value_error<Clamped>(R"({"rows": 13})"), "unlucky");
  // The field itself fails to read, so the message is the reader's and not one from after_read.
  EXPECT_EQ(value_error<Clamped>(R"({"rows": -1})"), "invalid value: integer `-1`, expected usize");
}

struct Spelled {
  std::optional<std::string> target;
  static constexpr std::string_view kRecordName = "Spelled";
  static constexpr auto record_fields() {
    // also() returns a copy of the field with the alias set; the key itself stays the only
    // spelling that is written.
    return std::tuple{record::optional("target_connection", &Spelled::target).also("targetConnection")};
  }
};

TEST(RecordRead, SecondSpellingOfAKey) {
  EXPECT_EQ(record::read_value<Spelled>(R"({"targetConnection": "c"})"_json)->target, "c");
  EXPECT_EQ(record::read_value<Spelled>(R"({"target_connection": "c"})"_json)->target, "c");
  // The two spellings are different keys to the JSON library, so both survive in the in-memory
  // value and the repeat is caught without the text reader. The message names the main key even
  // though the alias came second.
  EXPECT_EQ(value_error<Spelled>(R"({"target_connection": "a", "targetConnection": "b"})"),
            "duplicate field `target_connection`");
  EXPECT_EQ(*record::to_compact_json(Spelled{"c"}), R"({"target_connection":"c"})");
}

TEST(EnumRead, StringAndSingleKeyObjectForms) {
  // A unit variant may be a plain string or an object whose single key is the name and whose value
  // is null. Each form goes through the text reader and the in-memory reader.
  for (const auto* text : {R"("postgres")", R"({"postgres": null})", R"({ "postgres" : null })"}) {
    auto engine = record::read_text<TestEngine>(text);
    ASSERT_TRUE(engine) << text;
    EXPECT_EQ(*engine, TestEngine::postgres);
    EXPECT_EQ(*record::read_value<TestEngine>(nlohmann::json::parse(text)), TestEngine::postgres);
  }
  // Names are matched with their case, and an object must have exactly one key, so both the empty
  // object and the one with two keys are refused.
  const std::pair<std::string_view, std::string_view> from_value[] = {
      {R"("Postgres")", "unknown variant `Postgres`, expected one of `mysql`, `postgres`, `sqlite`, `mssql`"},
      {R"({"postgres": 1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"mysql": null, "sqlite": null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& [text, message] : from_value) EXPECT_EQ(value_error<TestEngine>(text), message) << text;
  EXPECT_EQ(value_error<Severity>("true"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(value_error<Severity>(R"("fatal")"), "unknown variant `fatal`, expected `info` or `warn`");

  // The text reader words these differently from the in-memory reader: it reports the place where
  // it could not go on. In the last case that is the comma in column 15, where the object should
  // have closed.
  EXPECT_EQ(text_error<TestEngine>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(text_error<TestEngine>("3"), "expected value at line 1 column 1");
  EXPECT_EQ(text_error<TestEngine>(R"({"mysql": null, "sqlite": null})"), "expected value at line 1 column 15");
}

TEST(TaggedUnionRead, TagAnywhereArrayFormAndRefusals) {
  // The tag may come before or after the fields. In the array form it is the first element and the
  // fields follow in declared order.
  for (const auto& json_text : {R"({"kind": "drop", "index": "orders_pkey"})",
                                R"({"index": "orders_pkey", "kind": "drop"})", R"(["drop", "orders_pkey"])"}) {
    auto fix = record::read_value<IndexFix>(nlohmann::json::parse(json_text));
    ASSERT_TRUE(fix) << json_text;
    EXPECT_EQ(std::get<IndexFix::Drop>(fix->value).index, "orders_pkey");
  }
  // In the last case the tag is taken off first, so the array `["drop"]` leaves no elements for
  // Drop and the length reported is 0, not 1.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"kind": "create"})", "missing field `columns`"},
      {R"({"kind": "Drop", "index": "x"})", "unknown variant `Drop`, expected `drop` or `create`"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"index": "x"})", "missing field `kind`"},
      {R"("drop")", "invalid type: string \"drop\", expected internally tagged enum IndexFix"},
      {R"(null)", "invalid type: null, expected internally tagged enum IndexFix"},
      {R"([])", "missing field `kind`"},
      {R"(["drop"])", "invalid length 0, expected struct variant IndexFix::Drop with 1 element"},
  };
  for (const auto& [json_text, message] : refusals) EXPECT_EQ(value_error<IndexFix>(json_text), message) << json_text;
  // Column 33 is the closing quote of "create", so a repeated tag is reported after its value,
  // unlike a repeated record field, which is reported at its key.
  EXPECT_EQ(text_error<IndexFix>(R"({"kind": "drop", "kind": "create", "index": "x"})"),
            "duplicate field `kind` at line 1 column 33");
}

// The word "level" is both the tag of the only alternative and the key of its field; the two do
// not clash because the tag is stored under `kind`.
struct Check {
  struct Variant {
    Severity level = Severity::info;
    static constexpr std::string_view kRecordName = "Variant";
    static constexpr std::string_view kTag = "level";
    static constexpr auto record_fields() { return std::tuple{record::required("level", &Variant::level)}; }
  };
  std::variant<Variant> value;
  static constexpr std::string_view kUnionName = "Check";
  static constexpr std::string_view kTagKey = "kind";
};

TEST(TaggedUnionRead, BufferedContentTakesAnEmptyObjectAsAUnitVariant) {
  // The enumeration inside a union accepts `{"warn": {}}`, where the empty object takes the place
  // of null.
  auto check = record::read_text<Check>(R"({"kind": "level", "level": {"warn": {}}})");
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(std::get<Check::Variant>(check->value).level, Severity::warn);
  // Outside buffered content an empty object is not a unit.
  EXPECT_EQ(value_error<Severity>(R"({"warn": {}})"), "invalid type: map, expected unit");
  // The allowance covers only the content of the variant; an empty object in place of the
  // enumeration itself still has no key to name a variant.
  EXPECT_NE(text_error<Check>(R"({"kind": "level", "level": {}})").find("map with a single key"), std::string::npos);
}

TEST(TaggedUnionWrite, TagFirstThenFields) {
  // Naming Create selects the alternative, since the variant picks it from the type.
  IndexFix fix{IndexFix::Create{{"a", "b"}}};
  // The tag is not a field of Create; the writer puts it first. In the in-memory form below it is
  // sorted with the others, so `columns` comes before `kind`.
  EXPECT_EQ(*record::to_compact_json(fix), R"({"kind":"create","columns":["a","b"]})");
  EXPECT_EQ(record::to_json_value(fix).dump(), R"({"columns":["a","b"],"kind":"create"})");
}

}  // namespace
}  // namespace pelmar
