// Turning one information_schema.columns row of a MySQL or MariaDB table
// into a StructColumn: the rebuilt extra text and the default written the
// way generated DDL needs it. Pure functions that never fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

struct StructColumn;

// Column name to "table(column)" of the foreign key it belongs to.
using ForeignKeyColumnMap = std::map<std::string, std::string, std::less<>>;

// Generated part, AUTO_INCREMENT, ON UPDATE word and INVISIBLE, joined by
// blanks; nothing when none applies.
std::optional<std::string> mysql_column_extra(std::string_view extra,
                                              const std::optional<std::string>& generation_expression);

// MariaDB reports defaults as SQL already; MySQL reports literals bare, so
// they are quoted unless numeric, bit or hex.
std::optional<std::string> mysql_column_default(const std::optional<std::string>& column_default,
                                                std::string_view extra, std::string_view column_type, bool mariadb);

// The row: name, type, is_nullable, default, key, comment, extra,
// generation expression, collation when it differs from the table's.
StructColumn mysql_column_from_row(const std::vector<nlohmann::json>& row, const ForeignKeyColumnMap& foreign_keys,
                                   bool mariadb);

}  // namespace pelmar
