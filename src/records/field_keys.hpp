// Key matchers: which field of a record a JSON key names, for readers that
// walk an object key by key. An absent index means "skip this key".
#pragma once

#include <cstddef>
#include <optional>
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

}  // namespace pelmar
