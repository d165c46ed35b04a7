// The comparison form of defaults, generation expressions and CHECK
// conditions: only ever compared, never shown or run. Single-quoted
// literals are copied unchanged by every step. Pure: any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// No white space outside literals, lower case outside literals.
std::string fold_expression(std::string_view text);
// Without PostgreSQL's "::type" casts (of a folded text).
std::string strip_casts(std::string_view folded);
// Without parentheses around a single name or literal, or around the whole text.
std::string strip_redundant_parens(std::string_view text);
std::string normalize_expression(std::string_view text);

}  // namespace pelmar
