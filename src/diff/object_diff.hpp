// The code-object diff of two schemas of one engine: views, routines,
// triggers, sequences, events and types compared by their stored
// definitions. Pure: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

std::vector<PlanItem> diff_objects(const std::vector<ObjectSnap>& source, const std::vector<ObjectSnap>& target,
                                   SqlEngine engine, bool include_drops, bool create_or_alter);

// "<Kind>|<schema>|<name>|<signature>"; schema and name lowered unless case-sensitive.
std::string object_key(const ObjectSnap& object, bool case_sensitive);
std::string normalize_definition(std::string_view definition, SqlEngine engine);
Expected<std::string, std::string> object_create_sql(const ObjectSnap& object, SqlEngine engine, bool create_or_alter);
Expected<std::string, std::string> object_drop_sql(const ObjectSnap& object, SqlEngine engine);

}  // namespace pelmar
