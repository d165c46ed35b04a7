// The check an edited object script passes before Apply runs it: it may
// only create, alter, drop or comment code objects (views, routines,
// triggers, events, types), with a few SQL Server SET options beside them,
// in at most 20 statements. Reads only the text; pure: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;

inline constexpr std::size_t kMaxObjectScriptStatements = 20;

// The script's statements as the engine's splitter cuts them, or the
// refusal (kind queryError, message only) of the first statement that is no
// code-object change, of an empty script or of one that is too long.
Result<std::vector<std::string>> check_object_script(std::string_view text, Engine engine);

// Nothing when the statement may be part of a code-object script, else the
// reason, as the check's message quotes it.
std::optional<std::string> classify_object_statement(std::string_view statement, Engine engine);

}  // namespace pelmar
