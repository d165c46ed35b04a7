/*
 * Records on disk which tables this process has created for imports, and clears up after processes
 * that died before finishing. A note is a small JSON file holding the pid, the connection and the
 * table; note_created_table writes it and hands back its path, which clear_created_table_note
 * later removes. Notes that were left behind are read by sweep_created_tables, which acts on a
 * note only when its connection matches and its pid is gone. The pid inside the file decides that;
 * the one in the file name only helps to make the name unique.
 */
#include "impexp/wizard/created_tables.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomic_file/atomic_file.hpp"
#include "drivers/mod/driver.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// A note is a few short texts; anything larger isn't one.
constexpr std::size_t kMaxNoteBytes = 16384;

// Joined with the pid it keeps two notes of one process apart: pid 4711 writes 4711-0.json, then
// 4711-1.json. Only the uniqueness of the number matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> note_counter{0};

struct Note {
  long pid = 0;
  std::string connection_id;
  TableInfo table;
};

// Gives nothing for a file that can't be read, is too large or lacks a field, and the sweep then
// skips that file and leaves it in place.
std::optional<Note> read_note(const fs::path& file) {
  auto bytes = atomic_file::detail::read_utf8_file(file, kMaxNoteBytes);
  if (!bytes || !bytes->has_value() || (*bytes)->size() > kMaxNoteBytes) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the is_object
  // test below turns away.
  const auto json = nlohmann::json::parse(**bytes, nullptr, false);
  // The types are checked before the get calls, which throw on a value of another type; a const
  // object also mustn't be indexed with a key it lacks.
  if (!json.is_object() || !json.contains("pid") || !json["pid"].is_number_integer() ||
      !json.value("connectionId", nlohmann::json()).is_string() || !json.value("name", nlohmann::json()).is_string())
    return std::nullopt;
  Note note{json["pid"].get<long>(), json["connectionId"].get<std::string>(), {}};
  note.table.name = json["name"].get<std::string>();
  if (json.contains("schema") && json["schema"].is_string()) note.table.schema = json["schema"].get<std::string>();
  return note;
}

// For messages only, so nothing is quoted: schema "s" and name "t" give s.t. The DROP builds its
// name with qualify_name instead.
std::string table_text(const TableInfo& table) {
  return table.schema && !table.schema->empty() ? *table.schema + "." + table.name : table.name;
}

}  // namespace

CreatedTableNotes created_table_notes(const fs::path& data_dir, std::string connection_id) {
  return {data_dir / "imports" / "created", std::move(connection_id)};
}

Result<fs::path> note_created_table(const CreatedTableNotes& notes, const TableInfo& table) {
  std::error_code error;
  fs::create_directories(notes.folder, error);
  if (error) return fail(atomic_file::state_file_unwritable(notes.folder, error));
  nlohmann::json json = {
      {"pid", static_cast<long>(::getpid())}, {"connectionId", notes.connection_id}, {"name", table.name}};
  if (table.schema) json["schema"] = *table.schema;
  const fs::path file =
      notes.folder / fmt::format("{}-{}.json", ::getpid(), note_counter.fetch_add(1, std::memory_order_relaxed));
  // The replace handler keeps dump from throwing when a table name holds bytes that aren't valid
  // UTF-8.
  auto written = atomic_file::write_atomic(file, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!written) return fail(atomic_file::state_file_unwritable(file, written.error()));
  return file;
}

void clear_created_table_note(const std::optional<fs::path>& note) {
  if (!note) return;
  std::error_code error;
  fs::remove(*note, error);
}

std::vector<std::string> sweep_created_tables(const CreatedTableNotes& notes, SqlDriver& driver) {
  std::vector<std::string> said;
  std::error_code error;
  fs::directory_iterator item(notes.folder, error);
  // The paths are collected first, so no file is removed while the folder is still being walked. A
  // folder that doesn't exist sets the error, and the sweep ends with nothing to say.
  std::vector<fs::path> files;
  for (; !error && item != fs::directory_iterator(); item.increment(error)) {
    if (item->path().extension() == ".json") files.push_back(item->path());
  }
  const QuoteIdent quote = dialect_for(driver.engine()).quote_ident;
  for (const fs::path& file : files) {
    const auto note = read_note(file);
    if (!note || note->connection_id != notes.connection_id || !atomic_file::process_is_gone(note->pid)) continue;
    const std::string name = table_text(note->table);
    // A single row is enough to tell a filled table from an empty one.
    auto rows = driver.fetch_rows(note->table, FetchOptions{.limit = 1, .offset = 0, .sort = {}, .filters = {}});
    if (!rows) {
      said.push_back(fmt::format("the table {} an interrupted import created can't be read ({}); left as it is", name,
                                 rows.error().message));
    } else if (!rows->rows.empty()) {
      said.push_back(fmt::format("the table {} an interrupted import created holds rows now; left as it is", name));
    } else if (auto dropped = driver.execute("DROP TABLE " + qualify_name(note->table, quote)); !dropped) {
      said.push_back(fmt::format("the empty table {} an interrupted import created couldn't be dropped: {}", name,
                                 dropped.error().message));
      continue;  // tried again next time
    } else {
      said.push_back(fmt::format("dropped the empty table {} that an interrupted import had created", name));
    }
    fs::remove(file, error);
  }
  return said;
}

std::vector<std::string> sweep_created_tables_on_open(const CreatedTableNotes& notes, SqlDriver& driver,
                                                      const ConnectionConfig& config) {
  if (config.read_only || config.is_production || driver.read_only_error()) return {};
  return sweep_created_tables(notes, driver);
}

}  // namespace pelmar
