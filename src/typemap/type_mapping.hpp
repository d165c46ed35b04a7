// The type mapping between engines: a column's declared type on one SQL
// engine becomes a type text the target engine accepts (map_column_type),
// through an engine-neutral TypeFamily, with a note for every choice that
// loses or changes something. A user's override wins over the built-in
// mapping. type_kind_of is a separate, coarser reading used by the writers
// of exports, dumps and data compares. Pure functions; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmar {

enum class SqlEngine;
struct TypeOverride;

namespace family {
struct Bool {
  bool operator==(const Bool&) const = default;
};
struct Integer {
  std::uint8_t bytes = 4;  // 1, 2, 3, 4 or 8
  bool is_unsigned = false;
  bool operator==(const Integer&) const = default;
};
struct Decimal {
  std::optional<std::uint32_t> precision;
  std::optional<std::uint32_t> scale;
  bool operator==(const Decimal&) const = default;
};
struct Float32 {
  bool operator==(const Float32&) const = default;
};
struct Float64 {
  bool operator==(const Float64&) const = default;
};
struct Char {
  std::optional<std::uint32_t> length;
  bool operator==(const Char&) const = default;
};
struct Varchar {
  std::optional<std::uint32_t> length;
  bool operator==(const Varchar&) const = default;
};
struct Text {
  bool operator==(const Text&) const = default;
};
struct Date {
  bool operator==(const Date&) const = default;
};
// A time zone the source had is dropped.
struct Time {
  bool operator==(const Time&) const = default;
};
// Timestamp without time zone.
struct DateTime {
  bool operator==(const DateTime&) const = default;
};
// Timestamp with time zone.
struct DateTimeTz {
  bool operator==(const DateTimeTz&) const = default;
};
struct Json {
  bool operator==(const Json&) const = default;
};
struct Uuid {
  bool operator==(const Uuid&) const = default;
};
// Raw bytes.
struct Blob {
  bool operator==(const Blob&) const = default;
};
// A type with no known equivalent: the source text, trimmed, case as written.
struct Custom {
  std::string text;
  bool operator==(const Custom&) const = default;
};
}  // namespace family

using TypeFamily =
    std::variant<family::Bool, family::Integer, family::Decimal, family::Float32, family::Float64, family::Char,
                 family::Varchar, family::Text, family::Date, family::Time, family::DateTime, family::DateTimeTz,
                 family::Json, family::Uuid, family::Blob, family::Custom>;

struct TypeMapping {
  std::string type_text;
  std::vector<std::string> notes;  // at most one; empty when nothing was lost or forced
  bool operator==(const TypeMapping&) const = default;
};

enum class TypeKind { number, date, dateTime, other };

// `is_key`: the column takes part in a key of the target table.
// `keep_same_engine`: a plain type passes unchanged between two connections
// of one engine.
TypeMapping map_column_type(std::string_view type_text, SqlEngine source, SqlEngine target, bool is_key,
                            bool keep_same_engine, const std::vector<TypeOverride>& overrides);

std::optional<TypeOverride> find_type_override(const std::vector<TypeOverride>& overrides, std::string_view type_text,
                                               SqlEngine source, SqlEngine target);

TypeFamily normalize_column_type(std::string_view type_text, SqlEngine source);
TypeMapping target_type(const TypeFamily& family, SqlEngine target, bool is_key);

// Lower case, without COLLATE / CHARACTER SET / CHARSET clauses and without
// anything in parentheses, white space collapsed: "int unsigned zerofill".
std::string type_key(std::string_view type_text);
// type_key without its trailing "[]"s.
std::string reduced_type_key(std::string_view type_text);

TypeKind type_kind_of(std::string_view type_text);

}  // namespace pelmar
