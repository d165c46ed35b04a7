// The first result set of one statement on a pooled connection, and its
// forgiving reader: cells are read by column name, and a missing column, a
// NULL or a value of another kind reads as absent, so reading a row never
// fails an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mssql/mssql_values.hpp"

namespace pelmar {

struct MssqlRows {
  std::vector<MssqlColumn> columns;
  std::vector<std::vector<MssqlValue>> rows;
};

// Borrows `rows`, which must outlive the reader.
class MssqlRowReader {
 public:
  MssqlRowReader(const MssqlRows& rows, std::size_t row) : rows_(rows), row_(row) {}

  std::optional<std::string> text(std::string_view name) const;
  std::string required_text(std::string_view name) const { return text(name).value_or(""); }
  // An integer of any width.
  std::optional<std::int64_t> integer(std::string_view name) const;
  // Only a value of exactly this width: the catalog's smallint, tinyint,
  // bigint columns.
  template <class Integer>
  std::optional<Integer> exact(std::string_view name) const {
    const MssqlValue* value = cell(name);
    if (value == nullptr) return std::nullopt;
    if (const auto* number = std::get_if<Integer>(value)) return *number;
    return std::nullopt;
  }
  // A bit column; false for NULL or any other value.
  bool flag(std::string_view name) const;

 private:
  const MssqlValue* cell(std::string_view name) const;

  const MssqlRows& rows_;
  std::size_t row_;
};

}  // namespace pelmar
