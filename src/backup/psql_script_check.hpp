// A plain PostgreSQL script is run by psql, whose client commands can start
// programs, write files or read others. A restore runs a script only when
// this check, which reads it as psql does (comments, quotes, dollar quotes,
// COPY … FROM stdin data up to "\.", client commands and their arguments),
// finds no client command beyond those a dump holds: \connect to a database
// of the same server, \restrict and \unrestrict, \set ON_ERROR_STOP on. What
// it can't read as psql would (a change of standard_conforming_strings or of
// the client encoding, a psql variable, a NUL byte) it refuses, as it does a
// COPY that doesn't read its rows from the script.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

// Lines outside COPY data longer than this are refused, not read.
inline constexpr std::size_t kPsqlCheckedLineBytes = std::size_t{64} << 20;

// The refusal names the first offending line and says what to do; a file
// that can't be read is refused too. The file is read once, in pieces.
Result<void> check_psql_script(const std::filesystem::path& script);
// The same for a script in memory.
Result<void> check_psql_script_text(std::string_view script);

}  // namespace pelmar
