// Object kinds read from the catalog's texts, and the one-line label under
// which code objects, the schema diff, server information and the
// assistant's tools show an object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class ObjectKind;
struct DbObject;

// The kind whose text ("table", "view", "materializedView", ...) equals the
// input exactly; any other text, other case or surrounding spaces gives
// nothing.
std::optional<ObjectKind> parse_object_kind(std::string_view text);

// The kind as messages name it: "materialized view" for materializedView,
// the enum's own text for the others.
std::string_view object_kind_word(ObjectKind kind);

// "{schema}.{name}" (the name alone for an absent or empty schema); routines
// add "({signature})", triggers " (trigger on {signature})"; other kinds
// and objects without a signature show the base alone.
std::string object_label(const DbObject& object);

}  // namespace pelmar
