/*
 * Turns the JSON body of a room request into one of the four request types, and a request back
 * into JSON. read_room_request() checks the text, parses it and separates the "op" tag from the
 * other entries; request_of() then picks the field table for that tag, and build() has
 * read_fields() fill one value per table entry before the request is made. Entries may come by key
 * in an object or by position in an array. The held entries point into the parsed tree, so that
 * tree must outlive the whole path. A refusal at any step is passed up as text.
 */
#include "rooms/wire/room_request.hpp"

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Refusal = Unexpected<std::string>;

// The body's own object or array is the first level.
constexpr std::size_t kDeepestNesting = 127;

// `text` must be there and be a string. The optional kinds may be left out or null. `client` may
// be left out, which reads as an empty string, but null is refused.
enum class FieldKind { text, optional_text, optional_number, client };

// A field's place in its table is also its place in the array form of a request.
struct Field {
  std::string_view key;
  FieldKind kind;
};

// One field's value as read; none for an optional field left out or null.
struct FieldValue {
  // Set for an explicit null too, so a key given first as null and then with a value is still
  // caught as a duplicate.
  bool given = false;
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
};

// Counts levels of arrays and objects: a plain value is 0, [] is 1 and {"a":[1]} is 2.
std::size_t nesting_of(const json::Node& node) {
  std::size_t deepest = 0;
  for (const json::Node& item : node.items) deepest = std::max(deepest, nesting_of(item));
  for (const json::Member& member : node.members) deepest = std::max(deepest, nesting_of(member.value));
  const bool nests = node.kind == json::NodeKind::array || node.kind == json::NodeKind::object;
  return deepest + (nests ? 1 : 0);
}

Expected<FieldValue, std::string> read_field(const Field& field, const json::Node& node) {
  FieldValue value;
  value.given = true;
  if (node.is_null()) {
    if (field.kind == FieldKind::optional_text || field.kind == FieldKind::optional_number) return value;
    return Refusal(std::string(field.key) + " is null");
  }
  if (field.kind == FieldKind::optional_number) {
    // Strings of digits such as "5" are refused along with every other kind of node.
    if (node.kind != json::NodeKind::unsigned_integer) return Refusal(std::string(field.key) + " is no plain number");
    value.number = node.unsigned_value;
    return value;
  }
  if (node.kind != json::NodeKind::string) return Refusal(std::string(field.key) + " is no string");
  value.text = node.text;
  return value;
}

template <std::size_t N>
using Fields = std::array<Field, N>;

// The order is fixed in two places: array requests are read by it, and request_of() picks values
// by index. ["join","OPEN","a"] gives code "OPEN" and name "a". A field put in the middle shifts
// both.
constexpr Fields<4> kJoin{{{"code", FieldKind::text},
                           {"name", FieldKind::text},
                           {"member", FieldKind::optional_text},
                           {"client", FieldKind::client}}};
// In the array form a null holds the place of a skipped number: ["say","OPEN","m","hi",null,5]
// leaves reply_to unset and sets wait_s to 5.
constexpr Fields<6> kSay{{{"code", FieldKind::text},
                          {"member", FieldKind::text},
                          {"text", FieldKind::text},
                          {"reply_to", FieldKind::optional_number},
                          {"wait_s", FieldKind::optional_number},
                          {"client", FieldKind::client}}};
constexpr Fields<4> kWait{{{"code", FieldKind::text},
                           {"member", FieldKind::text},
                           {"timeout_s", FieldKind::optional_number},
                           {"client", FieldKind::client}}};
constexpr Fields<3> kLeave{{{"code", FieldKind::text}, {"member", FieldKind::text}, {"client", FieldKind::client}}};

// The entries held back while the tag was looked for: by key, or by position.
struct HeldEntries {
  // These point at members of the parsed tree and own nothing.
  std::vector<const json::Member*> members;
  std::span<const json::Node> items;
  bool positional = false;
};

// The result follows the table's order and size, whatever order the entries came in.
Expected<std::vector<FieldValue>, std::string> read_fields(std::span<const Field> fields, const HeldEntries& held) {
  std::vector<FieldValue> values(fields.size());
  if (held.positional) {
    // Too few elements pass here; the last loop decides whether a missing field matters.
    if (held.items.size() > fields.size()) return Refusal("more elements than the operation has fields");
    for (std::size_t at = 0; at < held.items.size(); ++at) {
      auto value = read_field(fields[at], held.items[at]);
      if (!value) return Refusal(std::move(value).error());
      values[at] = std::move(*value);
    }
  } else {
    for (const json::Member* member : held.members) {
      // A key that no table entry matches falls through and is ignored, so extra keys don't fail a
      // request.
      for (std::size_t at = 0; at < fields.size(); ++at) {
        if (fields[at].key != member->key) continue;
        if (values[at].given) return Refusal(member->key + " given twice");
        auto value = read_field(fields[at], member->value);
        if (!value) return Refusal(std::move(value).error());
        values[at] = std::move(*value);
      }
    }
  }
  // Runs after both forms, so the rules for missing fields are the same for each. A `text` field
  // that was given holds a string by now, because read_field() refuses null for it.
  for (std::size_t at = 0; at < fields.size(); ++at) {
    if (fields[at].kind == FieldKind::text && !values[at].given)
      return Refusal(std::string(fields[at].key) + " missing");
    if (fields[at].kind == FieldKind::client && !values[at].text) values[at].text.emplace();
  }
  return values;
}

// Moves the text out, so a value can be taken once. request_of() uses it only for `text` and
// `client` fields, which read_fields() has filled; optional text is moved as it is, so that none
// stays different from empty.
std::string take_text(FieldValue& value) { return std::move(value.text).value_or(std::string()); }

// `make` runs only when every field has passed, so it can index the values without checks.
template <class Fields, class Build>
Expected<RoomRequest, std::string> build(const Fields& fields, const HeldEntries& held, Build&& make) {
  auto values = read_fields(fields, held);
  if (!values) return Refusal(std::move(values).error());
  return RoomRequest(make(*values));
}

// The tag is compared exactly, so "Join" is an unknown op. The indexes into `v` follow the table
// named in the same branch.
Expected<RoomRequest, std::string> request_of(std::string_view op, const HeldEntries& held) {
  if (op == "join") {
    return build(kJoin, held, [](std::vector<FieldValue>& v) {
      return RoomJoinRequest{take_text(v[0]), take_text(v[1]), std::move(v[2].text), take_text(v[3])};
    });
  }
  if (op == "say") {
    return build(kSay, held, [](std::vector<FieldValue>& v) {
      return RoomSayRequest{take_text(v[0]), take_text(v[1]), take_text(v[2]),
                            v[3].number,     v[4].number,     take_text(v[5])};
    });
  }
  if (op == "wait") {
    return build(kWait, held, [](std::vector<FieldValue>& v) {
      return RoomWaitRequest{take_text(v[0]), take_text(v[1]), v[2].number, take_text(v[3])};
    });
  }
  if (op == "leave") {
    return build(kLeave, held, [](std::vector<FieldValue>& v) {
      return RoomLeaveRequest{take_text(v[0]), take_text(v[1]), take_text(v[2])};
    });
  }
  return Refusal("unknown op");
}

// The view points into the node's text and is good only while the parsed tree lives.
Expected<std::string_view, std::string> tag_of(const json::Node& node) {
  if (node.kind != json::NodeKind::string) return Refusal("op is no string");
  return std::string_view(node.text);
}

// Writes a leading comma, so another entry must already stand before it. The key goes in unescaped
// and has to be plain text. Absent text becomes null; a plain string argument converts to a filled
// optional, so it is written even when empty.
void append_text_field(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  out += ",\"";
  out += key;
  out += "\":";
  if (!text) {
    out += "null";
    return;
  }
  json::append_escaped(out, *text);
}

// Zero is written as 0 and stays distinct from an absent number, which becomes null.
void append_number_field(std::string& out, std::string_view key, std::optional<std::uint64_t> number) {
  out += ",\"";
  out += key;
  out += "\":";
  out += number ? std::to_string(*number) : "null";
}

}  // namespace

Expected<RoomRequest, std::string> read_room_request(std::string_view body) {
  if (!is_valid_utf8(body)) return Refusal("the body is not UTF-8");
  auto parsed = json::parse_text(body);
  if (!parsed) return Refusal(parsed.error().full());
  const json::Node& root = *parsed;
  // Counts the whole tree, including values under keys that are later ignored.
  if (nesting_of(root) > kDeepestNesting) return Refusal("nested too deeply");
  HeldEntries held;
  // In an object the tag may come after the fields, so the other entries are held until it is
  // known.
  std::optional<std::string_view> op;
  if (root.kind == json::NodeKind::object) {
    for (const json::Member& member : root.members) {
      if (member.key != "op") {
        held.members.push_back(&member);
        continue;
      }
      // A second tag is refused even when it repeats the first.
      if (op) return Refusal("op given twice");
      auto tag = tag_of(member.value);
      if (!tag) return Refusal(std::move(tag).error());
      op = *tag;
    }
  } else if (root.kind == json::NodeKind::array) {
    // An empty array leaves the tag unset and ends as "op missing" below.
    if (!root.items.empty()) {
      auto tag = tag_of(root.items.front());
      if (!tag) return Refusal(std::move(tag).error());
      op = *tag;
      // Without the tag, the first remaining element lines up with the first table field.
      held.items = std::span<const json::Node>(root.items).subspan(1);
    }
    held.positional = true;
  } else {
    return Refusal("the body is neither an object nor an array");
  }
  if (!op) return Refusal("op missing");
  return request_of(*op, held);
}

// Writes the object form, with the tag first and the keys in table order, for instance
// {"op":"leave","code":"OPEN","member":"m","client":""}.
std::string serialize_room_request(const RoomRequest& request) {
  std::string out;
  std::visit(
      [&out](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, RoomJoinRequest>) {
          out = "{\"op\":\"join\"";
          append_text_field(out, "code", op.code);
          append_text_field(out, "name", op.name);
          // An absent member is written as null, which the reader takes as left out, so the
          // request reads back the same.
          append_text_field(out, "member", op.member);
          append_text_field(out, "client", op.client);
        } else if constexpr (std::is_same_v<Op, RoomSayRequest>) {
          out = "{\"op\":\"say\"";
          append_text_field(out, "code", op.code);
          append_text_field(out, "member", op.member);
          append_text_field(out, "text", op.text);
          append_number_field(out, "reply_to", op.reply_to);
          append_number_field(out, "wait_s", op.wait_s);
          append_text_field(out, "client", op.client);
        } else if constexpr (std::is_same_v<Op, RoomWaitRequest>) {
          out = "{\"op\":\"wait\"";
          append_text_field(out, "code", op.code);
          append_text_field(out, "member", op.member);
          append_number_field(out, "timeout_s", op.timeout_s);
          append_text_field(out, "client", op.client);
        } else {
          // This branch takes whatever the tests above didn't match, so a new request type needs
          // its own branch or it would be written as a leave.
          out = "{\"op\":\"leave\"";
          append_text_field(out, "code", op.code);
          append_text_field(out, "member", op.member);
          append_text_field(out, "client", op.client);
        }
      },
      request);
  // Closes the object that each branch opened.
  out += '}';
  return out;
}

}  // namespace pelmar
