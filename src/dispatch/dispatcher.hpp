// The command dispatcher: matches a call's name against the command table,
// then runs the command's wrapper inside the call (synchronous commands) or
// as its own task (all others). Every call is answered exactly once.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

class Dispatcher {
 public:
  // The table must not repeat a name. `app` must outlive the dispatcher and
  // every task it starts.
  Dispatcher(std::vector<CommandSpec> table, AppHandle& app);

  // True when the name is a command of the table: the call is then answered
  // by the command, now or later. False when it is not: the invocation is
  // dropped and the caller answers with not_found().
  bool dispatch_command(Invocation invocation);

  // "Command <name> not found", the shell's answer to a declined name.
  static Reply not_found(std::string_view name);

  const std::vector<CommandSpec>& table() const { return table_; }

 private:
  const CommandSpec* find(std::string_view name) const;

  std::vector<CommandSpec> table_;
  std::unordered_map<std::string_view, const CommandSpec*> by_name_;
  AppHandle& app_;
};

// Runs one wrapper, turning an escaped exception into an internal error so a
// failing command never takes the process down.
void run_guarded(const CommandSpec& spec, const Invocation& invocation, AppHandle& app);

}  // namespace pelmar
