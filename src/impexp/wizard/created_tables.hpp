// Notes of the tables an import created and hasn't finished loading: one
// small file per table in a folder of the data directory, written just after
// the CREATE and removed once the import ends either way. A note whose
// process is gone tells the next import on that connection that the table
// is the remains of a killed run, and it is dropped then, while still
// empty: an import's rows are only ever committed together, so an empty
// table is all a kill leaves, and a table with rows is not ours to drop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlDriver;
struct ConnectionConfig;

struct CreatedTableNotes {
  std::filesystem::path folder;  // "imports/created" in the data directory
  std::string connection_id;
};

// The notes of the connection's imports in the data directory.
CreatedTableNotes created_table_notes(const std::filesystem::path& data_dir, std::string connection_id);

// The note's path, to hand to clear_created_table_note when the import ends.
Result<std::filesystem::path> note_created_table(const CreatedTableNotes& notes, const TableInfo& table);
void clear_created_table_note(const std::optional<std::filesystem::path>& note);

// Drops the empty tables that notes of dead processes name on this
// connection; answers one sentence per table dropped or left. Never fails:
// a note whose table can't be judged stays for the next time.
std::vector<std::string> sweep_created_tables(const CreatedTableNotes& notes, SqlDriver& driver);
// The same as a connection opens, so a killed run's table doesn't wait for the next import: only where writing
// needs no question (neither read-only nor production; a production one's wait for its next confirmed import).
std::vector<std::string> sweep_created_tables_on_open(const CreatedTableNotes& notes, SqlDriver& driver,
                                                      const ConnectionConfig& config);

}  // namespace pelmar
