/*
 * Turns the words after the program name into CliOptions, and reads formats, table names and query
 * files for the run. parse_cli_args settles the command first, then looks each word up in
 * kOptions; the entry found decides whether the option fits the command, whether it takes a value
 * and which Field set_flag or set_value writes. final_check tests the combination of options, so
 * it has to come after the last word. The inner helpers report a fault as a message, with nullopt
 * for success, and usage wraps it as the error. The remaining public functions work on finished
 * values and share no state with the parser.
 */
#include "cli/cli_args.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "impexp/bulk/import_values.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "text/text.hpp"

namespace pelmar {

// This text is kept by hand, apart from kOptions, so a new option has to be entered in both. The
// extern declaration in the header is what gives this const external linkage; without it the name
// would be local to this file.
const std::string_view kCliUsage =
    R"(Pelmar command line — move data without opening the app.

  pelmar export --connection <name|id> (--sql <SELECT…> | --sql-file <q.sql> | --table <[schema.]table>)
                --out <file> [--format csv|tsv|json|ndjson|xlsx|parquet|sql] [--gzip]
                [--param name=value]… [--csv-excel] [--sql-table <name>] [--sql-dialect postgres|mysql|sqlite|mssql]

  pelmar import --connection <name|id> --table <[schema.]table> --file <path>
                [--format csv|tsv|json|ndjson|xlsx|parquet] [--mode insert|upsert|truncate] [--key <column>]…
                [--create] [--delimiter <c>] [--null <token>] [--no-header] [--encoding <label>] [--sheet <name>]
                [--reject-file <path>] [--yes-production] [--csv-excel]

Common options:
  --data-dir <dir>   where Pelmar keeps connections.json (default: the app's; env PELMAR_DATA_DIR)
  --log <file>       append progress and the outcome to this file as well
  --quiet            no progress, only errors and the result line

The export format comes from --format, else from the --out extension (.csv.gz → CSV, gzipped).
Exports run the statement as a read (SELECT …) in a read-only snapshot that is rolled back.
Imports run in one transaction: any error (or Ctrl-C) rolls everything back, unless
--reject-file is given, which sets refused rows aside in that CSV and loads the rest.
Columns are matched by name (the file's header); with --no-header, by position.
--create makes the table first, with column types inferred from the file.
--csv-excel on an import reads a file written with --csv-excel: the "'" before a formula-like text goes.
A connection marked read-only refuses imports; a PRODUCTION one needs --yes-production.

Exit codes: 0 ok, 1 error, 2 usage, 3 production import not confirmed, 130 cancelled.)";

namespace {

// Links an entry of kOptions to the member it fills. A flag needs a case in set_flag and an option
// with a value one in set_value: both skip fields they don't know, so a forgotten case drops the
// option silently.
enum class Field {
  connection,
  data_dir,
  log,
  quiet,
  help,
  table,
  format,
  file,
  sql,
  sql_file,
  out,
  param,
  gzip,
  csv_excel,
  sql_table,
  sql_dialect,
  mode,
  key,
  create,
  delimiter,
  null,
  no_header,
  encoding,
  sheet,
  reject_file,
  yes_production
};
enum class Scope { both, export_only, import_only };

struct OptionSpec {
  std::string_view name;
  std::string_view short_name;  // empty: none
  Scope scope;
  bool takes_value;
  Field field;
};

// Names and short names are unique, so the order of entries has no effect on the lookup. --file
// fits both commands because set_value gives it a different target in each.
constexpr std::array kOptions{
    OptionSpec{"--connection", "-c", Scope::both, true, Field::connection},
    OptionSpec{"--data-dir", "", Scope::both, true, Field::data_dir},
    OptionSpec{"--log", "", Scope::both, true, Field::log},
    OptionSpec{"--quiet", "-q", Scope::both, false, Field::quiet},
    OptionSpec{"--help", "-h", Scope::both, false, Field::help},
    OptionSpec{"--table", "-t", Scope::both, true, Field::table},
    OptionSpec{"--format", "-f", Scope::both, true, Field::format},
    OptionSpec{"--file", "-i", Scope::both, true, Field::file},
    OptionSpec{"--sql", "", Scope::export_only, true, Field::sql},
    OptionSpec{"--sql-file", "", Scope::export_only, true, Field::sql_file},
    OptionSpec{"--out", "-o", Scope::export_only, true, Field::out},
    OptionSpec{"--param", "-p", Scope::export_only, true, Field::param},
    OptionSpec{"--gzip", "-z", Scope::export_only, false, Field::gzip},
    OptionSpec{"--csv-excel", "", Scope::both, false, Field::csv_excel},
    OptionSpec{"--sql-table", "", Scope::export_only, true, Field::sql_table},
    OptionSpec{"--sql-dialect", "", Scope::export_only, true, Field::sql_dialect},
    OptionSpec{"--mode", "", Scope::import_only, true, Field::mode},
    OptionSpec{"--key", "", Scope::import_only, true, Field::key},
    OptionSpec{"--create", "", Scope::import_only, false, Field::create},
    OptionSpec{"--delimiter", "-d", Scope::import_only, true, Field::delimiter},
    OptionSpec{"--null", "", Scope::import_only, true, Field::null},
    OptionSpec{"--no-header", "", Scope::import_only, false, Field::no_header},
    OptionSpec{"--encoding", "", Scope::import_only, true, Field::encoding},
    OptionSpec{"--sheet", "", Scope::import_only, true, Field::sheet},
    OptionSpec{"--reject-file", "", Scope::import_only, true, Field::reject_file},
    OptionSpec{"--yes-production", "", Scope::import_only, false, Field::yes_production},
};

const OptionSpec* find_option(std::string_view name) {
  auto found = std::ranges::find_if(kOptions, [&](const OptionSpec& spec) {
    // Without the test for an empty short name, an empty argument would match the first entry that
    // has none, --data-dir, instead of being refused as unexpected.
    return spec.name == name || (!spec.short_name.empty() && spec.short_name == name);
  });
  return found == kOptions.end() ? nullptr : &*found;
}

Unexpected<AppError> usage(std::string message) { return fail(AppError::query(std::move(message))); }

void set_flag(CliOptions& options, Field field) {
  switch (field) {
    case Field::quiet: options.quiet = true; break;
    case Field::help: options.help = true; break;
    case Field::gzip: options.gzip = true; break;
    case Field::csv_excel: options.csv_excel = true; break;
    case Field::create: options.create = true; break;
    case Field::no_header: options.no_header = true; break;
    case Field::yes_production: options.yes_production = true; break;
    default: break;
  }
}

// Letter case is ignored, so "REPLACE" means truncate. The message quotes the lowered text,
// "merge" for a typed "Merge", and mode keeps its earlier value on a fault.
std::optional<std::string> parse_mode(const std::string& value, ImportMode& mode) {
  const std::string lowered = ascii_lowered(value);
  if (lowered == "insert" || lowered == "append") {
    mode = ImportMode::insert;
  } else if (lowered == "upsert") {
    mode = ImportMode::upsert;
  } else if (lowered == "truncate" || lowered == "replace") {
    mode = ImportMode::truncate;
  } else {
    return "--mode " + escaped_quoted_text(lowered) + ": insert, upsert or truncate";
  }
  return std::nullopt;
}

// Splits at the first '=', so "a=b=c" gives the name a and the value "b=c". The name is trimmed
// before its leading marks go, as a space in front would hide them: " $n = x " becomes n. The
// value keeps its spaces, here " x ". Parameters add up in the order typed.
std::optional<std::string> add_param(const std::string& value, CliOptions& options) {
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos) return "--param " + escaped_quoted_text(value) + ": expected name=value";
  std::string_view name = trim_unicode_white_space(std::string_view(value).substr(0, equals));
  while (!name.empty() && (name.front() == '$' || name.front() == ':' || name.front() == '@')) name.remove_prefix(1);
  if (name.empty()) return "--param " + escaped_quoted_text(value) + ": the name is empty";
  options.params.emplace_back(std::string(name), value.substr(equals + 1));
  return std::nullopt;
}

// Appends, so --key may be repeated as well as hold a comma list. In "a, b,,c" the commas at 1, 4
// and 5 give "a", "b" and an empty piece, which is dropped; the last search finds none and min
// turns that into the length 7, giving "c". start is then 8 and the loop ends.
void add_keys(const std::string& value, CliOptions& options) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view piece = trim_unicode_white_space(std::string_view(value).substr(start, comma - start));
    if (!piece.empty()) options.keys.emplace_back(piece);
    start = comma + 1;
  }
}

// A repeated option replaces the earlier value, except --param and --key, which collect. Only
// --param and --mode can refuse their text here.
std::optional<std::string> set_value(CliOptions& options, Field field, std::string value) {
  switch (field) {
    case Field::connection: options.connection = std::move(value); break;
    case Field::data_dir: options.data_dir = std::filesystem::path(value); break;
    case Field::log: options.log = std::filesystem::path(value); break;
    case Field::table: options.table = std::move(value); break;
    // Lowered once here, because parse_import_format and the "tsv" test in cli_read_options
    // compare exact lower-case text.
    case Field::format: options.format = ascii_lowered(value); break;
    case Field::file:
      // Relies on the command being set before any option is read. On an export, --file is another
      // name for --sql-file, so the two together still count as one source.
      if (options.command == CliCommand::import_rows) {
        options.file = std::filesystem::path(value);
      } else {
        options.sql_file = std::filesystem::path(value);
      }
      break;
    case Field::sql: options.sql = std::move(value); break;
    case Field::sql_file: options.sql_file = std::filesystem::path(value); break;
    case Field::out: options.out = std::filesystem::path(value); break;
    case Field::param: return add_param(value, options);
    case Field::sql_table: options.sql_table = std::move(value); break;
    case Field::sql_dialect: options.sql_dialect = std::move(value); break;
    case Field::mode: return parse_mode(value, options.mode);
    case Field::key: add_keys(value, options); break;
    case Field::delimiter: options.delimiter = std::move(value); break;
    case Field::null: options.null = std::move(value); break;
    case Field::encoding: options.encoding = std::move(value); break;
    case Field::sheet: options.sheet = std::move(value); break;
    case Field::reject_file: options.reject_file = std::filesystem::path(value); break;
    default: break;
  }
  return std::nullopt;
}

// Returns the first fault found, and the order of the checks decides which one the user sees.
// Whether the files exist or the formats are known isn't tested here.
std::optional<std::string> final_check(const CliOptions& options) {
  if (!options.connection || is_blank(*options.connection)) return "--connection is required";
  if (options.command == CliCommand::export_rows) {
    // Counts which options were given, not what they hold, so an empty --sql is still a source.
    const int sources =
        int(options.table.has_value()) + int(options.sql_file.has_value()) + int(options.sql.has_value());
    if (sources != 1) return "give exactly one of --sql, --sql-file or --table";
    if (!options.out) return "--out is required";
    if (options.table && !options.params.empty()) return "--param applies to --sql / --sql-file";
    return std::nullopt;
  }
  if (!options.table) return "--table is required";
  if (!options.file) return "--file is required";
  // add_keys drops blank pieces, so --key " , " leaves the list empty and is refused here too.
  if (options.mode == ImportMode::upsert && options.keys.empty()) {
    return "--mode upsert needs --key <column> (a unique key of the table)";
  }
  if (options.create && options.mode != ImportMode::insert) return "--create makes a new table: --mode must be insert";
  return std::nullopt;
}

// A path that ends in a separator gives an empty string, so no format can be read from it.
std::string last_component(const std::filesystem::path& path) {
  return path.has_filename() ? path.filename().string() : std::string();
}

bool is_table_name_mark(char c) { return c == '"' || c == '[' || c == ']' || c == '`'; }

// Spaces go first, because marks behind them wouldn't be seen. Marks are taken off each end
// without being matched in pairs, and those inside the name stay.
std::string clean_name_part(std::string_view part) {
  part = trim_unicode_white_space(part);
  while (!part.empty() && is_table_name_mark(part.front())) part.remove_prefix(1);
  while (!part.empty() && is_table_name_mark(part.back())) part.remove_suffix(1);
  return std::string(part);
}

}  // namespace

// --format decides the format before the file name does, but a name ending in .gz turns
// compression on in either case.
Result<CliExportFormat> resolve_export_format(const std::optional<std::string>& format,
                                              const std::filesystem::path& out, bool gzip) {
  const std::string name = ascii_lowered(last_component(out));
  std::string_view base = name;
  const bool gz_name = name.size() > 2 && name.ends_with(".gz");
  if (gz_name) base.remove_suffix(3);
  // A placeholder: each path below either replaces this failure or returns an error of its own.
  Result<ExportFormat> parsed = fail(AppError::query(std::string(kUnsupportedExportFormat)));
  if (format) {
    parsed = parse_export_format(*format);
  } else {
    const std::size_t dot = base.rfind('.');
    // A dot at position 0 starts a hidden file's name rather than an extension, so ".csv" counts
    // as having none. For "out.csv.gz" the base is "out.csv", which gives "csv".
    const std::string_view extension =
        dot == std::string_view::npos || dot == 0 ? std::string_view() : base.substr(dot + 1);
    // jsonl is translated for file names only; the text of --format goes to parse_export_format as
    // it is.
    if (!extension.empty()) parsed = parse_export_format(extension == "jsonl" ? "ndjson" : extension);
    if (extension.empty() || !parsed) {
      return fail(AppError::query("can't tell the format from " + escaped_quoted_text(name) +
                                  ": add --format (csv, tsv, json, ndjson, xlsx, parquet, sql)"));
    }
  }
  if (!parsed) return fail(std::move(parsed).error());
  const bool compressed = gzip || gz_name;
  if (compressed && (*parsed == ExportFormat::xlsx || *parsed == ExportFormat::parquet)) {
    return fail(AppError::query(std::string(kGzipOnlyForText)));
  }
  return CliExportFormat{*parsed, compressed};
}

Result<std::string> read_query_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::query("can't open " + path.string() + ": " + std::strerror(errno)));
  // One byte more than the limit is enough to tell an oversized file from one that just fits,
  // without asking for its length or reading the rest.
  std::string text(kMaxQueryFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here, so
  // only bad() means a read error. gcount then tells how much of the buffer is real text.
  if (in.bad()) return fail(AppError::query("can't read " + path.string() + ": " + std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxQueryFileBytes)
    return fail(AppError::query(path.string() + " is over 16 MB: that's not a query"));
  if (!is_valid_utf8(text)) {
    return fail(AppError::query("can't read " + path.string() + ": stream did not contain valid UTF-8"));
  }
  std::string_view statement = text;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (statement.starts_with(kByteOrderMark)) statement.remove_prefix(kByteOrderMark.size());
  // The order matters: byte-order marks come before any space, and spaces after the last semicolon
  // would hide it. "select 1;;" loses both semicolons, but "select 1 ; ;" becomes "select 1 ;", as
  // the space between them stops the loop.
  statement = trim_unicode_white_space(statement);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  statement = trim_unicode_white_space_end(statement);
  if (statement.empty()) return fail(AppError::query(path.string() + " is empty"));
  // Copied, because statement only points into the local text.
  return std::string(statement);
}

TableInfo parse_table_name(std::string_view text) {
  TableInfo table;
  table.kind = TableKind::table;
  const std::size_t dot = text.find('.');
  // Splits at the first dot, and only if there is text on both sides: "a.b.c" gives schema a and
  // name "b.c", while "a." stays whole as a name with no schema.
  if (dot != std::string_view::npos && !is_blank(text.substr(0, dot)) && !is_blank(text.substr(dot + 1))) {
    table.schema = clean_name_part(text.substr(0, dot));
    table.name = clean_name_part(text.substr(dot + 1));
  } else {
    table.name = clean_name_part(text);
  }
  return table;
}

// Matches lower case only; set_value has already lowered --format. tsv is read as csv, and
// cli_read_options adds the tab.
Result<ImportFormat> parse_import_format(std::string_view text) {
  if (text == "csv" || text == "tsv") return ImportFormat::csv;
  if (text == "json") return ImportFormat::json;
  if (text == "ndjson" || text == "jsonl") return ImportFormat::ndjson;
  if (text == "xlsx" || text == "excel") return ImportFormat::xlsx;
  if (text == "parquet") return ImportFormat::parquet;
  return fail(AppError::query("unknown import format " + escaped_quoted_text(text) +
                              " (csv, tsv, json, ndjson, xlsx, parquet)"));
}

Result<ReadOptions> cli_read_options(const CliOptions& options, const std::filesystem::path& file) {
  std::optional<ImportFormat> format;
  if (options.format) {
    // Parsed before detection, so an unknown format is reported without reading the file.
    auto parsed = parse_import_format(*options.format);
    if (!parsed) return fail(std::move(parsed).error());
    format = *parsed;
  }
  auto read = detect_import_options(file, ReadOptions{});
  if (!read) return fail(std::move(read).error());
  if (format) {
    read->format = *format;
    if (*options.format == "tsv") read->delimiter = "\t";
  }
  // Comes after the tsv case, so a typed delimiter wins over its tab. A tab may be given as the
  // word tab or as a backslash followed by t, since a real one is hard to type in a shell.
  if (options.delimiter) {
    const bool tab = *options.delimiter == "\\t" || equals_ignoring_ascii_case(*options.delimiter, "tab");
    read->delimiter = tab ? std::string("\t") : *options.delimiter;
  }
  if (options.no_header) read->header = false;
  if (options.null) read->null_token = options.null;
  if (options.encoding) read->encoding = *options.encoding;
  if (options.sheet) read->sheet = options.sheet;
  // Unlike the values above, this one is set even if the option wasn't typed.
  read->formula_guard = options.csv_excel;
  return read;
}

// Keeps the typed order and any repeated names, and marks each parameter "auto" as the command
// line has no place for a type.
std::vector<ParamInput> query_params_from_cli(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<ParamInput> inputs;
  inputs.reserve(params.size());
  for (const auto& [name, value] : params) inputs.push_back(ParamInput{name, "auto", value});
  return inputs;
}

Result<CliOptions> parse_cli_args(const std::vector<std::string>& arguments) {
  CliOptions options;
  const std::string command = arguments.empty() ? std::string() : arguments.front();
  // Matched exactly, so "Export" is refused. The command must be known before the loop, because
  // the scope checks and --file depend on it.
  if (command == "export") {
    options.command = CliCommand::export_rows;
  } else if (command == "import") {
    options.command = CliCommand::import_rows;
  } else {
    return usage("unknown command " + escaped_quoted_text(command) + " (export or import)");
  }
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    std::string name = argument;
    std::optional<std::string> inline_value;
    if (argument.starts_with("--")) {
      // Only the first '=' splits, so "--param=a=b" hands "a=b" on to add_param. "--out=" gives an
      // empty value, which still counts as given.
      if (const std::size_t equals = argument.find('=', 2); equals != std::string::npos) {
        name = argument.substr(0, equals);
        inline_value = argument.substr(equals + 1);
      }
    }
    // A short name is the whole argument, so "-o=x" finds nothing.
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) {
      if (name.starts_with("-")) return usage("unknown option " + name);
      return usage("unexpected argument " + escaped_quoted_text(argument));
    }
    // Tested before the value is fetched, so "import --out" with nothing after it is reported as
    // an export option, not as lacking a value.
    if (spec->scope == Scope::export_only && options.command == CliCommand::import_rows) {
      return usage(std::string(spec->name) + " is an export option");
    }
    if (spec->scope == Scope::import_only && options.command == CliCommand::export_rows) {
      return usage(std::string(spec->name) + " is an import option");
    }
    if (!spec->takes_value) {
      set_flag(options, spec->field);
      continue;
    }
    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (at + 1 < arguments.size()) {
      // Takes the next word whatever it looks like, so a value may begin with a dash. In "--sql
      // --out x.csv" the statement is therefore "--out", and x.csv is left as an unexpected
      // argument.
      value = arguments[++at];
    } else {
      return usage(std::string(spec->name) + " needs a value");
    }
    if (auto message = set_value(options, spec->field, std::move(value))) return usage(std::move(*message));
  }
  // Help needs no connection or file, so it skips the final check, but an option that is wrong
  // anywhere on the line has already been refused.
  if (options.help) return options;
  if (auto message = final_check(options)) return usage(std::move(*message));
  return options;
}

}  // namespace pelmar
