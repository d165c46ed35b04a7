// The audit view's filter, its page of records and its CSV file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_records.hpp"

namespace pelmar::audit {

inline constexpr std::uint64_t kDefaultPageLimit = 200;
inline constexpr std::uint64_t kMaxPageLimit = 1000;

// Whether the record passes every field the filter sets.
bool filter_matches(const Filter& filter, const Record& record);

// `limit` defaults to 200 and is held within 1 to 1000.
AuditPage audit_page(std::vector<Record> records, std::optional<std::uint64_t> offset,
                     std::optional<std::uint64_t> limit);

// The header line and one line per record, each ended by CR LF; every cell
// passes csv_escape_cell.
std::string export_audit_csv(const std::vector<Record>& records);

}  // namespace pelmar::audit
