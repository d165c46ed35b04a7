/*
 * Describes to the argument reader which fields each map tool takes, and turns the values it read
 * into that tool's record. shape() hands out a constant table of fields; from() then picks the
 * values up by position, in the order of that same table. The two must therefore change together:
 * moving a row in a table without moving the index in from() puts a value in the wrong member. The
 * conversions test the JSON type first and fall back to an empty or absent value, so a missing
 * optional field doesn't throw.
 */
#include "ai/tools/map_tool_args.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// A missing value and one that isn't a string both give "", because get<std::string> would throw
// on another type. For required fields this is only a fallback.
std::string text_of(const std::optional<Json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Unlike text_of, keeps "not given" apart from "given as empty": an absent domain is nullopt,
// while "" is a value.
std::optional<std::string> optional_text_of(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Row 0 is read as values[0] and row 1 as values[1] in MapSearchArgs::from; the other tables pair
// with their from() in the same way.
constexpr ArgField kSearchFields[] = {{"query", ArgKind::string, ArgPresence::required},
                                      {"kinds", ArgKind::string_array, ArgPresence::optional}};
constexpr ArgField kNeighborFields[] = {{"id", ArgKind::string, ArgPresence::required},
                                        {"depth", ArgKind::u32, ArgPresence::optional}};
constexpr ArgField kContractFields[] = {{"domain", ArgKind::string, ArgPresence::optional}};
constexpr ArgField kCheckFields[] = {{"from", ArgKind::string, ArgPresence::required},
                                     {"to", ArgKind::string, ArgPresence::required}};
constexpr ArgField kPathFields[] = {{"from", ArgKind::string, ArgPresence::required},
                                    {"to", ArgKind::string, ArgPresence::required},
                                    {"include_assumed", ArgKind::boolean, ArgPresence::optional}};
constexpr ArgField kTouchesFields[] = {{"name", ArgKind::string, ArgPresence::required}};
constexpr ArgField kMeasureFields[] = {{"link", ArgKind::string, ArgPresence::required}};
// The key is asked for only as an object; nothing here looks at which columns it names or what
// their values are.
constexpr ArgField kSubjectFields[] = {{"table", ArgKind::string, ArgPresence::required},
                                       {"key", ArgKind::object, ArgPresence::required}};
constexpr ArgField kPiiFields[] = {{"table", ArgKind::string, ArgPresence::optional},
                                   {"schema", ArgKind::string, ArgPresence::optional}};

}  // namespace

const ArgShape& MapSearchArgs::shape() {
  // Static, because a reference to it is returned and has to outlive the call. The name is the one
  // that shows up in the reader's messages.
  static constexpr ArgShape kShape{"SearchArgs", kSearchFields};
  return kShape;
}
MapSearchArgs MapSearchArgs::from(ArgValues values) {
  std::optional<std::vector<std::string>> kinds;
  // An empty array gives an engaged, empty list, which is not the same as no list: passes_kinds
  // lets nothing through for the first and everything but columns for the second. The conversion
  // throws on an element that isn't a string, so it leans on the string_array kind in
  // kSearchFields.
  if (values[1] && values[1]->is_array()) kinds = values[1]->get<std::vector<std::string>>();
  return {text_of(values[0]), std::move(kinds)};
}

const ArgShape& NeighborArgs::shape() {
  static constexpr ArgShape kShape{"NeighborArgs", kNeighborFields};
  return kShape;
}
NeighborArgs NeighborArgs::from(ArgValues values) {
  std::optional<std::uint32_t> depth;
  // get doesn't check the range, so a number over 32 bits would be narrowed silently; the u32 kind
  // in kNeighborFields is what asks for the limit.
  if (values[1] && values[1]->is_number_integer()) depth = values[1]->get<std::uint32_t>();
  return {text_of(values[0]), depth};
}

const ArgShape& ContractArgs::shape() {
  static constexpr ArgShape kShape{"ContractArgs", kContractFields};
  return kShape;
}
ContractArgs ContractArgs::from(ArgValues values) { return {optional_text_of(values[0])}; }

const ArgShape& CheckArgs::shape() {
  static constexpr ArgShape kShape{"CheckArgs", kCheckFields};
  return kShape;
}
CheckArgs CheckArgs::from(ArgValues values) { return {text_of(values[0]), text_of(values[1])}; }

const ArgShape& PathArgs::shape() {
  static constexpr ArgShape kShape{"PathArgs", kPathFields};
  return kShape;
}
PathArgs PathArgs::from(ArgValues values) {
  // Left out and false come to the same here, so the record needs no optional. The type is tested
  // before get<bool>, which throws on anything else.
  const bool assumed = values[2] && values[2]->is_boolean() && values[2]->get<bool>();
  return {text_of(values[0]), text_of(values[1]), assumed};
}

const ArgShape& TouchesArgs::shape() {
  static constexpr ArgShape kShape{"TouchesArgs", kTouchesFields};
  return kShape;
}
TouchesArgs TouchesArgs::from(ArgValues values) { return {text_of(values[0])}; }

const ArgShape& MeasureArgs::shape() {
  static constexpr ArgShape kShape{"MeasureArgs", kMeasureFields};
  return kShape;
}
MeasureArgs MeasureArgs::from(ArgValues values) { return {text_of(values[0])}; }

const ArgShape& SubjectArgs::shape() {
  static constexpr ArgShape kShape{"SubjectArgs", kSubjectFields};
  return kShape;
}
SubjectArgs SubjectArgs::from(ArgValues values) {
  // Moves the object out, which is fine as values is this function's own copy. An absent key
  // becomes an empty object rather than null, so code going through its members finds none.
  return {text_of(values[0]), values[1] ? std::move(*values[1]) : Json::object()};
}

const ArgShape& PiiArgs::shape() {
  static constexpr ArgShape kShape{"PiiArgs", kPiiFields};
  return kShape;
}
PiiArgs PiiArgs::from(ArgValues values) { return {optional_text_of(values[0]), optional_text_of(values[1])}; }

}  // namespace pelmar
