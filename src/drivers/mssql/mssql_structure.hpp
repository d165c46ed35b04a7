// The pieces of a SQL Server table structure that are texts alone: the
// referential action of a foreign key and the type text of a column of a
// user-defined type. The reads themselves are MssqlDriver::table_structure
// and schema_columns. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// None for an empty value and NO_ACTION (any case); otherwise the catalog's
// text with underscores as blanks ("SET NULL").
std::optional<std::string> mssql_referential_action(std::string_view action_desc);

// [name] for a type of dbo, sys or no schema, else [schema].[name]; never a
// length or precision.
std::string mssql_user_type_text(std::string_view type_schema, std::string_view type_name);

}  // namespace pelmar
