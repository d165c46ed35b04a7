// The shape of one link, read once from the data: children per parent,
// childless parents, orphans and whether it is half of a many-to-many pair.
// Bounded: 100,000 child rows and 100,001 parents at most; nothing written.
#pragma once

#include <string_view>

#include "datamap_cmd/link_verify.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::uint64_t kParentCountCap = 100'001;

Result<LinkMeasure> measure_link(const LinkReads& reads, const HiddenColumns& hidden, const DataMap& map,
                                 std::string_view link_id);

}  // namespace pelmar
