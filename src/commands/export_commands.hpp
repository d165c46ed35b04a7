// export_query and export_table: a read statement or a table written to a
// file picked in the Save dialog, as a job of kind "export" with progress,
// cancel and an audit record. Each answers the rows written once the file
// is finished, or the error. write_xlsx_file: rows the page holds (a result
// grid) saved as an Excel workbook; it and ai_save_spreadsheet answer the
// rows and the writer's notes, as an export does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/import_export_records.hpp"

namespace pelmar {

struct WriterOptions;

inline constexpr std::string_view kRawFilterOnResult =
    "A query result can't be filtered by a raw SQL condition; add it to the query's WHERE instead.";

std::vector<CommandSpec> export_commands();

// "Export → " and the path's file name.
std::string export_job_label(std::string_view path);

// The SQL dialect named in the extras: none for absent or empty, else one of
// the accepted names; "unknown SQL dialect …" otherwise.
Result<std::optional<SqlEngine>> export_sql_dialect(const std::optional<std::string>& name);

// Copies gzip, resolves the dialect (the connection's when none is named) and
// the SQL table (the default when blank), and checks the job id; none of it
// depends on the format.
Result<void> sql_export_target(const ExportExtras& extra, WriterOptions& writer, SqlEngine connection_dialect,
                               std::string_view default_table);

}  // namespace pelmar
