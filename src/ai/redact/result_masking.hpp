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

// Replaces the masked cells with "‹redacted›" in place. A policy without
// redact patterns and with the full data mode masks nothing.
MaskingSummary redact_result(const RedactionPolicy& policy, std::optional<std::string_view> statement,
                             const std::vector<std::string>& columns, std::vector<std::vector<nlohmann::json>>& rows);

}  // namespace pelmar
