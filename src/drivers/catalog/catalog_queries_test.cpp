/*
 * Exercises the catalog readers on scripted engine answers and hand-made cells, so no database is
 * needed. The query test sends event streams from a FakeEngine through a FakeSqlDriver session and
 * checks which rows and columns survive. The other tests call the readers directly, several of
 * them by walking a table of inputs and expected values and printing the input that failed. The
 * cases lean on the odd inputs: short rows, nulls, numbers out of range, unknown kinds and cut
 * excerpts.
 */
#include "drivers/catalog/catalog_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "drivers/mod/fake_engine.hpp"

namespace pelmar {
namespace {

using ::testing::ElementsAre;

// A masker that changes nothing, so the excerpt tests see exactly the text they pass in.
std::string unmasked(std::string_view text) { return std::string(text); }

// The second field is the same for every column because CatalogResult keeps only the names.
ResultEvent columns_event(std::vector<std::string> names) {
  ResultEvent::Columns columns;
  for (std::string& name : names) columns.columns.push_back(ColumnBrief{std::move(name), "text"});
  return ResultEvent{std::move(columns)};
}
ResultEvent rows_event(std::vector<ResultRow> rows) { return ResultEvent{ResultEvent::Rows{std::move(rows)}}; }

TEST(CatalogQuery, KeepsTheFirstResultSetOnly) {
  auto engine = std::make_shared<FakeEngine>();
  // Rows come both before the first columns event and after a message, and a second columns event
  // follows. The first two groups belong to the kept set, while column "c" and its row 5 must be
  // dropped.
  engine->answer("SELECT two", FakeAnswer{{rows_event({{"early"}}), columns_event({"a", "b"}), rows_event({{1, 2}}),
                                           ResultEvent{ResultEvent::Message{"note"}}, rows_event({{3, 4}}),
                                           columns_event({"c"}), rows_event({{5}}), ResultEvent{ResultEvent::Done{}}}});
  // The error arrives after a column and a row were already delivered, so the run fails with
  // something collected.
  engine->answer("SELECT bad", FakeAnswer{{columns_event({"a"}), rows_event({{1}})}, AppError::query("boom")});
  FakeSqlDriver driver(engine, SqlEngine::postgres);
  auto session = driver.open_session();
  ASSERT_TRUE(session.has_value());

  auto result = catalog_query(**session, "SELECT two");
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(result->columns, ElementsAre("a", "b"));
  EXPECT_EQ(result->rows, (std::vector<ResultRow>{{"early"}, {1, 2}, {3, 4}}));

  // The parameter takes the other route through the session, and the same three rows must come
  // back.
  auto with_params = catalog_rows(**session, "SELECT two", {ParamValue{std::string("x")}});
  ASSERT_TRUE(with_params.has_value());
  EXPECT_EQ(with_params->size(), 3U);

  auto failed = catalog_query(**session, "SELECT bad");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "boom");

  // A statement that yields no columns and no rows is a success with an empty result, not an
  // error.
  auto empty = catalog_query(**session, "SELECT unscripted");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
}

TEST(CellReaders, ReadForgivingly) {
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // Halves round away from zero for numbers and texts alike: 2.5 gives 3 and -2.5 gives -3. Values
  // beyond the range stop at its ends, so the largest unsigned value and the twenty-digit text
  // both give the largest signed one. "+-1" gives nothing, as only a single sign is accepted.
  const std::vector<std::pair<nlohmann::json, std::optional<std::int64_t>>> numbers = {
      {true, 1},
      {false, 0},
      {42, 42},
      {-7, -7},
      {18446744073709551615ULL, largest},
      {2.5, 3},
      {-2.5, -3},
      {1e300, largest},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {" 42 ", 42},
      {"+42", 42},
      {"-42", -42},
      {"2.5", 3},
      {"-2.5", -3},
      {"1e3", 1000},
      {"99999999999999999999", largest},
      {"NaN", {}},
      {"inf", {}},
      {"abc", {}},
      {"+-1", {}},
      {"", {}},
      {nullptr, {}},
      {nlohmann::json::array(), {}},
  };
  for (const auto& [cell, number] : numbers) EXPECT_EQ(json_as_i64(cell), number) << cell.dump();

  // Unlike json_as_i64, this reader gives nothing for a boolean.
  const std::vector<std::pair<nlohmann::json, std::optional<double>>> floats = {
      {2.5, 2.5},  {-3, -3.0},   {" 12.5 ", 12.5}, {"+1e3", 1000.0}, {"NaN", {}},
      {"inf", {}}, {"1.5x", {}}, {"", {}},         {true, {}},       {nullptr, {}},
  };
  for (const auto& [cell, number] : floats) EXPECT_EQ(json_as_f64(cell), number) << cell.dump();

  const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> texts = {
      {5, "5"}, {2.5, "2.5"}, {" a ", " a "}, {true, "true"}, {nullptr, {}}, {{{"k", 1}}, R"({"k":1})"},
  };
  for (const auto& [cell, text] : texts) EXPECT_EQ(json_as_text(cell), text) << cell.dump();

  // 1.0 is false because a floating-point cell is not an integer, and the largest unsigned value
  // is false because it does not fit an i64. "y" is not among the accepted words.
  const std::vector<std::pair<nlohmann::json, bool>> flags = {
      {true, true},   {1.0, false}, {2, true},   {0, false},       {"Yes", true},
      {" on ", true}, {"y", false}, {"T", true}, {nullptr, false}, {18446744073709551615ULL, false},
  };
  for (const auto& [cell, flag] : flags) EXPECT_EQ(json_as_bool(cell), flag) << cell.dump();

  EXPECT_TRUE(cell_at(ResultRow{1}, 3).is_null());
}

TEST(ReadDbObjectRow, SkipsRowsOfUnknownKindsOrWithoutName) {
  // Four of the seven rows survive. "Table" is dropped because kinds are matched with their case,
  // the null name and the lone "s" are dropped too, but an empty name is kept. The trigger row has
  // only four cells, so its id reads as null.
  const std::vector<ResultRow> rows = {
      {"public", "orders", "table", nullptr, "16384"},
      {"  ", "v", "view", "", " "},
      {"s", "f", "function", "a integer", nullptr},
      {"s", "t", "Table", nullptr, nullptr},
      {"s", nullptr, "table", nullptr, nullptr},
      {"s", "", "trigger", "orders"},
      {"s"},
  };
  const std::vector<DbObject> objects = collect_db_objects(rows);
  ASSERT_EQ(objects.size(), 4U);
  EXPECT_EQ(objects[0], (DbObject{"public", "orders", ObjectKind::table, std::nullopt, "16384"}));
  EXPECT_EQ(objects[1], (DbObject{std::nullopt, "v", ObjectKind::view, std::nullopt, std::nullopt}));
  EXPECT_EQ(objects[2], (DbObject{"s", "f", ObjectKind::function, "a integer", std::nullopt}));
  EXPECT_EQ(objects[3], (DbObject{"s", "", ObjectKind::trigger, "orders", std::nullopt}));
  // From start 2 the row holds just schema, name and kind; signature and id lie past its end and
  // stay absent.
  EXPECT_EQ(read_db_object_row({"x", "y", "s", "n", "view"}, 2), (DbObject{"s", "n", ObjectKind::view, {}, {}}));
}

TEST(DefinitionMatches, ExcerptsMatchingLinesOfTheMaskedText) {
  const std::string before(100, 'a');
  const std::string after(200, 'b');
  const std::string long_line = before + "NEEDLE" + after;
  const auto lines = definition_matches("x\r\n" + long_line + "\nshort needle\n", "needle", 5, unmasked);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "2: …" + before.substr(40) + "NEEDLE" + after.substr(0, 80) + "…");
  EXPECT_EQ(lines[1], "3: short needle");

  std::string many;
  for (int line = 0; line < 8; ++line) many += "hit\nmiss\n";
  EXPECT_THAT(definition_matches(many, "HIT", 5, unmasked),
              ElementsAre("1: hit", "3: hit", "5: hit", "7: hit", "9: hit"));
  EXPECT_TRUE(definition_matches("abc", "", 5, unmasked).empty());
  // Trimming white space and the carriage return is not a cut, so no ellipsis appears.
  EXPECT_THAT(definition_matches("  ÄÖ needle  \r", "äö", 5, unmasked), ElementsAre("1: ÄÖ needle"));

  const SecretMasker mask = [](std::string_view text) {
    std::string masked(text);
    if (auto at = masked.find("hunter2"); at != std::string::npos) masked.replace(at, 7, "‹secret hidden›");
    return masked;
  };
  EXPECT_THAT(definition_matches("password = 'hunter2'", "password", 5, mask),
              ElementsAre("1: password = '‹secret hidden›'"));
  // Masking runs before the search, so looking for part of a secret finds nothing and cannot
  // confirm that it is there.
  EXPECT_TRUE(definition_matches("x = 'hunter2'", "hunter", 5, mask).empty());

  const auto match =
      read_definition_match({"s", "v", "view", nullptr, nullptr, "select 1\nfrom users"}, "USERS", unmasked);
  ASSERT_TRUE(match.has_value());
  EXPECT_THAT(match->lines, ElementsAre("2: from users"));
  // The first row has no sixth cell, so its definition is null: the object stays, without lines.
  // The second has an unknown kind and is skipped.
  const auto no_lines =
      collect_definition_matches({{"s", "v", "view", nullptr, nullptr}, {"s", "v", "bad"}}, "x", unmasked);
  ASSERT_EQ(no_lines.size(), 1U);
  EXPECT_TRUE(no_lines[0].lines.empty());
}

TEST(MentionsWord, FindsWholeWordsOnly) {
  // In "users user" the first occurrence fails on the "s" after it, so the search must go on to
  // the second. "éuser" shows that a letter outside ASCII also counts as touching the word.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"select * from users", "user", false},
      {"from user where", "user", true},
      {"$user", "user", false},
      {"user_id", "user", false},
      {"USER", "user", true},
      {"users user", "user", true},
      {"éuser", "user", false},
      {"x", "", false},
      {"(user)", "User", true},
  };
  for (const auto& [definition, search, mentioned] : cases) {
    EXPECT_EQ(mentions_word(definition, search), mentioned) << definition;
  }
}

TEST(CatalogHelpers, CollectNumbersSizesAndKinds) {
  std::map<std::string, std::int64_t> numbers{{"old", 1}};
  // "a" ends as 6 because the later row wins, and "b" is read from text. The null name, the "x"
  // that is no number and the one-cell row add nothing, and the entry "old" from before the call
  // stays.
  collect_name_numbers(numbers, {{"a", 5}, {"b", "7"}, {"a", 6}, {nullptr, 1}, {"c", "x"}, {"d"}});
  EXPECT_EQ(numbers, (std::map<std::string, std::int64_t>{{"old", 1}, {"a", 6}, {"b", 7}}));

  // 1536 / 1024 = 1.5 gives "1.5 KB". A negative size is below 1024 and so stays in bytes.
  const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> sizes = {
      {1023, "1023 B"}, {-5, "-5 B"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {"2048", "2.0 KB"}, {"abc", {}},
  };
  for (const auto& [cell, text] : sizes) EXPECT_EQ(byte_size_text(cell), text) << cell.dump();

  struct Entry {
    std::string type;
    std::string name;
  };
  // The index comes first and shares its name with the view, so the lookup has to pass over it to
  // answer view.
  const std::vector<Entry> entries = {{"index", "orders"}, {"view", "Orders"}, {"trigger", "t1"}, {"table", "x"}};
  EXPECT_EQ(object_kind_by_name(entries, "ORDERS"), ObjectKind::view);
  EXPECT_EQ(object_kind_by_name(entries, "T1"), ObjectKind::trigger);
  EXPECT_EQ(object_kind_by_name(entries, "x"), ObjectKind::table);
  EXPECT_EQ(object_kind_by_name(entries, "missing"), ObjectKind::table);
}

}  // namespace
}  // namespace pelmar
