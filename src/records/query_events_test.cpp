/*
 * Checks the query event payloads in both output forms: streamed text, where key order counts, and
 * JSON values, where it does not.
 */
#include "records/query_events.hpp"

#include <gtest/gtest.h>

#include "records/record_io.hpp"

namespace pelmar {
namespace {

TEST(QueryEventsWrite, PayloadsCarryTheQueryIdAndTheirFieldsInOrder) {
  // The written side is an owning string because the writer's result is a temporary that ends with
  // the initializer; the expected side can be a view, since string literals live for the whole
  // program.
  const std::pair<std::string, std::string_view> cases[] = {
      {*record::to_compact_json(QueryColumnsEvent{"q", {{"id", "int4"}, {"name", "text"}}}),
       R"({"queryId":"q","columns":[{"name":"id","dataType":"int4"},{"name":"name","dataType":"text"}]})"},
      {*record::to_compact_json(QueryRowsEvent{"q", {{1, "a"}, {nullptr, true}}}),
       R"({"queryId":"q","rows":[[1,"a"],[null,true]]})"},
      {*record::to_compact_json(QueryMessageEvent{"q", "NOTICE: x"}), R"({"queryId":"q","message":"NOTICE: x"})"},
      {*record::to_compact_json(QueryDoneEvent{"q", 10000, 0, 1234, true}),
       R"({"queryId":"q","rowCount":10000,"affectedRows":0,"elapsedMs":1234,"truncated":true})"},
      {*record::to_compact_json(QueryErrorEvent{"q", {{"kind", "queryError"}, {"message", "boom"}}}),
       R"({"queryId":"q","error":{"kind":"queryError","message":"boom"}})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(QueryEventsWrite, EventValuesAreObjectsWithTheSameKeys) {
  const auto done = record::to_json_value(QueryDoneEvent{"q", 3, 3, 7, false});
  // Comparing with parsed JSON ignores key order, so this checks keys and values alone.
  EXPECT_EQ(done, nlohmann::json::parse(R"({"queryId":"q","rowCount":3,"affectedRows":3,"elapsedMs":7,)"
                                        R"("truncated":false})"));
  // A batch without rows must still carry "rows" as an empty array, not null or a missing key.
  EXPECT_EQ(record::to_json_value(QueryRowsEvent{"q", {}}), nlohmann::json::parse(R"({"queryId":"q","rows":[]})"));
}

}  // namespace
}  // namespace pelmar
