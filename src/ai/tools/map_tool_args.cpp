#include "ai/tools/map_tool_args.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

std::string text_of(const std::optional<Json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_of(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

constexpr ArgField kSearchFields[] = {{"query", ArgKind::string, ArgPresence::required},
                                      {"kinds", ArgKind::string_array, ArgPresence::optional}};
constexpr ArgField kNeighborFields[] = {{"id", ArgKind::string, ArgPresence::required},
                                        {"depth", ArgKind::u32, ArgPresence::optional}};
constexpr ArgField kContractFields[] = {{"domain", ArgKind::string, ArgPresence::optional}};

}  // namespace

const ArgShape& MapSearchArgs::shape() {
  static constexpr ArgShape kShape{"SearchArgs", kSearchFields};
  return kShape;
}
MapSearchArgs MapSearchArgs::from(ArgValues values) {
  std::optional<std::vector<std::string>> kinds;
  if (values[1] && values[1]->is_array()) kinds = values[1]->get<std::vector<std::string>>();
  return {text_of(values[0]), std::move(kinds)};
}

const ArgShape& NeighborArgs::shape() {
  static constexpr ArgShape kShape{"NeighborArgs", kNeighborFields};
  return kShape;
}
NeighborArgs NeighborArgs::from(ArgValues values) {
  std::optional<std::uint32_t> depth;
  if (values[1] && values[1]->is_number_integer()) depth = values[1]->get<std::uint32_t>();
  return {text_of(values[0]), depth};
}

const ArgShape& ContractArgs::shape() {
  static constexpr ArgShape kShape{"ContractArgs", kContractFields};
  return kShape;
}
ContractArgs ContractArgs::from(ArgValues values) { return {optional_text_of(values[0])}; }

}  // namespace pelmar
