// A plain PostgreSQL script is run by psql, whose client commands can start
// a shell or other programs; a restore refuses a script that holds one.
#pragma once

#include <filesystem>

#include "errors/app_error.hpp"

namespace pelmar {

// The refusal names the first offending line; a file that cannot be read
// is refused too.
Result<void> check_psql_script(const std::filesystem::path& script);

}  // namespace pelmar
