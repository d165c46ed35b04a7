// The masking of a result's cells that the assistant or an outside agent
// receives: values of hidden columns, and other non-numeric values when the
// statement mentions a redacted column or the connection shares only names
// and numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

struct MaskingSummary;
struct RedactionPolicy;

// A boolean, a number, or a text that trimmed reads as a finite decimal number.
bool is_number_like(const nlohmann::json& value);

// Whether a run of identifier characters of the text (Unicode letters and
// digits, "_" and "$"; quotes and dots separate) matches a redact pattern.
bool sql_mentions_redacted(const RedactionPolicy& policy, std::string_view text);
bool is_redacted_name(const RedactionPolicy& policy, std::string_view name);

// One value of a column: masked in place when the column is hidden, or when
// only names and numbers are shared and the value is neither allowed nor
// number-like. Null is never masked. Whether it was masked.
bool redact_cell(const RedactionPolicy& policy, std::string_view column, nlohmann::json& value);
// The members of a row object, as redact_cell would, except that under names
// and numbers the members named in `keep` (exact names) are kept too.
bool redact_row_values(const RedactionPolicy& policy, nlohmann::json& row, const std::vector<std::string_view>& keep);

// Replaces the masked cells with "‹redacted›" in place. A policy without
// redact patterns and with the full data mode masks nothing.
MaskingSummary redact_result(const RedactionPolicy& policy, std::optional<std::string_view> statement,
                             const std::vector<std::string>& columns, std::vector<std::vector<nlohmann::json>>& rows);

}  // namespace pelmar
