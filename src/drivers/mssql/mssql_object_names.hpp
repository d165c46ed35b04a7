// How the SQL Server session catalog names objects: the two-part name it
// binds to OBJECT_ID, and the one SQL expression that turns the server's
// object type codes into ObjectKind texts. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// "[schema].[name]" with every "]" doubled; schema "dbo" when absent or
// empty.
std::string bracketed_object_name(const std::optional<std::string>& schema, std::string_view name);

// A CASE over `column` giving table, view, procedure, function, trigger,
// sequence or synonym; table for any other code.
std::string object_kind_expression(std::string_view column);

}  // namespace pelmar
