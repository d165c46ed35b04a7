// The check of the assistant's context file when a connection is saved: a
// new path is accepted only when the user picked it in the Open dialog.
#pragma once

#include <optional>
#include <string>

#include "errors/app_error.hpp"
#include "shell_commands/grants.hpp"

namespace pelmar {

// The path to save: none for an absent or blank path; the trimmed path when
// it equals the saved one exactly, or when an open-dialog grant for it is
// consumed; otherwise a refusal (kind queryError).
Result<std::optional<std::string>> check_context_file_grant(const std::optional<std::string>& saved_path,
                                                            const std::optional<std::string>& new_path,
                                                            OpenGrants& grants);

}  // namespace pelmar
