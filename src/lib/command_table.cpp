#include "lib/command_table.hpp"

#include <iterator>

#include "conn_io/commands.hpp"
#include "connurl/commands.hpp"
#include "jobs/commands.hpp"
#include "lib/window_commands.hpp"
#include "shell_commands/commands.hpp"

namespace pelmar {

namespace {

void append(std::vector<CommandSpec>& table, std::vector<CommandSpec> rows) {
  table.insert(table.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace

std::vector<CommandSpec> application_commands() {
  std::vector<CommandSpec> table;
  append(table, shell_commands());
  append(table, jobs_commands());
  append(table, desktop_commands());
  append(table, connection_commands());
  append(table, connection_text_commands());
  return table;
}

}  // namespace pelmar
