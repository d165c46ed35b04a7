// How a record is declared, field by field:
//
//   struct TableInfo {
//     std::optional<std::string> schema;
//     std::string name;
//     TableKind kind = TableKind::table;
//     static constexpr std::string_view kRecordName = "TableInfo";
//     static constexpr auto record_fields() {
//       return std::tuple{record::optional("schema", &TableInfo::schema),
//                         record::required("name", &TableInfo::name),
//                         record::required("kind", &TableInfo::kind)};
//     }
//   };
//
// Unit enumerations declare `constexpr auto enum_names(E)` beside the enum;
// internally tagged unions are a struct with `kUnionName`, `kTagKey` and a
// `std::variant` member `value` whose alternatives are records with `kTag`.
// Record headers include only this file: the codec that reads and writes
// records (records/record_codec.hpp) is compiled in the `*_codec.cpp` units,
// and callers reach it through the declarations of records/record_io.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace pelmar::record {

enum class Presence : std::uint8_t {
  required,  // missing key fails; null goes to the type's reader
  optional,  // missing or null is absent; written as null
  omitted,   // like optional, but an absent value leaves its key out
  defaulted  // missing key keeps the declared default; null is refused
};

template <class Owner, class T>
struct Field {
  std::string_view key;
  T Owner::*member;
  Presence presence;
  std::string_view alias{};  // a second spelling the reader also accepts

  constexpr Field also(std::string_view other_key) const { return {key, member, presence, other_key}; }
  constexpr bool named(std::string_view name) const { return name == key || (!alias.empty() && name == alias); }
};

template <class Owner, class T>
constexpr Field<Owner, T> required(std::string_view key, T Owner::*member) {
  return {key, member, Presence::required};
}
template <class Owner, class T>
constexpr Field<Owner, std::optional<T>> optional(std::string_view key, std::optional<T> Owner::*member) {
  return {key, member, Presence::optional};
}
template <class Owner, class T>
constexpr Field<Owner, std::optional<T>> omitted(std::string_view key, std::optional<T> Owner::*member) {
  return {key, member, Presence::omitted};
}
template <class Owner, class T>
constexpr Field<Owner, T> defaulted(std::string_view key, T Owner::*member) {
  return {key, member, Presence::defaulted};
}

template <class T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

template <class T>
concept UnitEnum = std::is_enum_v<T> && requires(T value) {
  enum_names(value);
};

template <class T>
concept TaggedUnion = requires(T union_value) {
  { T::kUnionName } -> std::convertible_to<std::string_view>;
  { T::kTagKey } -> std::convertible_to<std::string_view>;
  union_value.value;
};

// Counts and sizes read as "usize" in reader messages. On this platform
// std::size_t is the same type as std::uint64_t, so `usize` is the distinct
// 64-bit type unsigned long long.
using usize = unsigned long long;
static_assert(sizeof(usize) == 8 && !std::is_same_v<usize, std::uint64_t>);

// A record may declare `std::optional<std::string> after_read()` to clamp or
// check its fields once they are read; a returned text refuses the record.
template <class T>
concept HasAfterRead = requires(T& value) {
  { value.after_read() } -> std::same_as<std::optional<std::string>>;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::record_fields())>;
}

template <class Fn, class Tuple>
constexpr void for_each_field(Tuple&& fields, Fn&& fn) {
  std::apply([&](auto&... field) { (fn(field), ...); }, fields);
}

template <UnitEnum E>
constexpr auto names_of() {
  return enum_names(E{});
}

template <UnitEnum E>
constexpr std::string_view enum_name(E value) {
  return names_of<E>()[static_cast<std::size_t>(value)];
}

}  // namespace pelmar::record
