// Structured facts read from the texts of a column's catalog entry: its
// identity, generation expression and collation (from the free "extra" text
// and the type text), the values of a MySQL ENUM or SET type, and the DDL
// guard's checks of a column type text that the type mapping shares. Pure
// text functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmar {

// SQLite keeps a number that fits no integer as an 8-byte float, exact to
// this many digits: a wider decimal keeps every digit only as text.
inline constexpr std::uint32_t kSqliteExactDigits = 15;

struct EnumValues;
struct StructColumn;

// Replaces `identity`, `generated` and `collation` of the column from its
// `extra` and `dataType`. Never fails.
void identity_kind(StructColumn& column);

// The values of "enum('a','b')" (multi false) or "set('x')" (multi true),
// unescaped, in order; nothing for any other text or a malformed list.
std::optional<EnumValues> parse_enum_type(std::string_view type_text);

// A plain column type: trimmed, 1 to 512 bytes, no "--", "/*" or ";";
// outside quotes only ASCII letters, digits, space and ( ) , [ ] _ . with
// balanced parentheses and commas only inside them; inside quotes no
// control character and no backslash.
bool is_plain_column_type(std::string_view text);

// After leading white space, "GENERATED ALWAYS AS (" or "AS (" in any ASCII
// case.
bool is_generated_column_text(std::string_view text);

}  // namespace pelmar
