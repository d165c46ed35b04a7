/*
 * Builds the text of an export file from saved profiles, and supplies two text helpers, one for
 * times and one for JSON values. build_connections_export selects the profiles, turns each into a
 * JSON value, wraps them in an envelope with format, version and time, and serializes the whole.
 * It works on copies, so the saved list stays as it is.
 */
#include "conn_io/export_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "records/record_io.hpp"

namespace pelmar {

std::vector<ConnectionConfig> select_connections_for_export(const std::vector<ConnectionConfig>& saved,
                                                            const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  std::vector<ConnectionConfig> selected;
  std::set<std::string, std::less<>> taken;
  for (const ConnectionConfig& config : saved) {
    // The id test comes first, so taken holds only wanted ids; a second saved profile with the
    // same id fails the insert and is left out. A requested id that no profile has is ignored
    // without an error.
    if (!wanted.contains(config.id) || !taken.insert(config.id).second) continue;
    selected.push_back(config);
    selected.back().assistant.context_file.reset();
  }
  return selected;
}

Result<std::string> build_connections_export(const std::vector<ConnectionConfig>& saved,
                                             const std::vector<std::string>& ids,
                                             std::chrono::system_clock::time_point now, std::size_t& count) {
  const auto selected = select_connections_for_export(saved, ids);
  if (selected.empty()) return fail(AppError::query("Choose at least one connection to export."));
  ConnectionsFile file{std::string(kConnectionsFileFormat), kConnectionsFileVersion, rfc3339_utc(now), {}};
  file.connections.reserve(selected.size());
  // The value form orders each object's keys, at every level.
  for (const ConnectionConfig& config : selected) file.connections.push_back(record::to_json_value(config));
  auto text = record::to_file_json(file);
  if (!text) return fail(AppError::internal(std::move(text).error()));
  // Written on success only: after a refusal or a serializing error the caller's value is
  // unchanged.
  count = selected.size();
  return std::move(*text);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(moment);
  // floor rounds toward the past, so the fraction is never negative, even before 1970: half a
  // second before the epoch gives second -1 and fraction 500000000, printed as 23:59:59.500.
  const auto seconds_part = floor<seconds>(nanos);
  const auto fraction = (nanos - seconds_part).count();
  const auto day = floor<days>(seconds_part);
  const year_month_day date{day};
  const hh_mm_ss time{seconds_part - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0)
      text += fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0)
      text += fmt::format(".{:06}", fraction / 1'000);
    else
      text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

std::string json_to_text(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 becomes the replacement character here; with the default handler dump would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelmar
