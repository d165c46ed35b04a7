/*
 * Turns the arguments of the history commands into calls on one shared HistoryStore. The functions
 * that call the store hold its operation lock until they return, so commands running at the same
 * time take turns. Listing goes through the search and relies on the lock taken there. Errors of
 * the store are passed on unchanged.
 */
#include "commands/history_commands.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "history/history_store.hpp"

namespace pelmar {

namespace {

using record::usize;

Result<void> add_history(HistoryEntry entry, HistoryStore& store) {
  // The guard lives until the function has returned, so the result is also built under the lock.
  std::lock_guard lock(store.operation_lock());
  return store.add_entry(std::move(entry));
}

Result<HistoryPage> search_history(std::string connection_id, std::optional<std::string> text,
                                   std::optional<std::string> status, std::optional<usize> limit,
                                   std::optional<usize> offset, HistoryStore& store) {
  // A missing limit becomes the default page and a larger one is cut to the maximum: with a
  // maximum of 1000, a limit of 5000 gives 1000. Zero stays zero and asks for no entries.
  const std::uint64_t page_size = std::min<std::uint64_t>(limit.value_or(kDefaultHistoryPage), kMaxHistoryPage);
  std::lock_guard lock(store.operation_lock());
  return store.search(connection_id, text.value_or(""), status, page_size, offset.value_or(0));
}

Result<std::vector<HistoryEntry>> list_history(std::string connection_id, HistoryStore& store) {
  // Takes no lock itself, because search_history does and the same thread would then lock it
  // twice. Without text, status, limit and offset this is the first default page, not the whole
  // history.
  auto page = search_history(std::move(connection_id), std::nullopt, std::nullopt, std::nullopt, std::nullopt, store);
  if (!page) return fail(std::move(page).error());
  return std::move(page->entries);
}

Result<void> clear_history(std::string connection_id, HistoryStore& store) {
  std::lock_guard lock(store.operation_lock());
  return store.clear(connection_id);
}

Result<HistorySettings> history_settings(HistoryStore& store) {
  std::lock_guard lock(store.operation_lock());
  return HistorySettings{store.retention_days()};
}

Result<HistorySettings> set_history_retention(std::uint32_t days, HistoryStore& store) {
  std::lock_guard lock(store.operation_lock());
  // The store decides whether the number of days is acceptable. The reply carries the value it
  // returns, not the argument.
  auto set = store.set_retention_days(days);
  if (!set) return fail(std::move(set).error());
  return HistorySettings{*set};
}

}  // namespace

// The descriptors are matched to the parameters by position, so both lists have to change
// together; the strings are the keys callers send, such as q for the search text.
std::vector<CommandSpec> history_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  return {
      command::task("add_history", &add_history, arg<HistoryEntry>("entry"), state<HistoryStore>("state")),
      command::task("list_history", &list_history, arg<std::string>("connectionId"), state<HistoryStore>("state")),
      command::task("search_history", &search_history, arg<std::string>("connectionId"), opt<std::string>("q"),
                    opt<std::string>("status"), opt<usize>("limit"), opt<usize>("offset"),
                    state<HistoryStore>("state")),
      command::task("clear_history", &clear_history, arg<std::string>("connectionId"), state<HistoryStore>("state")),
      command::task("history_settings", &history_settings, state<HistoryStore>("state")),
      command::task("set_history_retention", &set_history_retention, arg<std::uint32_t>("days"),
                    state<HistoryStore>("state")),
  };
}

}  // namespace pelmar
