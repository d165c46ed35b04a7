// Following one row through the map's links: from its key to the rows it
// points at and the rows that point at it, breadth first, a few hops out,
// every table's rows bounded and masked, with a SELECT offered (never run)
// for each. Everything after the start table's structure is read in one
// read-only transaction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "datamap_cmd/link_verify.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"

namespace pelmar {

inline constexpr std::chrono::milliseconds kFollowBudget{26'000};
inline constexpr std::size_t kFollowTableCap = 30;
inline constexpr std::size_t kFollowTupleCap = 50;
inline constexpr std::int64_t kFollowCountCap = 100'000;

struct FollowLimits {
  FollowOptions options;  // as read; absent values take the follow's defaults
  bool enter_hidden_tables = false;
  // The walk stops itself with "time limit" after this, before the transaction's 30 s.
  std::chrono::milliseconds budget = kFollowBudget;
};

// The evidence the walk follows a link by, or null.
const Evidence* best_follow_evidence(const Edge& link, bool include_observed);
// Columns named, but only by evidence the walk never follows.
bool has_only_guessed_evidence(const Edge& link);

Result<FollowResult> follow_row(const LinkReads& reads, const HiddenColumns& gate, const DataMap& map,
                                const FollowStart& start, const FollowLimits& limits);

}  // namespace pelmar
