// The notes of MySQL's dependency replies, which say what its catalog does
// not record; shared by the one-object read and the set-wise one.
#pragma once

#include <string_view>

namespace pelmar {

inline constexpr std::string_view kMyTableReadersNote =
    "MySQL doesn't record which routines read a table — use find_references to search their bodies.";
inline constexpr std::string_view kMyViewUsageNote =
    "This server doesn't record which tables a view reads (VIEW_TABLE_USAGE needs MySQL 8.0.13+); see get_ddl.";
inline constexpr std::string_view kMyTriggerNote = "What the trigger body reads isn't recorded — see get_ddl.";
inline constexpr std::string_view kMyRoutineNote =
    "MySQL doesn't record what a routine reads or who calls it — use get_ddl and find_references.";

}  // namespace pelmar
