// The server overview of a SQLite session: SQLite has no server process, so
// it describes the open file: library version, file size and free pages,
// attached databases, and watched settings against their defaults.
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "records/server_info.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

struct WatchedPragma {
  std::string_view name;
  std::string_view default_value;
};

// The order here is the order of the settings in the overview. `synchronous` reads back as a
// number, so its default is "2" and not "FULL".
constexpr std::array<WatchedPragma, 10> kWatchedPragmas{{{"journal_mode", "delete"},
                                                         {"synchronous", "2"},
                                                         {"foreign_keys", "0"},
                                                         {"auto_vacuum", "0"},
                                                         {"cache_size", "-2000"},
                                                         {"page_size", "4096"},
                                                         {"encoding", "UTF-8"},
                                                         {"user_version", "0"},
                                                         {"application_id", "0"},
                                                         {"busy_timeout", "0"}}};

// One row with three columns: version, file size in bytes, free bytes. The sizes are pages times
// page size, so 25 pages of 4096 bytes give 102400. Free pages are part of the file size, not an
// addition to it.
constexpr std::string_view kSizesQuery =
    "SELECT sqlite_version(), (SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM "
    "pragma_page_size()), (SELECT freelist_count FROM pragma_freelist_count()) * (SELECT page_size FROM "
    "pragma_page_size())";
constexpr std::string_view kFileNote =
    "SQLite is a file, not a server: there are no sessions, uptime or statement statistics.";

// The first row of a result, or an empty row that reads as nulls.
const ResultRow& first_row(const std::vector<ResultRow>& rows) {
  // Static because a reference to it is returned and must outlive the call.
  static const ResultRow kNone;
  return rows.empty() ? kNone : rows.front();
}

// The setting, or none when the pragma can't be read or reads NULL.
std::optional<ServerSetting> read_setting(SqlSession& session, const WatchedPragma& pragma) {
  Result<std::vector<ResultRow>> rows = catalog_rows(session, "PRAGMA " + std::string(pragma.name));
  // A setting that can't be read is left out, and the rest of the overview still appears.
  if (!rows || rows->empty()) return std::nullopt;
  std::optional<std::string> value = json_as_text(cell_at(rows->front(), 0));
  if (!value) return std::nullopt;
  // Case is ignored, so "DELETE" would equal the default "delete", while "wal" counts as changed.
  const bool changed = !equals_ignoring_ascii_case(*value, pragma.default_value);
  return ServerSetting{std::string(pragma.name), std::move(*value), std::string(pragma.default_value),
                       changed ? std::optional<std::string>("changed") : std::nullopt};
}

}  // namespace

Result<ServerInfo> sqlite_server_info(SqlSession& session) {
  Result<std::vector<ResultRow>> sizes = catalog_rows(session, kSizesQuery);
  if (!sizes) return fail(std::move(sizes).error());
  // Refers into `sizes`, which therefore has to stay alive and unchanged until the last size is
  // read.
  const ResultRow& size_row = first_row(*sizes);
  ServerInfo info;
  info.version = "SQLite " + json_as_text(cell_at(size_row, 0)).value_or("");
  const std::optional<std::int64_t> file_size = json_as_i64(cell_at(size_row, 1));
  // A null or zero size adds no note. When there is one, it comes before the general file note
  // added at the end.
  if (const std::optional<std::int64_t> free_size = json_as_i64(cell_at(size_row, 2)); free_size && *free_size > 0) {
    info.notes.push_back(std::to_string(*free_size) +
                         " bytes are free pages inside the file (VACUUM would return them).");
  }

  Result<std::vector<ResultRow>> databases = catalog_rows(session, "SELECT name, file FROM pragma_database_list()");
  if (!databases) return fail(std::move(databases).error());
  for (const ResultRow& row : *databases) {
    std::optional<std::string> name = json_as_text(cell_at(row, 0));
    if (!name) continue;
    // Tested before the name is moved away on the next line. The size query names no schema and so
    // measures the main database; attached ones are listed without a size.
    const bool main = *name == "main";
    info.databases.push_back(DatabaseSize{std::move(*name), main ? file_size : std::nullopt});
  }

  for (const WatchedPragma& pragma : kWatchedPragmas) {
    if (auto setting = read_setting(session, pragma)) info.settings.push_back(std::move(*setting));
  }
  info.notes.emplace_back(kFileNote);
  return info;
}

}  // namespace pelmar
