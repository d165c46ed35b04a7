// The filters a grid applies to a query result in memory, repeated by the
// export of the full result, and the value comparison they share: decimal
// texts compare as numbers ("10" above "9", "1e3" equal to "1000.0"),
// anything else byte by byte.
#pragma once

#include <compare>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/query_records.hpp"

namespace pelmar {

struct DecimalText {
  bool negative = false;
  std::string integer_digits;   // no leading zeros; empty below 1
  std::string fraction_digits;  // no trailing zeros
  bool operator==(const DecimalText&) const = default;
};

// Trimmed, an optional sign, digits with an optional dot, an optional
// exponent of at most 400; none for anything else.
std::optional<DecimalText> parse_decimal_text(std::string_view text);
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b);
// Each piece trimmed, trailing carriage returns removed, trimmed again; empty
// pieces dropped.
std::vector<std::string> collect_list_items(const std::vector<std::string_view>& pieces);

// Whether the row passes the filter; a missing column is null, and a raw
// filter passes no row.
bool row_matches_filter(const ClientFilter& filter, const std::vector<nlohmann::json>& row);

}  // namespace pelmar
