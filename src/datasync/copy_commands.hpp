// The copy commands: copy_plan shows what a source offers and how its
// columns would land on the target; copy_start writes the audit record and
// runs the copy job, which streams the source into a new or existing table
// of the target through the bulk loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

inline constexpr std::string_view kCopyNeedsSql = "copying needs two SQL connections";

// Each character one byte: ASCII letters lower-cased, digits and "_" kept,
// anything else "_"; "_" trimmed off both ends; "copied_" in front of an
// empty name or one that begins with a digit.
std::string suggest_table_name(std::string_view text);

std::vector<CommandSpec> copy_commands();

}  // namespace pelmar
