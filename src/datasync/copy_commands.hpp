// The copy commands: copy_plan shows what a source offers and how its
// columns would land on the target; copy_start writes the audit record and
// runs the copy job, which streams the source into a new or existing table
// of the target through the bulk loader.
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "impexp/wizard/created_tables.hpp"

namespace pelmar {

class JobContext;
class SqlDriver;
class TaskRuntime;
struct CopyRequest;
struct TableLoadResult;

inline constexpr std::string_view kCopyNeedsSql = "copying needs two SQL connections";

// Each character one byte: ASCII letters lower-cased, digits and "_" kept,
// anything else "_"; "_" trimmed off both ends; "copied_" in front of an
// empty name or one that begins with a digit.
std::string suggest_table_name(std::string_view text);

// How the rows travel: the source's own rows passed as they are where the
// copy allows it (PostgreSQL's binary COPY rows, pass_rows.hpp; MariaDB's
// text rows, pass_mysql_rows.hpp), else through the loader; or through the
// loader always.
enum class CopyRowsWay : std::uint8_t { pass_where_same, loader };

// The copy itself, as copy_start's job runs it once the guards passed: the
// source read in a read-only transaction, the target table made or settled,
// the rows loaded in one transaction; a table it made is dropped on failure, and noted in `notes` while the copy
// runs, so that a killed copy's table goes at the next import or copy into that connection.
Result<TableLoadResult> copy_job(TaskRuntime& runtime, SqlDriver& source, SqlDriver& target, CopyRequest request,
                                 JobContext& job, CopyRowsWay way = CopyRowsWay::pass_where_same,
                                 const std::optional<CreatedTableNotes>& notes = std::nullopt);

std::vector<CommandSpec> copy_commands();

}  // namespace pelmar
