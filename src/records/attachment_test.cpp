/*
 * Checks how tagged attachments are read: the kind value picks the variant, whose own field list
 * then decides which members may be missing, null or of the wrong type. Most cases go through
 * read_variant, which unpacks the expected alternative. The later tests cover exact refusal
 * messages and lists of attachments.
 */
#include "records/attachment.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::expect_refusals;
using request_test::read_ok;
using request_test::value_error;

// Reads an attachment and returns the alternative asked for. When another one is held, the check
// is recorded as failed and a default Variant comes back, so std::get cannot throw and the calling
// test runs on.
template <class Variant>
Variant read_variant(std::string_view text) {
  const auto attachment = read_ok<Attachment>(text);
  EXPECT_TRUE(std::holds_alternative<Variant>(attachment.value)) << text;
  return std::holds_alternative<Variant>(attachment.value) ? std::get<Variant>(attachment.value) : Variant{};
}

TEST(AttachmentRead, DefaultsOfEachVariant) {
  EXPECT_EQ(read_variant<Attachment::EditorSql>(R"({"kind":"editorSql","sql":"select 1"})"),
            (Attachment::EditorSql{"", "select 1", false}));
  EXPECT_EQ(read_variant<Attachment::Result>(R"({"kind":"result","sql":"q"})"),
            (Attachment::Result{"q", {}, {}, std::nullopt, false}));
  EXPECT_EQ(read_variant<Attachment::Result>(R"({"kind":"result","sql":"q","rowCount":null})").row_count, std::nullopt);
  // A missing schema and a null one both read as no schema.
  for (const auto* text : {R"({"kind":"table","name":"t"})", R"({"kind":"table","schema":null,"name":"t"})"}) {
    EXPECT_EQ(read_variant<Attachment::Table>(text), (Attachment::Table{std::nullopt, "t"}));
  }
  EXPECT_EQ(read_variant<Attachment::Sessions>(R"({"kind":"sessions"})"), (Attachment::Sessions{}));
  EXPECT_EQ(read_variant<Attachment::Sessions>(R"({"kind":"sessions","focus":null})"), (Attachment::Sessions{}));
  EXPECT_EQ(read_variant<Attachment::TopQueries>(R"({"kind":"topQueries"})"), (Attachment::TopQueries{"", {}, false}));
  // A default nlohmann::json is null, so a missing info cannot be told from one sent as null.
  const auto server = read_variant<Attachment::Server>(R"({"kind":"server"})");
  EXPECT_TRUE(server.info.is_null());
  EXPECT_TRUE(server.replication.is_null());
  EXPECT_EQ(read_variant<Attachment::Server>(R"({"kind":"server","info":"text"})").info, "text");
  EXPECT_EQ(read_variant<Attachment::Error>(R"({"kind":"error","sql":"select","message":"syntax error"})"),
            (Attachment::Error{"select", "syntax error", {}, {}, {}, {}, {}, {}, {}}));
}

TEST(AttachmentRead, ValuesAreTakenAsTheyCome) {
  // The row count is the largest 64-bit unsigned value, which a detour through a double would
  // change. The row mixes a number, a string, null and an object to show that cells are not
  // converted.
  const auto result = read_variant<Attachment::Result>(
      R"({"kind":"result","sql":"q","columns":[{"name":"a","type":""}],"rows":[[1,"a",null,{"x":[1]}]],)"
      R"("rowCount":18446744073709551615,"truncated":true})");
  // Asserted, not merely expected, because the next check indexes the first row.
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(nlohmann::json(result.rows[0]).dump(), R"([1,"a",null,{"x":[1]}])");
  EXPECT_EQ(result.columns[0]["name"], "a");
  EXPECT_EQ(result.row_count, 18446744073709551615u);
  EXPECT_TRUE(result.truncated);

  const auto error = read_variant<Attachment::Error>(
      R"({"kind":"error","sql":"s","message":"m","code":"42601","number":-3,"position":7,"line":2,)"
      R"("detail":"d","hint":"h","context":"c"})");
  EXPECT_EQ(error, (Attachment::Error{"s", "m", "42601", -3, 7, 2, "d", "h", "c"}));

  // A member of another variant does no harm.
  EXPECT_EQ(read_variant<Attachment::Plan>(R"({"kind":"plan","sql":"q","text":"t","rows":[]})"),
            (Attachment::Plan{"q", "t"}));
  // The kind key may follow the fields it governs, so the variant cannot be assumed known while
  // the earlier members are read.
  EXPECT_EQ(read_variant<Attachment::Rows>(R"({"columns":["a"],"rows":[[1]],"kind":"rows","table":"s.t"})"),
            (Attachment::Rows{"s.t", {"a"}, {{1}}}));
  // In the array form the tag comes first and the fields follow in record_fields order.
  EXPECT_EQ(read_variant<Attachment::Result>(R"(["result","q",[],[[1]],3,true])"),
            (Attachment::Result{"q", {}, {{1}}, 3u, true}));
  // The tag alone is enough here because both fields of Sessions have defaults.
  EXPECT_EQ(read_variant<Attachment::Sessions>(R"(["sessions"])"), (Attachment::Sessions{}));
}

TEST(AttachmentRead, Refusals) {
  // For arrays, the reported length leaves out the tag and is the index of the first absent field
  // that has no default, not the number of elements given. For example, ["result","s"] supplies
  // only sql; columns and rows take defaults at indexes 1 and 2, and rowCount at index 3 fails,
  // giving length 3. A field marked optional may be missing from an object but not from an array.
  expect_refusals<Attachment>({
      {R"({"kind":"editorSql","title":null,"sql":"q"})", "invalid type: null, expected a string"},
      {R"({"kind":"editorSql","title":"t"})", "missing field `sql`"},
      {R"({"kind":"editorSql","sql":"q","selection":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"editorSQL","sql":"q"})",
       "unknown variant `editorSQL`, expected one of `editorSql`, `error`, `plan`, `result`, `table`, `sessions`, "
       "`topQueries`, `server`, `rows`"},
      {R"({"kind":"result","sql":"q","rowCount":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"result","sql":"q","rowCount":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"kind":"result","sql":"q","rows":[{"a":1}]})", "invalid type: map, expected a sequence"},
      {R"({"kind":"error","sql":"select","message":"syntax error","position":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"table","schema":"public"})", "missing field `name`"},
      {R"({"kind":"sessions","focus":42})", "invalid type: integer `42`, expected a string"},
      {R"({"kind":"topQueries","focus":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"rows","columns":["a"],"rows":[[1]]})", "missing field `table`"},
      {R"({"kind":"rows","table":"t","columns":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Attachment"},
      {R"(["editorSql"])", "invalid length 1, expected struct variant Attachment::EditorSql with 3 elements"},
      {R"(["error","s"])", "invalid length 1, expected struct variant Attachment::Error with 9 elements"},
      {R"(["plan","s"])", "invalid length 1, expected struct variant Attachment::Plan with 2 elements"},
      {R"(["result","s"])", "invalid length 3, expected struct variant Attachment::Result with 5 elements"},
      {R"(["table",null])", "invalid length 1, expected struct variant Attachment::Table with 2 elements"},
      {R"(["rows"])", "invalid length 0, expected struct variant Attachment::Rows with 3 elements"},
  });
}

// The `attachments` argument of ai_send: null or missing is none, and one
// bad element fails the whole list.
TEST(AttachmentRead, ListFailsAsAWhole) {
  // Null gives no list at all, while [] gives a list that is present and empty.
  EXPECT_FALSE(read_ok<std::optional<std::vector<Attachment>>>("null"));
  EXPECT_TRUE(read_ok<std::optional<std::vector<Attachment>>>("[]")->empty());
  // The first element is valid, yet the unknown kind of the second refuses the whole list, and the
  // message does not say which element failed.
  EXPECT_EQ(value_error<std::optional<std::vector<Attachment>>>(R"([{"kind":"table","name":"t"},{"kind":"chart"}])"),
            "unknown variant `chart`, expected one of `editorSql`, `error`, `plan`, `result`, `table`, `sessions`, "
            "`topQueries`, `server`, `rows`");
  // Elements of different kinds share one list and keep their order.
  const auto list = read_ok<std::vector<Attachment>>(R"([{"kind":"server"},{"kind":"table","name":"t"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Attachment::Server>(list[0].value));
  EXPECT_TRUE(std::holds_alternative<Attachment::Table>(list[1].value));
}

}  // namespace
}  // namespace pelmar
