// The command line's arguments: `pelmar export …` and `pelmar import …`
// read into CliOptions, the usage text, and the small texts the run prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.hpp"
#include "impexp/write/export_writer.hpp"
#include "records/import_export_records.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

enum class CliCommand { export_rows, import_rows };

struct CliOptions {
  CliCommand command = CliCommand::export_rows;
  bool help = false;
  bool quiet = false;
  std::optional<std::string> connection;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log;
  std::optional<std::string> table;
  std::optional<std::string> format;
  std::optional<std::string> sql;
  std::optional<std::filesystem::path> sql_file;
  std::optional<std::filesystem::path> out;
  std::vector<std::pair<std::string, std::string>> params;
  bool gzip = false;
  bool csv_excel = false;
  std::optional<std::string> sql_table;
  std::optional<std::string> sql_dialect;
  std::optional<std::filesystem::path> file;
  ImportMode mode = ImportMode::insert;
  std::vector<std::string> keys;
  bool create = false;
  std::optional<std::string> delimiter;
  std::optional<std::string> null;
  bool no_header = false;
  std::optional<std::string> encoding;
  std::optional<std::string> sheet;
  std::optional<std::filesystem::path> reject_file;
  bool yes_production = false;
};

// The text printed by --help and after a usage error; ends without a line break.
extern const std::string_view kCliUsage;

// The arguments after the program name; the first fault's message as the
// error (a usage error).
Result<CliOptions> parse_cli_args(const std::vector<std::string>& arguments);

// The export format and gzip flag from --format, else from the --out name
// (".csv.gz" is gzipped CSV, ".jsonl" NDJSON).
struct CliExportFormat {
  ExportFormat format;
  bool gzip;
};
Result<CliExportFormat> resolve_export_format(const std::optional<std::string>& format,
                                              const std::filesystem::path& out, bool gzip);

inline constexpr std::uintmax_t kMaxQueryFileBytes = 16 * 1024 * 1024;

// The statement of a query file: byte-order marks, surrounding white space
// and trailing semicolons dropped; at most 16 MiB.
Result<std::string> read_query_file(const std::filesystem::path& path);

// "[schema.]table", each part trimmed and stripped of quotes and brackets.
TableInfo parse_table_name(std::string_view text);

// "csv", "tsv", "json", "ndjson"/"jsonl", "xlsx"/"excel", "parquet".
Result<ImportFormat> parse_import_format(std::string_view text);

// Blocking (reads the file's head): the detected read options with the
// --format, --delimiter, --no-header, --null, --encoding and --sheet values over them.
Result<ReadOptions> cli_read_options(const CliOptions& options, const std::filesystem::path& file);

std::vector<ParamInput> query_params_from_cli(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace pelmar
