/*
 * Turns catalog texts into object kinds and kinds into display words, and builds object labels;
 * both kind functions rely on the order of enum_names.
 */
#include "drivers/mod/object_labels.hpp"

#include "records/table_identity.hpp"

namespace pelmar {

std::optional<ObjectKind> parse_object_kind(std::string_view text) {
  const auto names = enum_names(ObjectKind{});
  for (std::size_t index = 0; index < names.size(); ++index) {
    // The cast holds only while enum_names lists the texts in enumerator order, counting from
    // zero.
    if (names[index] == text) return static_cast<ObjectKind>(index);
  }
  return std::nullopt;
}

std::string_view object_kind_word(ObjectKind kind) {
  if (kind == ObjectKind::materializedView) return "materialized view";
  return enum_names(ObjectKind{})[static_cast<std::size_t>(kind)];
}

std::string object_label(const DbObject& object) {
  std::string base = object.schema && !object.schema->empty() ? *object.schema + "." + object.name : object.name;
  // A present but empty signature passes this check, so procedure p in schema s reads "s.p()".
  if (!object.signature) return base;
  switch (object.kind) {
    case ObjectKind::function:
    case ObjectKind::procedure: return base + "(" + *object.signature + ")";
    case ObjectKind::trigger: return base + " (trigger on " + *object.signature + ")";
    default: return base;
  }
}

}  // namespace pelmar
