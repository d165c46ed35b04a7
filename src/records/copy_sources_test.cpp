/*
 * Checks how JSON text becomes the three tagged arguments. A tagged value may come as an object,
 * where the tag key can stand anywhere, or as an array whose first element is the tag. Accepted
 * texts go through read_ok and are compared with a value built in place, while refused ones are
 * paired with the message they should give. Nothing is shared between the tests, so they can run
 * in any order.
 */
#include "records/copy_sources.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::expect_refusals;
using request_test::read_ok;
using request_test::value_error;

// All four texts must give the same Drop. The tag may come before or after the field, a key that
// Drop does not declare (`columns`) is ignored, and in the array form the values after the tag
// follow the order of record_fields.
TEST(IndexFixRead, ObjectAndArrayForms) {
  for (const auto* text : {R"({"kind":"drop","index":"ix_a"})", R"({"index":"ix_a","kind":"drop"})",
                           R"({"kind":"drop","index":"ix_a","columns":["x"]})", R"(["drop","ix_a"])"}) {
    EXPECT_EQ(read_ok<IndexFix>(text), (IndexFix{IndexFix::Drop{"ix_a"}})) << text;
  }
  // The key must be present but the list may be empty, so a Create with no columns can reach the
  // code that uses it.
  EXPECT_EQ(read_ok<IndexFix>(R"({"kind":"create","columns":[]})"), (IndexFix{IndexFix::Create{}}));
  EXPECT_EQ(read_ok<IndexFix>(R"({"columns":["a","b"],"kind":"create"})"), (IndexFix{IndexFix::Create{{"a", "b"}}}));
}

// Lengths in the array form leave out the tag: `["drop"]` counts as 0 values and
// `["drop","a","b"]` as 2. An empty array has no tag at all, so it fails on `kind` instead. Tags
// match by exact case.
TEST(IndexFixRead, Refusals) {
  expect_refusals<IndexFix>({
      {R"({"kind":"Drop","index":"ix_a"})", "unknown variant `Drop`, expected `drop` or `create`"},
      {R"({"index":"ix_a"})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"create"})", "missing field `columns`"},
      {R"({"kind":"create","columns":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("drop")", "invalid type: string \"drop\", expected internally tagged enum IndexFix"},
      {R"(null)", "invalid type: null, expected internally tagged enum IndexFix"},
      {R"([])", "missing field `kind`"},
      {R"(["drop"])", "invalid length 0, expected struct variant IndexFix::Drop with 1 element"},
      {R"(["create"])", "invalid length 0, expected struct variant IndexFix::Create with 1 element"},
      {R"(["drop","a","b"])", "invalid length 2, expected 1 element in sequence"},
  });
}

// The `fixes` argument: a list whose first bad element fails it whole.
TEST(IndexFixRead, ListFailsAsAWhole) {
  EXPECT_TRUE(read_ok<std::vector<IndexFix>>("[]").empty());
  // Elements choose their form one by one, so an object and an array may stand in the same list.
  EXPECT_EQ(read_ok<std::vector<IndexFix>>(R"([{"kind":"drop","index":"a"},["create",["b"]]])").size(), 2u);
  // The first element is valid alone, yet the caller gets only the error and no partial list.
  EXPECT_EQ(value_error<std::vector<IndexFix>>(R"([{"kind":"drop","index":"a"},{"kind":"rename"}])"),
            "unknown variant `rename`, expected `drop` or `create`");
  EXPECT_EQ(value_error<std::vector<IndexFix>>("null"), "invalid type: null, expected a sequence");
}

TEST(CopySourceRead, Variants) {
  // `params` is a defaulted field, so leaving it out gives an empty list, in the array form too
  // when it is the last value.
  EXPECT_EQ(read_ok<CopySource>(R"({"kind":"sql","sql":"select 1"})"), (CopySource{CopySource::Sql{"select 1", {}}}));
  EXPECT_EQ(read_ok<CopySource>(R"(["sql","select 1"])"), (CopySource{CopySource::Sql{"select 1", {}}}));
  // A parameter given only by name gets the type "auto" and no value; the second one fills its
  // fields by position.
  EXPECT_EQ(read_ok<CopySource>(R"({"kind":"sql","sql":"q","params":[{"name":"id"},["n","int","5"]]})"),
            (CopySource{CopySource::Sql{"q", {{"id", "auto", std::nullopt}, {"n", "int", "5"}}}}));
  // The inner `kind` belongs to the table and does not clash with the tag.
  EXPECT_EQ(read_ok<CopySource>(R"({"kind":"table","table":{"schema":null,"name":"t","kind":"view"}})"),
            (CopySource{CopySource::Table{{std::nullopt, "t", TableKind::view}}}));
  // A default stands in for an absent key only, so an explicit null for `params` is refused. The
  // tag is judged before the body: `view` is reported although the empty table would fail as well.
  expect_refusals<CopySource>({
      {R"({"kind":"sql","sql":"select 1","params":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"sql"})", "missing field `sql`"},
      {R"({"kind":"table"})", "missing field `table`"},
      {R"({"kind":"view","table":{}})", "unknown variant `view`, expected `table` or `sql`"},
      {R"({"kind":"sql","sql":"q","params":[{"type":"int"}]})", "missing field `name`"},
      {R"(["table"])", "invalid length 0, expected struct variant CopySource::Table with 1 element"},
      {R"([])", "missing field `kind`"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum CopySource"},
  });
}

TEST(DiffSideRead, Variants) {
  EXPECT_EQ(read_ok<DiffSide>(R"(["connection","c1"])"), (DiffSide{DiffSide::Connection{"c1"}}));
  // The body stands before its tag here, so the reader must find `kind` before it can tell what
  // `snapshot` has to be.
  const auto side = read_ok<DiffSide>(
      R"({"snapshot":{"format":"f","version":1,"engine":"postgres","takenAt":"t","source":"s","tables":[],)"
      R"("objects":[]},"kind":"snapshot"})");
  // Stops the test on a wrong variant, where the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<DiffSide::Snapshot>(side.value));
  EXPECT_EQ(std::get<DiffSide::Snapshot>(side.value).snapshot.engine, SqlEngine::postgres);
  // The read itself succeeds; what is false is the empty optional that null turns into.
  EXPECT_FALSE(read_ok<std::optional<DiffSide>>("null"));
  expect_refusals<DiffSide>({
      {R"({"kind":"connection","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"snapshot"})", "missing field `snapshot`"},
      {R"({"kind":"snapshot","snapshot":{"format":"f"}})", "missing field `version`"},
      {R"({"kind":"file"})", "unknown variant `file`, expected `connection` or `snapshot`"},
      {R"(["snapshot"])", "invalid length 0, expected struct variant DiffSide::Snapshot with 1 element"},
      {R"(["connection"])", "invalid length 0, expected struct variant DiffSide::Connection with 1 element"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum DiffSide"},
  });
}

}  // namespace
}  // namespace pelmar
