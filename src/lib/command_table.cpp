/*
 * Joins the command rows of the separate subsystems into the one vector that the desktop's run()
 * hands to its Dispatcher. Each subsystem offers its rows through a function without arguments;
 * application_commands() calls these one after another and moves the results to the end of a local
 * table. Nothing is kept between calls, so a second call builds the whole table again. Rows from a
 * new subsystem reach the dispatcher once its function is called here.
 */
#include "lib/command_table.hpp"

#include <iterator>

#include "ai/bridge/turn_commands.hpp"
#include "ai/mod/cli_status.hpp"
#include "ai/mod/conversation_commands.hpp"
#include "ai/tools/reread_command.hpp"
#include "audit_cmd/audit_commands.hpp"
#include "code_objects/code_object_commands.hpp"
#include "code_objects/routine_commands.hpp"
#include "code_objects/table_details.hpp"
#include "commands/backup_commands.hpp"
#include "commands/browse_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/ddl_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/grid_edit_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/query_commands.hpp"
#include "commands/redis_commands.hpp"
#include "conn_io/commands.hpp"
#include "connurl/commands.hpp"
#include "datamap_cmd/analysis_commands.hpp"
#include "datamap_cmd/datamap_commands.hpp"
#include "datamap_cmd/story_link_commands.hpp"
#include "datasync/compare_commands.hpp"
#include "datasync/copy_commands.hpp"
#include "jobs/commands.hpp"
#include "lib/window_commands.hpp"
#include "library/library_commands.hpp"
#include "mcp/setup_snippets.hpp"
#include "migrate/diff_commands.hpp"
#include "ops/ops_commands.hpp"
#include "roles/roles_commands.hpp"
#include "rooms/room_commands.hpp"
#include "shell_commands/commands.hpp"
#include "storymap/story_commands.hpp"
#include "typemap/commands.hpp"

namespace pelmar {

namespace {

// Takes the rows by value so that a returned vector arrives without a copy; the move iterators
// then move each CommandSpec into the table. An empty vector leaves the table as it was.
void append(std::vector<CommandSpec>& table, std::vector<CommandSpec> rows) {
  table.insert(table.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace

// Rows stand in the order of the calls below. Names are not compared here, so two subsystems
// offering the same row would both appear in the result.
std::vector<CommandSpec> application_commands() {
  std::vector<CommandSpec> table;
  append(table, shell_commands());
  append(table, jobs_commands());
  append(table, desktop_commands());
  append(table, storymap_commands());
  append(table, story_link_commands());
  append(table, connection_commands());
  append(table, connection_text_commands());
  append(table, connection_lifecycle_commands());
  append(table, grid_edit_commands());
  append(table, query_commands());
  append(table, browse_commands());
  append(table, export_commands());
  append(table, backup_commands());
  append(table, ddl_commands());
  append(table, redis_commands());
  append(table, typemap_commands());
  append(table, history_commands());
  append(table, library_commands());
  append(table, audit_commands());
  append(table, roles_commands());
  append(table, code_object_commands());
  append(table, datamap_commands());
  append(table, datamap_analysis_commands());
  append(table, table_detail_commands());
  append(table, routine_commands());
  append(table, ops_commands());
  append(table, import_commands());
  append(table, migrate_commands());
  append(table, compare_commands());
  append(table, copy_commands());
  append(table, ai_conversation_commands());
  // This function and the next return a single CommandSpec rather than a vector, hence push_back
  // instead of append.
  table.push_back(ai_reread_command());
  table.push_back(ai_cli_status_command());
  append(table, ai_turn_commands());
  append(table, room_commands());
  append(table, mcp_commands());
  return table;
}

}  // namespace pelmar
