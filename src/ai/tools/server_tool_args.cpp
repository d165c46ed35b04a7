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
constexpr ArgField kRefFields[] = {{"term", ArgKind::string, ArgPresence::required},
                                   {"limit", ArgKind::i64, ArgPresence::optional}};
constexpr ArgField kObjFields[] = {{"name", ArgKind::string, ArgPresence::required},
                                   {"schema", ArgKind::string, ArgPresence::optional},
                                   {"kind", ArgKind::string, ArgPresence::optional}};
constexpr ArgField kProfileFields[] = {{"column", ArgKind::string, ArgPresence::required}};
constexpr ArgField kHypoFields[] = {{"sql", ArgKind::string, ArgPresence::required},
                                    {"columns", ArgKind::string_array, ArgPresence::required},
                                    {"using", ArgKind::string, ArgPresence::optional}};

std::optional<std::int64_t> optional_i64(const std::optional<Json>& value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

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
LimitArgs LimitArgs::from(ArgValues values) { return {optional_i64(values[0])}; }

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

const ArgShape& RefArgs::shape() {
  static constexpr ArgShape kShape{"RefArgs", kRefFields};
  return kShape;
}
RefArgs RefArgs::from(ArgValues values) { return {optional_text(values[0]).value_or(""), optional_i64(values[1])}; }

const ArgShape& ObjArgs::shape() {
  static constexpr ArgShape kShape{"ObjArgs", kObjFields};
  return kShape;
}
ObjArgs ObjArgs::from(ArgValues values) {
  return {optional_text(values[0]).value_or(""), optional_text(values[1]), optional_text(values[2])};
}

const ArgShape& ProfileArgs::shape() {
  static constexpr ArgShape kShape{"ProfileArgs", kProfileFields};
  return kShape;
}
ProfileArgs ProfileArgs::from(ArgValues values) { return {optional_text(values[0]).value_or("")}; }

const ArgShape& HypoArgs::shape() {
  static constexpr ArgShape kShape{"HypoArgs", kHypoFields};
  return kShape;
}
HypoArgs HypoArgs::from(ArgValues values) {
  HypoArgs args{optional_text(values[0]).value_or(""), {}, optional_text(values[2])};
  if (values[1] && values[1]->is_array()) {
    for (const Json& column : *values[1]) {
      if (column.is_string()) args.columns.push_back(column.get<std::string>());
    }
  }
  return args;
}

}  // namespace pelmar
