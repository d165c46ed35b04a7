// Whether a column holds personal data, in two stages: its name chooses the
// kinds it might hold, then sampled values decide for the kinds a value can
// show (e-mail, phone, card, IBAN, IP). Plain functions; no value is kept.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "records/datamap_requests.hpp"

namespace pelmar {

using PiiKind = std::pair<PiiCategory, PiiConfidence>;

// The kinds the name matches, in the patterns' order; a CamelCase name is
// read as its snake_case form (BillingCity as billing_city).
std::vector<PiiKind> pii_kinds_of_column(std::string_view name);
// The same, where a bare "name" is a person's only in a table named for people.
std::vector<PiiKind> pii_kinds_of_column(std::string_view name, std::string_view table);

// How many of the sampled cells pass the category's value check; 0 for the
// kinds no value can show.
std::uint32_t count_matching_values(PiiCategory category, const std::vector<nlohmann::json>& values);

}  // namespace pelmar
