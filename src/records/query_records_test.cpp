/*
 * Pins down the JSON form of the query records: which inputs are accepted, which defaults fill the
 * gaps, what exact message a refusal gives and what text a reply is written as. Records go through
 * the shared codec, so these cases also fix the codec's wording as the query records show it. The
 * expected refusals carry the wording for in-memory JSON values and no text position. The tests
 * share no state and can run in any order.
 */
#include "records/query_records.hpp"

#include <gtest/gtest.h>

#include "records/grid_edits.hpp"
#include "records/request_test_support.hpp"
#include "records/table_identity.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::read_ok;
using request_test::value_error;

// The tail of the unknown-variant message for a filter operator. The codec joins the enum's names
// in declaration order, so adding, renaming or reordering an operator changes this text too.
constexpr std::string_view kSixteenOps =
    "one of `contains`, `equals`, `isNull`, `notNull`, `ne`, `gt`, `gte`, `lt`, `lte`, `in`, `notIn`, `between`, "
    "`notContains`, `startsWith`, `endsWith`, `raw`";

TEST(QueryRecords, RoundTripEveryForm) {
  request_test::expect_round_trip(QueryOptions{false});
  // The two FetchOptions values differ in having a sort and filters or neither, so both states of
  // the optional sort are covered.
  request_test::expect_round_trip(
      FetchOptions{301, 300, Sort{"id", true}, {{"name", FilterOp::notContains, "x"}, {"n", FilterOp::raw, ""}}});
  request_test::expect_round_trip(FetchOptions{1, 0, std::nullopt, {}});
  request_test::expect_round_trip(ClientFilter{3, FilterOp::between, "1,5"});
  request_test::expect_round_trip(ParamInput{"id", "int", "5"});
  request_test::expect_round_trip(ParamInput{"id", "auto", std::nullopt});
  Changeset changes;
  // The two changes put null on opposite sides: name goes from "old" to null, and doc from null to
  // an object. Null has to survive as a cell value and not be taken for an absent key.
  changes.updates = {{{{"id", 1}}, {{"name", "old", nullptr}, {"doc", nullptr, nlohmann::json{{"a", 1}}}}}};
  changes.inserts = {{{"id", 2}, {"name", "x"}}};
  // A key of two columns with different JSON types, a number and a string.
  changes.deletes = {{{{"id", 3}, {"tenant", "t"}}}};
  changes.json_columns = {"doc"};
  changes.binary_columns = {"blob"};
  request_test::expect_round_trip(changes);
  request_test::expect_round_trip(
      RowsPage{{{"id", "int4"}, {"name", "text"}}, {{1, "a"}, {2, nullptr}}, 1234, "select * from t limit 301"});
  request_test::expect_round_trip(ChangeCounts{1, 2, 3});
}

TEST(QueryRecords, DefaultsAndAbsentValues) {
  // The reader starts from T{} and overwrites just the fields it finds, so an absent field keeps
  // the record's own initializer. The empty array works as well, because a field with a default
  // may be left off the end.
  EXPECT_TRUE(read_ok<QueryOptions>("{}").mysql_warnings);
  EXPECT_TRUE(read_ok<QueryOptions>("[]").mysql_warnings);
  EXPECT_FALSE(read_ok<QueryOptions>("[false]").mysql_warnings);

  const auto no_sort = read_ok<FetchOptions>(R"({"limit": 301, "offset": 0, "filters": []})");
  EXPECT_EQ(no_sort, (FetchOptions{301, 0, std::nullopt, {}}));
  // A null sort and an absent sort must give equal records.
  EXPECT_EQ(read_ok<FetchOptions>(R"({"limit": 301, "offset": 0, "sort": null, "filters": []})"), no_sort);
  // The reader sets no bounds on limit and offset.
  EXPECT_EQ(read_ok<FetchOptions>(R"({"limit": -1, "offset": 0, "filters": []})").limit, -1);
  // In the array form position replaces the key: limit, offset, sort, filters. The null is needed
  // to hold the sort's place.
  EXPECT_EQ(read_ok<FetchOptions>(R"([1, 0, null, []])"), (FetchOptions{1, 0, std::nullopt, {}}));

  // ClientFilter may leave out its value, while RowFilter refuses the same gap in Refusals below.
  EXPECT_EQ(read_ok<ClientFilter>(R"({"column": 2, "op": "gt"})"), (ClientFilter{2, FilterOp::gt, ""}));
  EXPECT_EQ(read_ok<ClientFilter>(R"([2, "gt"])"), (ClientFilter{2, FilterOp::gt, ""}));
  // An enum also reads from an object with one key whose value is null.
  EXPECT_EQ(read_ok<RowFilter>(R"({"column": "a", "op": {"equals": null}, "value": "1"})"),
            (RowFilter{"a", FilterOp::equals, "1"}));

  EXPECT_EQ(read_ok<ParamInput>(R"({"name": "id"})"), (ParamInput{"id", "auto", std::nullopt}));
  EXPECT_EQ(read_ok<ParamInput>(R"(["id"])"), (ParamInput{"id", "auto", std::nullopt}));
  EXPECT_EQ(read_ok<ParamInput>(R"({"name": "id", "value": null})"), (ParamInput{"id", "auto", std::nullopt}));

  // Three of the seven fields are required. The other four keep their defaults, also when the
  // array form stops after the third element.
  const auto empty = read_ok<Changeset>(R"({"updates": [], "inserts": [], "deletes": []})");
  EXPECT_EQ(empty, Changeset{});
  EXPECT_EQ(read_ok<Changeset>(R"([[], [], []])"), Changeset{});
  // Both sides of a cell change are required keys that may hold null. Leaving a key out is a
  // refusal, tested below.
  const auto cell = read_ok<CellChange>(R"({"column": "a", "old": null, "new": null})");
  EXPECT_TRUE(cell.old_value.is_null() && cell.new_value.is_null());
}

TEST(QueryRecords, KeysOfARowAreVisitedInKeyOrder) {
  // The input names b before a, but both the iteration and the written text come out sorted, so
  // the input order of key columns is lost on reading.
  const auto row = read_ok<RowDelete>(R"({"pk": {"b": 1, "a": 2}})");
  std::string order;
  for (const auto& [column, value] : row.pk) order += column;
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(compact(row), R"({"pk":{"a":2,"b":1}})");
}

TEST(QueryRecords, Refusals) {
  // Each pair holds an input and the whole message expected for it, so any change of wording in
  // the codec shows up here.
  expect_refusals<QueryOptions>({{R"({"mysqlWarnings": null})", "invalid type: null, expected a boolean"},
                                 {"null", "invalid type: null, expected struct QueryOptions"},
                                 {"[true, 1]", "invalid length 2, expected fewer elements in array"}});
  // A nested failure passes up unchanged, with no path to the outer field: a sort without desc
  // just says `desc` is missing. The integer 9223372036854775808 is one more than the largest i64,
  // so it fails on range, while 1.5 fails on type.
  expect_refusals<FetchOptions>({
      {R"({"limit": 301, "offset": 0})", "missing field `filters`"},
      {R"({"offset": 0, "filters": []})", "missing field `limit`"},
      {R"({"limit": 1, "filters": []})", "missing field `offset`"},
      {R"({"limit": 1.5, "offset": 0, "filters": []})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"limit": 9223372036854775808, "offset": 0, "filters": []})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"limit": 1, "offset": 0, "sort": {"column": "a"}, "filters": []})", "missing field `desc`"},
      {R"({"limit": 1, "offset": 0, "sort": "a", "filters": []})", "invalid type: string \"a\", expected struct Sort"},
      {R"({"limit": 1, "offset": 0, "filters": [{"column": "a", "op": "equals"}]})", "missing field `value`"},
      {R"({"limit": 1, "offset": 0, "filters": [1]})", "invalid type: integer `1`, expected struct Filter"},
      {R"([1, 0, null])", "invalid length 3, expected struct FetchOptions with 4 elements"},
      {"true", "invalid type: boolean `true`, expected struct FetchOptions"},
  });
  // Enum names match case-sensitively, so `Equals` is unknown although `equals` exists.
  const std::string unknown_op = std::string("unknown variant `Equals`, expected ") + std::string(kSixteenOps);
  expect_refusals<RowFilter>({
      {R"({"column": "a", "op": "Equals", "value": "1"})", unknown_op},
      {R"({"op": "equals", "value": "1"})", "missing field `column`"},
      {R"({"column": "a", "value": "1"})", "missing field `op`"},
      {R"({"column": "a", "op": 3, "value": "1"})", "invalid type: integer `3`, expected string or map"},
      {R"({"column": "a", "op": {}, "value": "1"})", "invalid value: map, expected map with a single key"},
      {R"(["a", "equals"])", "invalid length 2, expected struct Filter with 3 elements"},
  });
  // A negative number is the right type but out of range for usize. 1.0 is refused by type, since
  // a floating number is not turned into an integer even when it is whole.
  expect_refusals<ClientFilter>({
      {R"({"column": -1, "op": "gt"})", "invalid value: integer `-1`, expected usize"},
      {R"({"column": 1.0, "op": "gt"})", "invalid type: floating point `1.0`, expected usize"},
      {R"([1])", "invalid length 1, expected struct ClientFilter with 3 elements"},
  });
  expect_refusals<Sort>({{R"(["a"])", "invalid length 1, expected struct Sort with 2 elements"}});
  // The length in the message is the position of the first field left without a value, and the
  // element count covers the whole record, so ParamInput reports 3 elements although name alone is
  // enough.
  expect_refusals<ParamInput>({
      {R"({"name": "id", "value": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"name": "id", "value": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"value": "5"})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct ParamInput with 3 elements"},
  });
  expect_refusals<Changeset>({
      {R"({"inserts": [], "deletes": []})", "missing field `updates`"},
      {R"({"updates": [], "deletes": []})", "missing field `inserts`"},
      {R"({"updates": [], "inserts": []})", "missing field `deletes`"},
      {R"({"updates": [], "inserts": [[1]], "deletes": []})", "invalid type: sequence, expected a map"},
      {R"({"updates": [], "inserts": [], "deletes": [{}]})", "missing field `pk`"},
      {R"([[], []])", "invalid length 2, expected struct Changeset with 7 elements"},
  });
  // The array [{}] gives an empty pk and then runs out at position 1, hence length 1 of 2.
  expect_refusals<RowUpdate>({
      {R"({"pk": [1], "changes": []})", "invalid type: sequence, expected a map"},
      {R"({"pk": {}})", "missing field `changes`"},
      {R"([{}])", "invalid length 1, expected struct RowUpdate with 2 elements"},
  });
  expect_refusals<RowDelete>({{R"([])", "invalid length 0, expected struct RowDelete with 1 element"}});
  expect_refusals<CellChange>({
      {R"({"column": "a", "new": 1})", "missing field `old`"},
      {R"({"column": "a", "old": 1})", "missing field `new`"},
      {R"(["a", 1])", "invalid length 2, expected struct CellChange with 3 elements"},
  });
}

TEST(QueryRecords, CatalogIdentitiesAsArguments) {
  EXPECT_EQ(read_ok<TableInfo>(R"({"name": "t", "kind": "table"})"), (TableInfo{std::nullopt, "t", TableKind::table}));
  EXPECT_EQ(read_ok<TableInfo>(R"([null, "t", "table"])"), (TableInfo{std::nullopt, "t", TableKind::table}));
  // Without the leading null, "t" is read as the first field and "table" as the name, which leaves
  // no element for the kind at position 2.
  EXPECT_EQ(value_error<TableInfo>(R"(["t", "table"])"), "invalid length 2, expected struct TableInfo with 3 elements");
  EXPECT_EQ(value_error<TableInfo>(R"({"name": "t"})"), "missing field `kind`");
  // The key `Signature` matches no field by its exact spelling, so it is ignored and the optional
  // field stays empty.
  EXPECT_EQ(read_ok<DbObject>(R"({"name": "f", "kind": "function", "Signature": "x"})"),
            (DbObject{std::nullopt, "f", ObjectKind::function, std::nullopt, std::nullopt}));
  // An optional field that may be absent from an object can still need its place in an array, so
  // four of five elements are refused.
  EXPECT_EQ(value_error<DbObject>(R"([null, "f", "function", null])"),
            "invalid length 4, expected struct DbObject with 5 elements");
}

TEST(QueryRecords, RepliesWriteEveryKey) {
  // An empty estimate is written as null and its key is kept. The keys follow declaration order,
  // not the sorted order of an in-memory JSON object.
  EXPECT_EQ(compact(RowsPage{{{"id", "int4"}}, {{1}}, std::nullopt, "select 1"}),
            R"({"columns":[{"name":"id","dataType":"int4"}],"rows":[[1]],"totalEstimate":null,"query":"select 1"})");
  EXPECT_EQ(compact(ChangeCounts{1, 0, 2}), R"({"updated":1,"inserted":0,"deleted":2})");
}

}  // namespace
}  // namespace pelmar
