#include "ai/tools/server_tool_args.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

std::optional<std::string> optional_text(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

constexpr ArgField kSessionsFields[] = {{"include_idle", ArgKind::boolean, ArgPresence::defaulted}};
constexpr ArgField kLimitFields[] = {{"limit", ArgKind::i64, ArgPresence::optional}};
constexpr ArgField kTableFields[] = {{"table", ArgKind::string, ArgPresence::optional}};
constexpr ArgField kQueryFields[] = {{"query", ArgKind::string, ArgPresence::optional}};

}  // namespace

const ArgShape& SessionsArgs::shape() {
  static constexpr ArgShape kShape{"SessionsArgs", kSessionsFields};
  return kShape;
}
SessionsArgs SessionsArgs::from(ArgValues values) {
  return {values[0] && values[0]->is_boolean() && values[0]->get<bool>()};
}

const ArgShape& LimitArgs::shape() {
  static constexpr ArgShape kShape{"LimitArgs", kLimitFields};
  return kShape;
}
LimitArgs LimitArgs::from(ArgValues values) {
  if (!values[0] || !values[0]->is_number_integer()) return {};
  return {values[0]->get<std::int64_t>()};
}

const ArgShape& TableArg::shape() {
  static constexpr ArgShape kShape{"TableArg", kTableFields};
  return kShape;
}
TableArg TableArg::from(ArgValues values) { return {optional_text(values[0])}; }

const ArgShape& QueryArg::shape() {
  static constexpr ArgShape kShape{"QueryArg", kQueryFields};
  return kShape;
}
QueryArg QueryArg::from(ArgValues values) { return {optional_text(values[0])}; }

}  // namespace pelmar
