// What a schema change plan would do to the contracts between accepted
// domains: one line per dropped or altered table, column or foreign key
// that a contract rests on. Pure over the plan, the map and the domains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/data_map.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

inline constexpr std::string_view kContractsUnchecked =
    "Domain contracts couldn't be checked: the data map of the target couldn't be read.";

// "{subject} is a contract between {from} and {to}", with " (used by …)" when something uses it.
std::string contract_annotation(const DataMap& map, const ContractLink& contract, std::string_view subject);

// In plan order, each text once.
std::vector<std::string> domain_contract_warnings(const std::vector<Domain>& domains, const DataMap& map,
                                                  const std::vector<PlanItem>& items);

}  // namespace pelmar
