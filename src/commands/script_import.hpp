// The import of a .sql file: every statement of the file in order on one
// session of its own, inside one transaction when the engine and the file
// allow it (a note says why not otherwise). A failing statement ends the
// run, and the message says how far the file got and what stayed applied.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/app_error.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

class SqlDriver;
class TaskRuntime;

inline constexpr std::string_view kNoSqlStatements = "the file has no SQL statements";
inline constexpr std::string_view kCopyFromStdin =
    "This file loads data with COPY \u2026 FROM stdin (pg_dump's default format), which needs psql. Re-create the "
    "dump with `pg_dump --inserts` (or `--column-inserts`), or load it with psql.";

// Blocks its calling task until the last statement ran or one failed; a
// running script is not cancelled.
Result<ScriptImportResult> import_sql_file(TaskRuntime& runtime, SqlDriver& driver, const std::filesystem::path& path);

}  // namespace pelmar
