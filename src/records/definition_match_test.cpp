/*
 * Pins the JSON form of a definition match: the exact compact text, a round trip through both text
 * forms and the JSON value, and the error for an absent key.
 */
#include "records/definition_match.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/record_io.hpp"

namespace pelmar {
namespace {

const DefinitionMatch kMatch{DbObject{"public", "v_orders", ObjectKind::view}, {"3: WHERE status = 'open'"}};

TEST(DefinitionMatchRecord, WritesObjectThenLines) {
  // Comparing the whole text fixes the key order too, and shows that an absent signature or id is
  // written as null, not left out.
  EXPECT_EQ(*record::to_compact_json(kMatch),
            R"({"object":{"schema":"public","name":"v_orders","kind":"view","signature":null,"id":null},)"
            R"("lines":["3: WHERE status = 'open'"]})");
}

TEST(DefinitionMatchRecord, RoundTripsEveryForm) {
  for (const auto& text : {*record::to_compact_json(kMatch), *record::to_file_json(kMatch)}) {
    EXPECT_EQ(*record::read_text<DefinitionMatch>(text), kMatch);
  }
  EXPECT_EQ(*record::read_value<DefinitionMatch>(record::to_json_value(kMatch)), kMatch);
}

TEST(DefinitionMatchRecord, RefusesMissingLines) {
  // The object also lacks schema, signature and id, yet the expected error names only `lines`.
  auto read = record::read_value<DefinitionMatch>(R"({"object":{"name":"v","kind":"view"}})"_json);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `lines`");
}

}  // namespace
}  // namespace pelmar
