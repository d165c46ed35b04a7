// The record codec: from a record's field declarations (records/record_fields.hpp)
// the templates below derive its compact JSON text (replies), its indented
// JSON text (state files), its in-memory JSON value (sorted keys) and a
// reader from JSON text or values with the exact reader messages.
// Only sources include this header: the `*_codec.cpp` unit beside each record
// header instantiates the entry points of records/record_io.hpp for the
// header's types (PELMAR_RECORD_CODEC), and a source that reads or writes
// its own local structs includes it directly.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/expected.hpp"
#include "records/json_node.hpp"
#include "records/json_writer.hpp"
#include "records/record_fields.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar::record {

using json::Node;
using json::NodeKind;

// --------------------------------------------------------------- errors --

// A reader failure: the message and the byte offset it refers to when the
// input was text (Node::kNoOffset otherwise).
struct ReadError {
  // Holds no position; read_text appends that at the end, when it has the whole text at hand.
  std::string message;
  // read_text takes kNoOffset as the end of the text, and read_node drops the offset altogether.
  std::size_t offset = Node::kNoOffset;
};

// Tells where the node tree came from. It changes how some failures are worded and placed, not
// which inputs are accepted.
enum class Source : std::uint8_t { value, text };

// Handed down unchanged through nested codecs, except that read_variant_at passes on a context
// with buffered set. Everything below a tagged union is therefore read as buffered, however deep
// it is nested.
struct ReadContext {
  Source source = Source::value;
  // Inside a tagged union the reader works on content already buffered from
  // the text: value-style messages, and `{}` also reads as a unit variant.
  bool buffered = false;
};

// Reading stops at the first failure. Each level wraps the same error again because its own value
// type differs from the one below.
template <class T>
using ReadResult = Expected<T, ReadError>;

// The offset is the end of the offending node, so a message for text points behind the value and
// not at its start.
inline Unexpected<ReadError> read_error(std::string message, const Node& at) {
  return Unexpected<ReadError>(ReadError{std::move(message), at.end});
}
inline Unexpected<ReadError> invalid_type(const Node& found, std::string_view expected) {
  return read_error(fmt::format("invalid type: {}, expected {}", json::describe_found(found), expected), found);
}

// An array with more elements than its reader takes. Each reader words it
// its own way: a text reader stops at the first extra element, buffered
// content counts what was taken, a JSON value just wants fewer.
inline Unexpected<ReadError> too_long_array(const Node& node, std::size_t taken, std::size_t expected,
                                            const ReadContext& context) {
  // Callers make sure that node.items.size() is greater than taken, which keeps this index in
  // range.
  if (context.source == Source::text && !context.buffered) return read_error("trailing characters", node.items[taken]);
  if (context.buffered) {
    // The count leaves out a union's tag, which is part of taken but not of expected. A variant
    // with two fields given as a tag and four values has size 5, taken 3 and expected 2, so the
    // message says 5 - 3 + 2 = 4.
    return read_error(fmt::format("invalid length {}, expected {} element{} in sequence",
                                  node.items.size() - taken + expected, expected, expected == 1 ? "" : "s"),
                      node);
  }
  return read_error(fmt::format("invalid length {}, expected fewer elements in array", node.items.size()), node);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  if constexpr (N == 1) {
    return fmt::format("`{}`", names[0]);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t index = 0; index < N; ++index) {
      if (index > 0) out += ", ";
      out += fmt::format("`{}`", names[index]);
    }
    return out;
  }
}

// Serves both enum names and union tags, so a bad tag is worded just like a bad enum name.
template <std::size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

// ---------------------------------------------------------------- codec --

template <class T, class = void>
struct Codec;  // read(node, context), write(writer, value), to_value(value)

// Returns the full ReadError and keeps the caller's context, where read_node gives back the
// message alone and assumes an in-memory value.
template <class T>
ReadResult<T> read_node_as(const Node& node, const ReadContext& context) {
  return Codec<T>::read(node, context);
}

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Node& node, const ReadContext&) {
    // Nothing is converted: 0, 1 and "true" are refused.
    if (node.kind != NodeKind::boolean) return invalid_type(node, "a boolean");
    return node.boolean;
  }
  static void write(json::Writer& writer, bool value) { writer.boolean(value); }
  static nlohmann::json to_value(bool value) { return value; }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Node& node, const ReadContext&) {
    if (node.kind != NodeKind::string) return invalid_type(node, "a string");
    return node.text;
  }
  static void write(json::Writer& writer, const std::string& value) { writer.string(value); }
  static nlohmann::json to_value(const std::string& value) { return value; }
};

// Used for messages alone; the accepted range comes from std::numeric_limits. An integral type
// that equals none of the listed ones is reported as i64.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, usize>)
    return "usize";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

// bool counts as an integral type in C++, so the constraint shuts it out and leaves it to its own
// codec.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static ReadResult<T> read(const Node& node, const ReadContext&) {
    constexpr auto name = integer_name<T>();
    if (node.kind == NodeKind::unsigned_integer) {
      // The limit is cast to the unsigned type so that both sides compare without a sign
      // conversion. For u16 the limit is 65535, so 65536 is refused. For i64 it is
      // 9223372036854775807.
      if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return read_error(fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_value, name), node);
      return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == NodeKind::signed_integer) {
      // An unsigned target refuses a signed node without looking at its value, so a non-negative
      // number has to arrive as an unsigned_integer node to be accepted.
      if constexpr (std::is_unsigned_v<T>) {
        return read_error(fmt::format("invalid value: integer `{}`, expected {}", node.signed_value, name), node);
      } else {
        // Signed nodes are checked against the lower bound: for i8, -128 passes and -129 is
        // refused.
        if (node.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return read_error(fmt::format("invalid value: integer `{}`, expected {}", node.signed_value, name), node);
        return static_cast<T>(node.signed_value);
      }
    }
    // Floating numbers end up here too, so 1.0 is an invalid type for an integer field.
    return invalid_type(node, name);
  }
  static void write(json::Writer& writer, T value) {
    if constexpr (std::is_unsigned_v<T>)
      writer.integer(static_cast<std::uint64_t>(value));
    else
      writer.integer(static_cast<std::int64_t>(value));
  }
  static nlohmann::json to_value(T value) { return value; }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(const Node& node, const ReadContext&) {
    switch (node.kind) {
      // Integers are accepted for a double field, so 3 reads as 3.0. Beyond 2^53 the conversion
      // may round: 9007199254740993 becomes 9007199254740992.
      case NodeKind::floating: return node.floating_value;
      case NodeKind::unsigned_integer: return static_cast<double>(node.unsigned_value);
      case NodeKind::signed_integer: return static_cast<double>(node.signed_value);
      default: return invalid_type(node, "f64");
    }
  }
  static void write(json::Writer& writer, double value) { writer.floating(value); }
  static nlohmann::json to_value(double value) {
    // JSON has no form for NaN or infinity, so they become null. The reader above refuses null,
    // which means such a value does not come back as a plain double.
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
};

// Any JSON value, null included.
template <>
struct Codec<nlohmann::json> {
  // Has no failing case of its own, which lets records carry cells of any JSON type.
  static ReadResult<nlohmann::json> read(const Node& node, const ReadContext&) { return json::node_to_value(node); }
  static void write(json::Writer& writer, const nlohmann::json& value) { writer.value(value); }
  static nlohmann::json to_value(const nlohmann::json& value) { return value; }
};

template <>
struct Codec<std::filesystem::path> {
  static ReadResult<std::filesystem::path> read(const Node& node, const ReadContext&) {
    if (node.kind != NodeKind::string) return invalid_type(node, "path string");
    return std::filesystem::path(node.text);
  }
  static void write(json::Writer& writer, const std::filesystem::path& value) {
    // native() is handled as a byte string, which holds on platforms where a path is stored as
    // char, such as POSIX.
    const auto& text = value.native();
    // A POSIX file name may hold any bytes, but JSON text has to be UTF-8. The failure is noted in
    // the writer, and the text entry points return it instead of the text. The null fills the
    // place of the value, so that a key already written is not left alone while the rest is
    // written.
    if (!is_valid_utf8(text)) {
      writer.fail("path contains invalid UTF-8 characters");
      writer.null();
      return;
    }
    writer.string(text);
  }
  static nlohmann::json to_value(const std::filesystem::path& value) { return value.native(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Node& node, const ReadContext& context) {
    // Null is caught before the inner codec sees it. For std::optional<nlohmann::json> a JSON null
    // therefore becomes an empty optional and not a held null.
    if (node.is_null()) return std::optional<T>();
    auto value = Codec<T>::read(node, context);
    if (!value) return Unexpected<ReadError>(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
  static void write(json::Writer& writer, const std::optional<T>& value) {
    if (value)
      Codec<T>::write(writer, *value);
    else
      writer.null();
  }
  static nlohmann::json to_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::to_value(*value);
  }
};

// Written as the value it shares, so a reply hands out a kept value without copying it; never read.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  static void write(json::Writer& writer, const std::shared_ptr<const T>& value) {
    // A null pointer is written as null, like an empty optional.
    if (value)
      Codec<T>::write(writer, *value);
    else
      writer.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Node& node, const ReadContext& context) {
    // Null is refused too; a list that may be null has to be declared as an optional.
    if (node.kind != NodeKind::array) return invalid_type(node, "a sequence");
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto value = Codec<T>::read(item, context);
      // One bad element fails the whole list, and the elements read before it are dropped. The
      // message does not name the element's index.
      if (!value) return Unexpected<ReadError>(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  }
  static void write(json::Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const auto& value : values) Codec<T>::write(writer, value);
    writer.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& values) {
    auto array = nlohmann::json::array();
    for (const auto& value : values) array.push_back(Codec<T>::to_value(value));
    return array;
  }
};

// Name-keyed objects; std::map keeps them in ascending byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const Node& node, const ReadContext& context) {
    if (node.kind != NodeKind::object) return invalid_type(node, "a map");
    std::map<std::string, T> out;
    for (const auto& member : node.members) {
      auto value = Codec<T>::read(member.value, context);
      if (!value) return Unexpected<ReadError>(std::move(value).error());
      // With a repeated key the last value wins: {"a":1,"a":2} gives a = 2. A record refuses a
      // repeated field instead.
      out.insert_or_assign(member.key, std::move(*value));
    }
    return out;
  }
  static void write(json::Writer& writer, const std::map<std::string, T>& values) {
    writer.begin_object();
    for (const auto& [key, value] : values) {
      writer.key(key);
      Codec<T>::write(writer, value);
    }
    writer.end_object();
  }
  static nlohmann::json to_value(const std::map<std::string, T>& values) {
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : values) object[key] = Codec<T>::to_value(value);
    return object;
  }
};

// Two-element arrays ([key, value] pairs).
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static ReadResult<std::pair<A, B>> read(const Node& node, const ReadContext& context) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (node.kind != NodeKind::array) return invalid_type(node, kExpected);
    // Too few elements are refused before either one is read, which also keeps items[0] and
    // items[1] in range.
    if (node.items.size() < 2)
      return read_error(fmt::format("invalid length {}, expected {}", node.items.size(), kExpected), node);
    auto first = Codec<A>::read(node.items[0], context);
    if (!first) return Unexpected<ReadError>(std::move(first).error());
    auto second = Codec<B>::read(node.items[1], context);
    if (!second) return Unexpected<ReadError>(std::move(second).error());
    // Extra elements are looked at last, so a wrong type in the first two is reported ahead of the
    // length.
    if (node.items.size() > 2) return too_long_array(node, 2, 2, context);
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
  static void write(json::Writer& writer, const std::pair<A, B>& value) {
    writer.begin_array();
    Codec<A>::write(writer, value.first);
    Codec<B>::write(writer, value.second);
    writer.end_array();
  }
  static nlohmann::json to_value(const std::pair<A, B>& value) {
    // json::array forces an array. A plain brace list would turn into an object if both halves
    // were themselves two-element arrays starting with a string.
    return nlohmann::json::array({Codec<A>::to_value(value.first), Codec<B>::to_value(value.second)});
  }
};

// ---------------------------------------------------------- enumerations --

// Exact, case-sensitive match of a whole name.
template <UnitEnum E>
Expected<E, std::string> match_enum(std::string_view name) {
  // The position in the name list is cast straight to the enum, so the enumerators have to count
  // up from 0 in the same order as their names. The third name gives the enumerator with value 2.
  constexpr auto names = names_of<E>();
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return static_cast<E>(index);
  }
  return Unexpected<std::string>(unknown_variant(name, names));
}

template <UnitEnum E>
struct Codec<E> {
  static ReadResult<E> read(const Node& node, const ReadContext& context) {
    if (node.kind == NodeKind::string) return match(node.text, node);
    if (node.kind != NodeKind::object) {
      // A number in place of an enum gives "expected value" for plain text, but "invalid type:
      // integer `3`, expected string or map" for a value or buffered content.
      if (context.source == Source::text && !context.buffered) return read_error("expected value", node);
      return invalid_type(node, "string or map");
    }
    // The number of keys is checked before the name, so an object with two keys fails on its shape
    // even if the first key is a known name.
    if (node.members.size() != 1) {
      if (context.source == Source::value || context.buffered)
        return read_error("invalid value: map, expected map with a single key", node);
      // Text readers stop at the character after the single key's value.
      const std::size_t offset = node.members.empty() ? node.end : node.members.front().value.end + 1;
      return Unexpected<ReadError>(ReadError{"expected value", offset});
    }
    const auto& member = node.members.front();
    auto value = match(member.key, member.value);
    if (!value) {
      // match placed the error at the end of the member's value. The unknown name is the key, so
      // the offset is moved back to the end of the key.
      value.error().offset = member.key_end;
      return value;
    }
    // The single key must carry no content. {"equals": null} is accepted everywhere, {"equals":
    // {}} just inside a tagged union, and {"equals": 1} nowhere.
    const bool empty_object = member.value.kind == NodeKind::object && member.value.members.empty();
    if (!member.value.is_null() && !(context.buffered && empty_object)) return invalid_type(member.value, "unit");
    return value;
  }
  static void write(json::Writer& writer, E value) { writer.string(enum_name(value)); }
  static nlohmann::json to_value(E value) { return std::string(enum_name(value)); }

 private:
  static ReadResult<E> match(std::string_view name, const Node& at) {
    auto value = match_enum<E>(name);
    if (!value) return read_error(std::move(value).error(), at);
    return *value;
  }
};

// --------------------------------------------------------------- records --

// Reads one field's value from its node by the field's presence rule.
template <class Owner, class T>
Expected<void, ReadError> read_field(Owner& owner, const Field<Owner, T>& field, const Node& node,
                                     const ReadContext& context) {
  // A null empties an optional field without calling its codec. Required and defaulted fields pass
  // their null on to the codec, which for std::optional also gives an empty value. A null for a
  // required optional thus counts as given.
  if constexpr (kIsOptional<T>) {
    if (node.is_null() && field.presence != Presence::required && field.presence != Presence::defaulted) {
      owner.*(field.member) = std::nullopt;
      return {};
    }
  }
  auto value = Codec<T>::read(node, context);
  if (!value) return Unexpected<ReadError>(std::move(value).error());
  owner.*(field.member) = std::move(*value);
  return {};
}

// Messages use kRecordName, which can differ from the C++ type name: RowFilter reports itself as
// struct Filter.
template <Record T>
std::string struct_expectation() {
  return fmt::format("struct {}", T::kRecordName);
}

// Works in two passes: first the members in input order, then the fields that were not seen. A
// wrong type is therefore reported ahead of a missing field. Keys that match no field are ignored.
template <Record T>
ReadResult<T> read_record_object(const Node& node, const ReadContext& context, std::string_view skip_key = {}) {
  constexpr auto count = field_count<T>();
  // Value-initialized, so the record's member initializers supply the value of each field the
  // input leaves out.
  T result{};
  std::array<bool, count> seen{};
  std::optional<ReadError> failure;
  const auto fields = T::record_fields();
  for (const auto& member : node.members) {
    // Inside a union the tag has already been used to choose the variant. Skipping it keeps it
    // from filling a variant field of the same name.
    if (!skip_key.empty() && member.key == skip_key) continue;
    std::size_t index = 0;
    for_each_field(fields, [&](const auto& field) {
      // Returning from the lambda ends the step for one field, not the loop, so later fields have
      // to check failure themselves. The index is advanced on each path out to stay in step with
      // seen.
      if (failure || !field.named(member.key)) {
        ++index;
        return;
      }
      // A key can repeat only in text (or under its two spellings).
      if (seen[index]) {
        // Reported at the second occurrence, under the field's main key even if the input used the
        // other spelling.
        failure = ReadError{fmt::format("duplicate field `{}`", field.key), member.key_end};
      } else {
        seen[index] = true;
        auto outcome = read_field(result, field, member.value, context);
        if (!outcome) failure = std::move(outcome).error();
      }
      ++index;
    });
    if (failure) return Unexpected<ReadError>(std::move(*failure));
  }
  std::size_t index = 0;
  for_each_field(fields, [&](const auto& field) {
    // The first required field in declaration order is the one named: an empty object for
    // FetchOptions reports `limit`, though offset and filters are absent too. Fields with another
    // presence keep what T{} gave them.
    if (!failure && !seen[index] && field.presence == Presence::required)
      failure = ReadError{fmt::format("missing field `{}`", field.key), node.end};
    ++index;
  });
  if (failure) return Unexpected<ReadError>(std::move(*failure));
  return result;
}

// The array form: field values in declaration order after `first` elements
// that the caller consumed (a union's tag).
template <Record T>
ReadResult<T> read_record_array(const Node& node, const ReadContext& context, std::string_view expectation,
                                std::size_t first = 0) {
  constexpr auto count = field_count<T>();
  // The subtraction is unsigned, so the node must hold at least `first` elements. The union reader
  // ensures this by finding the tag in the first element before it comes here.
  const std::size_t given = node.items.size() - first;
  T result{};
  std::optional<ReadError> failure;
  std::size_t index = 0;
  for_each_field(T::record_fields(), [&](const auto& field) {
    if (failure) return;
    // For RowFilter, ["a", "equals"] gives two values for three fields. At index 2 nothing is
    // left, so the message is "invalid length 2, expected struct Filter with 3 elements". Only
    // defaulted and omitted fields may lack an element; an optional field with another presence
    // needs a null in its place.
    if (index < given) {
      auto outcome = read_field(result, field, node.items[first + index], context);
      if (!outcome) failure = std::move(outcome).error();
    } else if (field.presence != Presence::defaulted && field.presence != Presence::omitted) {
      // The length named is the position of the first field left without a value.
      failure = ReadError{fmt::format("invalid length {}, expected {} with {} element{}", index, expectation, count,
                                      count == 1 ? "" : "s"),
                          node.end};
    }
    ++index;
  });
  if (failure) return Unexpected<ReadError>(std::move(*failure));
  // Reached once each field has been read, so a bad value is reported ahead of surplus elements.
  // The tag counts as taken here but not as expected.
  if (given > count) return too_long_array(node, first + count, count, context);
  return result;
}

// Writes the members without the braces, so that a union can put its tag in front of them in the
// same object. Keys come out in declaration order.
template <Record T>
void write_record_fields(json::Writer& writer, const T& value) {
  for_each_field(T::record_fields(), [&](const auto& field) {
    using FieldType = std::remove_cvref_t<decltype(value.*(field.member))>;
    if constexpr (kIsOptional<FieldType>) {
      // An empty optional loses its key just when the field is marked omitted. With any other
      // presence it is written as null, as totalEstimate is in a RowsPage.
      if (field.presence == Presence::omitted && !(value.*(field.member))) return;
    }
    writer.key(field.key);
    Codec<FieldType>::write(writer, value.*(field.member));
  });
}

// Follows the same omission rule as write_record_fields, and the two have to change together or
// the text and the in-memory value would carry different keys.
template <Record T>
void put_record_fields(nlohmann::json& object, const T& value) {
  for_each_field(T::record_fields(), [&](const auto& field) {
    using FieldType = std::remove_cvref_t<decltype(value.*(field.member))>;
    if constexpr (kIsOptional<FieldType>) {
      if (field.presence == Presence::omitted && !(value.*(field.member))) return;
    }
    object[std::string(field.key)] = Codec<FieldType>::to_value(value.*(field.member));
  });
}

template <Record T>
requires(!TaggedUnion<T>) struct Codec<T> {
  static ReadResult<T> read(const Node& node, const ReadContext& context) {
    // Both input forms end in one result, so the check below applies to objects and arrays alike.
    ReadResult<T> value = [&]() -> ReadResult<T> {
      if (node.kind == NodeKind::object) return read_record_object<T>(node, context);
      if (node.kind == NodeKind::array) return read_record_array<T>(node, context, struct_expectation<T>());
      return invalid_type(node, struct_expectation<T>());
    }();
    if constexpr (HasAfterRead<T>) {
      // after_read runs on a record whose fields have all been read, which lets it compare fields
      // with each other. A message it returns turns the read into a failure placed at the end of
      // the record.
      if (value) {
        if (auto refusal = value->after_read()) return read_error(std::move(*refusal), node);
      }
    }
    return value;
  }
  static void write(json::Writer& writer, const T& value) {
    writer.begin_object();
    write_record_fields(writer, value);
    writer.end_object();
  }
  static nlohmann::json to_value(const T& value) {
    auto object = nlohmann::json::object();
    put_record_fields(object, value);
    return object;
  }
};

// --------------------------------------------------------- tagged unions --

template <TaggedUnion U>
using UnionVariants = std::remove_cvref_t<decltype(std::declval<U&>().value)>;

// The null pointer just carries the variant type so that its alternatives can be deduced; it is
// not dereferenced. The tags stand in the order of the alternatives, so the position of a tag is
// also the index of its alternative.
template <TaggedUnion U>
constexpr auto union_tags() {
  return []<class... V>(std::variant<V...>*) {
    return std::array<std::string_view, sizeof...(V)>{V::kTag...};
  }(static_cast<UnionVariants<U>*>(nullptr));
}

// Turns an index known at run time into a type known at compile time by trying one alternative
// after another. With chosen = 2 the calls run through I = 0 and I = 1, and I = 2 does the
// reading.
template <TaggedUnion U, std::size_t I = 0>
ReadResult<U> read_variant_at(std::size_t chosen, const Node& node, const ReadContext& outer) {
  using Variant = std::variant_alternative_t<I, UnionVariants<U>>;
  // The outer source is kept, but buffered is set even if the outer context did not have it.
  const ReadContext context{outer.source, true};
  if (chosen == I) {
    ReadResult<Variant> variant = [&]() -> ReadResult<Variant> {
      if (node.kind == NodeKind::array) {
        // The 1 skips the tag in items[0], so the variant's first field is read from items[1].
        return read_record_array<Variant>(node, context,
                                          fmt::format("struct variant {}::{}", U::kUnionName, Variant::kRecordName), 1);
      }
      return read_record_object<Variant>(node, context, U::kTagKey);
    }();
    if (!variant) return Unexpected<ReadError>(std::move(variant).error());
    // The variant is read without going through its own codec, so its after_read has to be called
    // here or its check would be skipped.
    if constexpr (HasAfterRead<Variant>) {
      if (auto refusal = variant->after_read()) return read_error(std::move(*refusal), node);
    }
    // Built from the alternative: a union whose variants are nested records
    // with member initializers is not default-constructible under GCC 12.
    return U{UnionVariants<U>(std::in_place_type<Variant>, std::move(*variant))};
  }
  if constexpr (I + 1 < std::variant_size_v<UnionVariants<U>>) {
    return read_variant_at<U, I + 1>(chosen, node, outer);
  } else {
    // Ends the recursion for the compiler. The index comes from a tag list as long as the variant,
    // so one of the earlier steps matches.
    return read_error("unreachable variant", node);
  }
}

template <TaggedUnion U>
struct Codec<U> {
  static ReadResult<U> read(const Node& node, const ReadContext& context) {
    // Points into the node tree and stays valid because the node outlives this call. The tag is
    // looked up before any field is read, so it may stand anywhere in an object.
    const Node* tag = nullptr;
    if (node.kind == NodeKind::object) {
      for (const auto& member : node.members) {
        if (member.key != U::kTagKey) continue;
        // A second tag is refused even if it repeats the first one, as it would be unclear which
        // variant is meant.
        if (tag != nullptr) return read_error(fmt::format("duplicate field `{}`", U::kTagKey), member.value);
        tag = &member.value;
      }
    } else if (node.kind == NodeKind::array) {
      // In the array form the tag has to be the first element. An empty array leaves tag null and
      // is reported as a missing field.
      if (!node.items.empty()) tag = &node.items.front();
    } else {
      return invalid_type(node, fmt::format("internally tagged enum {}", U::kUnionName));
    }
    if (tag == nullptr) return read_error(fmt::format("missing field `{}`", U::kTagKey), node);
    // A null or numeric tag is refused by type here, before its text is compared with the known
    // tags.
    if (tag->kind != NodeKind::string) return invalid_type(*tag, "variant identifier");
    constexpr auto tags = union_tags<U>();
    for (std::size_t index = 0; index < tags.size(); ++index) {
      if (tags[index] == tag->text) return read_variant_at<U>(index, node, context);
    }
    return read_error(unknown_variant(tag->text, tags), *tag);
  }
  static void write(json::Writer& writer, const U& value) {
    std::visit(
        [&](const auto& variant) {
          using Variant = std::remove_cvref_t<decltype(variant)>;
          writer.begin_object();
          // The tag goes first in the text, ahead of the variant's fields. Unions are written as
          // objects, although the reader takes arrays as well.
          writer.key(U::kTagKey);
          writer.string(Variant::kTag);
          write_record_fields(writer, variant);
          writer.end_object();
        },
        value.value);
  }
  static nlohmann::json to_value(const U& value) {
    return std::visit(
        [&](const auto& variant) {
          using Variant = std::remove_cvref_t<decltype(variant)>;
          auto object = nlohmann::json::object();
          object[std::string(U::kTagKey)] = std::string(Variant::kTag);
          put_record_fields(object, variant);
          return object;
        },
        value.value);
  }
};

// ------------------------------------------------------------ entry points --

template <class T>
Expected<T, std::string> read_node(const Node& node) {
  // A bare node brings no text along, so the context is that of a value and the error's offset is
  // dropped.
  auto value = Codec<T>::read(node, ReadContext{Source::value});
  if (!value) return Unexpected<std::string>(std::move(value).error().message);
  return std::move(*value);
}

template <class T>
Expected<T, std::string> read_value(const nlohmann::json& value) {
  // Values and text become the same node tree, so one set of codecs serves both.
  return read_node<T>(json::node_from_value(value));
}

template <class T>
Expected<T, std::string> read_text(std::string_view text) {
  auto node = json::parse_text(text);
  // Syntax comes first: if the text does not parse, that error is returned and no field is
  // checked.
  if (!node) return Unexpected<std::string>(node.error().full());
  auto value = Codec<T>::read(*node, ReadContext{Source::text});
  if (!value) {
    auto& error = value.error();
    // The position is worked out here because the codecs know byte offsets but not the text they
    // refer to.
    const std::size_t offset = error.offset == Node::kNoOffset ? text.size() : error.offset;
    return Unexpected<std::string>(error.message + json::position_suffix(text, offset));
  }
  return std::move(*value);
}

// Adds the value to a writer owned by the caller and returns nothing, so the caller has to check
// writer.failed() once it is done.
template <class T>
void write_to(json::Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
Expected<std::string, std::string> to_compact_json(const T& value) {
  json::Writer writer(json::Layout::compact);
  Codec<T>::write(writer, value);
  // A codec notes its failure in the writer and carries on, so one check after the whole value is
  // enough. Text written up to then is discarded.
  if (writer.failed()) return Unexpected<std::string>(*writer.failure());
  return writer.take();
}

template <class T>
Expected<std::string, std::string> to_file_json(const T& value) {
  // Differs from to_compact_json in the layout alone; the failure handling is the same.
  json::Writer writer(json::Layout::indented);
  Codec<T>::write(writer, value);
  if (writer.failed()) return Unexpected<std::string>(*writer.failure());
  return writer.take();
}

// Has no way to report a failure. The std::shared_ptr codec offers neither to_value nor read, so a
// record with such a field can be instantiated for the text writers only.
template <class T>
nlohmann::json to_json_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace pelmar::record

// Explicit instantiations of the entry points for one type, written at
// namespace scope of a `*_codec.cpp` unit; callers that see only
// records/record_io.hpp link against them. The readers, the text writers and
// the in-memory value each instantiate their own tree of templates, so a
// unit names only the groups its callers use (CODEC: all three).
#define PELMAR_RECORD_READER(...)                                                                \
  template ::pelmar::Expected<__VA_ARGS__, std::string> pelmar::record::read_node<__VA_ARGS__>(  \
      const ::pelmar::json::Node&);                                                              \
  template ::pelmar::Expected<__VA_ARGS__, std::string> pelmar::record::read_value<__VA_ARGS__>( \
      const nlohmann::json&);                                                                    \
  template ::pelmar::Expected<__VA_ARGS__, std::string> pelmar::record::read_text<__VA_ARGS__>(std::string_view)
// The macros take variable arguments so that a type containing commas, such as
// std::map<std::string, nlohmann::json>, arrives whole. The last declaration has no semicolon; the
// line that uses the macro supplies it.
#define PELMAR_RECORD_WRITER(...)                                                                     \
  template void pelmar::record::write_to<__VA_ARGS__>(::pelmar::json::Writer&, const __VA_ARGS__&);   \
  template ::pelmar::Expected<std::string, std::string> pelmar::record::to_compact_json<__VA_ARGS__>( \
      const __VA_ARGS__&);                                                                            \
  template ::pelmar::Expected<std::string, std::string> pelmar::record::to_file_json<__VA_ARGS__>(const __VA_ARGS__&)
// Kept apart from the writers, as a type that is just written as text does not need to_value.
#define PELMAR_RECORD_VALUE(...) template nlohmann::json pelmar::record::to_json_value<__VA_ARGS__>(const __VA_ARGS__&)
// Covers the three groups at once, so a type listed here must not be listed again under one of
// them: the same function would be instantiated twice.
#define PELMAR_RECORD_CODEC(...)     \
  PELMAR_RECORD_READER(__VA_ARGS__); \
  PELMAR_RECORD_WRITER(__VA_ARGS__); \
  PELMAR_RECORD_VALUE(__VA_ARGS__)
