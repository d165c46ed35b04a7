// Key matchers: which field of a record a JSON key names, for readers that
// walk an object key by key. An absent index means "skip this key".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "records/record_fields.hpp"

namespace pelmar {

// The index of the declared field whose key (or second spelling) equals
// `key` exactly.
template <record::Record T>
constexpr std::optional<std::size_t> field_index(std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  record::for_each_field(T::record_fields(), [&](const auto& field) {
    if (!found && field.named(key)) found = index;
    ++index;
  });
  return found;
}

// The same over a plain key list, for records read elsewhere.
constexpr std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (keys[index] == key) return index;
  }
  return std::nullopt;
}

}  // namespace pelmar
