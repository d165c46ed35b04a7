/*
 * Checks kind parsing and object labels by comparing literal inputs with expected results, with
 * absent and empty values tried separately.
 */
#include "drivers/mod/object_labels.hpp"

#include <gtest/gtest.h>

#include "records/table_identity.hpp"

namespace pelmar {
namespace {

TEST(ParseObjectKind, MatchesTheTextExactly) {
  const std::vector<std::pair<std::string_view, ObjectKind>> known = {
      {"table", ObjectKind::table},
      {"view", ObjectKind::view},
      {"materializedView", ObjectKind::materializedView},
      {"function", ObjectKind::function},
      {"procedure", ObjectKind::procedure},
      {"trigger", ObjectKind::trigger},
      {"sequence", ObjectKind::sequence},
      {"event", ObjectKind::event},
      {"synonym", ObjectKind::synonym},
      {"type", ObjectKind::type},
  };
  // The streamed text tells which entry failed, since all entries share one assertion.
  for (const auto& [text, kind] : known) EXPECT_EQ(parse_object_kind(text), kind) << text;
  // Near misses: a capital, an underscore spelling, a leading space, the empty text and a word
  // that is no kind.
  for (std::string_view text : {"Table", "materialized_view", " table", "", "index"}) {
    EXPECT_EQ(parse_object_kind(text), std::nullopt) << text;
  }
}

TEST(ObjectLabel, ShowsTheSignatureOfRoutinesAndTriggers) {
  // Passing "" gives a present but empty optional, std::nullopt an absent one; the cases below
  // depend on that difference.
  const auto object = [](std::optional<std::string> schema, std::string name, ObjectKind kind,
                         std::optional<std::string> signature) {
    DbObject value;
    value.schema = std::move(schema);
    value.name = std::move(name);
    value.kind = kind;
    value.signature = std::move(signature);
    return value;
  };
  EXPECT_EQ(object_label(object("public", "f", ObjectKind::function, "a integer")), "public.f(a integer)");
  // An empty schema must not leave a leading dot.
  EXPECT_EQ(object_label(object("", "f", ObjectKind::function, "a integer")), "f(a integer)");
  EXPECT_EQ(object_label(object("s", "f", ObjectKind::function, std::nullopt)), "s.f");
  EXPECT_EQ(object_label(object("s", "p", ObjectKind::procedure, "")), "s.p()");
  EXPECT_EQ(object_label(object(std::nullopt, "t", ObjectKind::trigger, "orders")), "t (trigger on orders)");
  // A view ignores its signature, so "x int" does not appear.
  EXPECT_EQ(object_label(object("s", "v", ObjectKind::view, "x int")), "s.v");
}

}  // namespace
}  // namespace pelmar
