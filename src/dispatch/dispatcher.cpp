/*
 * Finds the table row for a call's command name and runs it, either inside the call or as a task
 * posted to the runtime. Both ways go through run_guarded, which turns an exception into a
 * rejected reply.
 */
#include "dispatch/dispatcher.hpp"

#include <cassert>
#include <exception>

#include <fmt/format.h>

namespace pelmar {

namespace {
// Every command name is 7 to 25 bytes; anything else is declined unread.
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 25;
}  // namespace

Dispatcher::Dispatcher(std::vector<CommandSpec> table, AppHandle& app) : table_(std::move(table)), app_(app) {
  for (const auto& spec : table_) {
    // The map holds pointers to the rows, so table_ must not be resized or reordered afterwards.
    [[maybe_unused]] const bool added = by_name_.emplace(spec.name, &spec).second;
    assert(added && "command names are unique");
    assert(spec.name.size() >= kShortestName && spec.name.size() <= kLongestName);
  }
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto entry = by_name_.find(name);
  return entry == by_name_.end() ? nullptr : entry->second;
}

Reply Dispatcher::not_found(std::string_view name) {
  return Reply::rejected_text(fmt::format("Command {} not found", name));
}

void run_guarded(const CommandSpec& spec, const Invocation& invocation, AppHandle& app) {
  try {
    spec.run(invocation, app);
  } catch (const std::exception& error) {
    invocation.responder(Reply::rejected_error(
        AppError::internal(fmt::format("pelmar: command {} failed: {}", spec.name, error.what()))));
  } catch (...) {
    // Catches what does not derive from std::exception, which carries no text to pass on.
    invocation.responder(
        Reply::rejected_error(AppError::internal(fmt::format("pelmar: command {} failed", spec.name))));
  }
}

// False means no such command, with the responder left uncalled: the reply is then up to the
// caller.
bool Dispatcher::dispatch_command(Invocation invocation) {
  const CommandSpec* spec = find(invocation.command);
  if (spec == nullptr) return false;
  if (spec->execution == Execution::synchronous) {
    run_guarded(*spec, invocation, app_);
    return true;
  }
  // The task owns the invocation but only points to the row and the application, so both must
  // outlive it.
  app_.runtime().post([spec, call = std::move(invocation), &app = app_] { run_guarded(*spec, call, app); });
  return true;
}

}  // namespace pelmar
