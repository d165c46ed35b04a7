/*
 * Reads, writes and deletes the chart file beside a library query, and edits the header line that
 * names it. Both write_library_chart and read_library_chart first authorize the query path, then
 * go through resolve_chart_path, which turns the bare chart name into a path in the query's own
 * folder or refuses it. The name comes from the caller when writing and from the query's header
 * when reading. set_chart_header_line works on text alone, so the changed query text has to be
 * saved separately before a later read can find the chart.
 */
#include "library/library_charts.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "helpers/paths.hpp"
#include "library/library_access.hpp"
#include "library/library_paths.hpp"
#include "library/library_state.hpp"
#include "library/query_file.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChartEnding = ".vl.json";
// One byte more than the 8 of the ending, so something stands before it and the index of the byte
// before the ending stays inside the name.
constexpr std::size_t kMinChartNameBytes = 9;
constexpr std::size_t kMaxChartNameBytes = 200;
constexpr std::size_t kShownChartChars = 120;

bool has_control_or_separator(std::string_view name) {
  for (std::size_t offset = 0; offset < name.size();) {
    const Utf8Char character = decode_utf8_at(name, offset);
    // A colon is refused along with the slashes because Windows gives it a meaning in paths, for a
    // drive or a named stream.
    if (is_control_char(character.scalar) || character.scalar == '/' || character.scalar == '\\' ||
        character.scalar == ':') {
      return true;
    }
    offset += character.length;
  }
  return false;
}

AppError refused_chart(std::string_view name) {
  return AppError::query("Refusing to use “" + strip_control_chars(name, kShownChartChars) +
                         "” as a chart file: it must be a name.vl.json file in the same folder as the query.");
}

// Keys come out sorted because nlohmann::json keeps objects in a sorted map. With the replace
// handler invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string stored_form(const nlohmann::json& chart) {
  return chart.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_valid_chart_file_name(std::string_view name) {
  if (name.size() < kMinChartNameBytes || name.size() > kMaxChartNameBytes) return false;
  const std::string lowered = ascii_lowered(name);
  if (!lowered.ends_with(kChartEnding)) return false;
  // For "a .vl.json", 10 bytes long, this is index 10 - 8 - 1 = 1, the space, so the name is
  // refused.
  const char before = name[name.size() - kChartEnding.size() - 1];
  if (before == '.' || before == ' ') return false;
  if (has_control_or_separator(name) || trim_unicode_white_space(name) != name || name.starts_with('.')) return false;
  return !is_reserved_device_name(name);
}

std::optional<std::string> default_chart_file_name(const fs::path& query_path) {
  // The ending takes 8 of the 200 bytes allowed, so a stem over 192 bytes gives no default name.
  const std::string name = file_name_text(query_path.stem()) + std::string(kChartEnding);
  if (!is_valid_chart_file_name(name)) return std::nullopt;
  return name;
}

Result<std::string> set_chart_header_line(std::string_view text, const std::optional<std::string>& name) {
  if (name && !is_valid_chart_file_name(*name)) {
    return fail(AppError::query("“" + *name + "” is not a valid chart file name (expected name.vl.json)"));
  }
  const bool has_mark = text.starts_with(kUtf8ByteOrderMark);
  const std::string_view body = has_mark ? text.substr(kUtf8ByteOrderMark.size()) : text;
  // One "\r\n" anywhere in the text selects it for an added chart line; a replaced line keeps its
  // own ending.
  const std::string_view line_break = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::size_t header_end = parse_library_header(body).header_end;
  std::string out;
  bool replaced = false;
  for (std::size_t offset = 0; offset < header_end;) {
    const auto line = next_line(body, offset);
    offset += line->whole.size();
    const auto pair = parse_header_line(line->content);
    if (!pair || pair->first != "chart") {
      out += line->whole;
      continue;
    }
    // The first chart line is replaced where it stands. Further ones are dropped, and without a
    // name all of them are.
    if (name && !replaced) {
      out += "-- chart: " + *name + std::string(line->whole.substr(line->content.size()));
      replaced = true;
    }
  }
  if (name && !replaced) {
    // A header that ends the text without a line break needs one first, or the chart line would
    // run on from its last line.
    if (!out.empty() && !out.ends_with('\n')) out += line_break;
    out += "-- chart: " + *name + std::string(line_break);
  }
  out += body.substr(header_end);
  return has_mark ? std::string(kUtf8ByteOrderMark) + out : out;
}

Result<fs::path> resolve_chart_path(const Library& library, std::string_view query_path, std::string_view chart_name) {
  auto query = authorize_query_path(library, query_path, false);
  if (!query) return fail(std::move(query).error());
  if (!library_rel_of(library, *query)) {
    return fail(AppError::query(
        "Charts are saved only with queries inside the query library. Save the query into the library (Ctrl+S on a "
        "new tab, or Save As into the library folder) to keep its chart."));
  }
  if (!is_valid_chart_file_name(chart_name) || !query->has_parent_path()) return fail(refused_chart(chart_name));
  const fs::path folder = query->parent_path();
  const fs::path chart_file = folder / std::string(chart_name);
  std::error_code error;
  if (!is_clean_absolute_path(chart_file) || is_link(chart_file) || fs::is_directory(chart_file, error)) {
    return fail(refused_chart(chart_name));
  }
  // Comparing real forms catches a chart that leads out of the query's folder even when its
  // written path looks right.
  const auto real_folder = real_path_of(folder);
  const auto real_chart = real_path_of(chart_file);
  if (!real_folder || !real_chart || !same_library_path(real_chart->parent_path(), *real_folder) ||
      !library_rel_of(library, chart_file)) {
    return fail(refused_chart(chart_name));
  }
  return chart_file;
}

Result<void> write_library_chart(const Library& library, std::string_view query_path, std::string_view chart_name,
                                 const std::optional<nlohmann::json>& chart) {
  auto query = authorize_query_path(library, query_path, true);
  if (!query) return fail(std::move(query).error());
  auto chart_file = resolve_chart_path(library, query_path, chart_name);
  if (!chart_file) return fail(std::move(chart_file).error());
  if (!chart) {
    std::error_code error;
    // Removing a file that does not exist sets no error, so deleting a chart twice succeeds.
    fs::remove(*chart_file, error);
    if (error) return fail(app_error_from_io(error));
    return {};
  }
  if (!chart->is_object()) return fail(AppError::query("A chart spec is a JSON object"));
  const std::string stored = stored_form(*chart);
  // The limit leaves out the line break added below: the largest file has 1,048,575 + 1 =
  // 1,048,576 bytes, which is why the reader allows one byte more.
  if (stored.size() > kMaxChartJsonBytes) return fail(AppError::query("The chart spec is larger than 1 MB"));
  return write_library_file(*chart_file, stored + "\n");
}

Result<std::optional<nlohmann::json>> read_library_chart(const Library& library, std::string_view query_path) {
  auto query = authorize_query_path(library, query_path, false);
  if (!query) return fail(std::move(query).error());
  if (!library_rel_of(library, *query)) return std::optional<nlohmann::json>();
  auto text = read_library_text(*query);
  if (!text) return fail(std::move(text).error());
  const auto chart_name = parse_library_header(*text).header.chart;
  if (!chart_name) return std::optional<nlohmann::json>();
  // The header can hold any text, so the name it gives passes the same checks as one from a
  // caller.
  auto chart_file = resolve_chart_path(library, query_path, *chart_name);
  if (!chart_file) return fail(std::move(chart_file).error());
  std::error_code error;
  const auto size = fs::file_size(*chart_file, error);
  // A header may name a chart that was never written or has been deleted; that counts as no chart,
  // not as a failure.
  if (error) return std::optional<nlohmann::json>();
  if (size > kMaxChartJsonBytes + 1) {
    return fail(AppError::query(*chart_name + " is larger than 1 MB; it isn't a chart spec"));
  }
  std::ifstream in(*chart_file, std::ios::binary);
  if (!in) return fail(app_error_from_io(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json chart;
  try {
    chart = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& parse_error) {
    return fail(AppError::query(*chart_name + " is not valid JSON: " + parse_error.what()));
  }
  if (!chart.is_object()) return fail(AppError::query(*chart_name + " is not a Vega-Lite spec (a JSON object)"));
  return std::optional<nlohmann::json>(std::move(chart));
}

}  // namespace pelmar
