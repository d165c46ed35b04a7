// The data compare's commands: compare_data runs the compare as a job and
// keeps its sync changeset for the calling window's owner; compare_apply
// runs a kept sync once, in one transaction, behind the write guards and
// the audit record.
#pragma once

#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "dispatch/kept_results.hpp"
#include "records/grid_edits.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

inline constexpr std::size_t kComparesPerOwner = 8;

inline constexpr std::string_view kNoSyncScript =
    "That compare has no sync script any more (they are kept 30 minutes): run the compare again.";
inline constexpr std::string_view kSyncProductionRefusal =
    "This is a PRODUCTION connection: the sync needs your explicit confirmation (type the connection's name), and it "
    "wasn't given. Nothing was written.";
inline constexpr std::string_view kCompareNeedsSql = "data compare needs SQL connections";

struct StoredCompare {
  std::string target_id;
  TableInfo target_table;
  Changeset changeset;
};

using CompareResults = KeptStore<StoredCompare>;

std::vector<CommandSpec> compare_commands();

}  // namespace pelmar
