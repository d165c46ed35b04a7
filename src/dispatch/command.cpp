/*
 * Turns a call's JSON arguments into a payload whose keys can be looked up, and words the
 * rejections for calls that go wrong. payload_from_text builds the payload; look_up_argument then
 * searches it for a key while the header's parameter templates read their values. The lookup keeps
 * two outcomes apart: an absent key, which the parameter kind judges for itself, and a bytes
 * payload, which fails required and optional arguments alike.
 */
#include "dispatch/command.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json_writer.hpp"

namespace pelmar {

Reply Reply::rejected_text(std::string_view text) {
  std::string json;
  json::append_escaped(json, text);
  return {Outcome::rejected, std::move(json)};
}

Reply Reply::rejected_error(const AppError& error) {
  // The error object is a generic value: its keys go out sorted.
  json::Writer writer;
  writer.value(app_error_to_json(error));
  return {Outcome::rejected, writer.take()};
}

Payload payload_from_text(std::string_view arguments_json) {
  auto parsed = json::parse_text(arguments_json);
  if (!parsed) return json::Node{};
  json::Node node = std::move(*parsed);
  if (node.kind != json::NodeKind::object) return node;
  // An arguments object is a plain map: a key given twice keeps its last value.
  std::vector<json::Member> unique;
  // A repeated key keeps its first position but takes the later value: {"a":1,"b":2,"a":3} ends as
  // a=3, b=2.
  for (auto& member : node.members) {
    auto same = std::find_if(unique.begin(), unique.end(), [&](const auto& kept) { return kept.key == member.key; });
    if (same != unique.end())
      same->value = std::move(member.value);
    else
      unique.push_back(std::move(member));
  }
  node.members = std::move(unique);
  for (auto& member : node.members) member.key_end = json::Node::kNoOffset;
  return node;
}

namespace command {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For key `path` of `write_text_file` the text reads: invalid args `path` for command
// `write_text_file`: command write_text_file missing required key path.
std::string missing_argument(std::string_view key, std::string_view command) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string state_not_managed(std::string_view name, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", name,
      command);
}

ArgumentLookup look_up_argument(const CallContext& call, std::string_view key) {
  const auto& invocation = call.invocation;
  if (std::holds_alternative<BytesPayload>(invocation.payload)) {
    return {nullptr, invalid_args(key, invocation.command,
                                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                                              "payload",
                                              invocation.command, key))};
  }
  const auto& node = std::get<json::Node>(invocation.payload);
  if (node.kind != json::NodeKind::object) return {};
  for (const auto& member : node.members) {
    // Points into the invocation's own payload, so the result must not outlive the invocation.
    if (member.key == key) return {&member.value, std::nullopt};
  }
  // Neither value nor failure: Arg answers this as a missing key, OptArg as an empty optional.
  return {};
}

}  // namespace command
}  // namespace pelmar
