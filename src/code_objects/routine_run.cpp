/*
 * Sorts the events of one statement as they arrive: columns open a result set, rows go to the set
 * opened last, and messages and row counts pile up beside them.
 */
#include "code_objects/routine_run.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "drivers/mod/result_stream.hpp"

namespace pelmar {

void RoutineResultCollector::add(ResultEvent&& event) {
  if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) {
    // For a 21st set this turns false; otherwise its rows would be added to the 20th.
    set_open_ = collected_.results.size() < kRoutineResultSets;
    if (set_open_) collected_.results.push_back(RoutineResultSet{std::move(columns->columns), {}, false});
  } else if (auto* batch = std::get_if<ResultEvent::Rows>(&event.value)) {
    if (!set_open_) return;
    RoutineResultSet& set = collected_.results.back();
    // With 900 rows held, a batch of 300 keeps 100 and marks the set truncated; a batch of 100
    // fits exactly and does not.
    const std::size_t room = kRoutineRowsPerSet - std::min(set.rows.size(), kRoutineRowsPerSet);
    if (batch->rows.size() > room) set.truncated = true;
    const std::size_t kept = std::min(room, batch->rows.size());
    set.rows.insert(set.rows.end(), std::make_move_iterator(batch->rows.begin()),
                    std::make_move_iterator(batch->rows.begin() + static_cast<std::ptrdiff_t>(kept)));
  } else if (auto* message = std::get_if<ResultEvent::Message>(&event.value)) {
    collected_.messages.push_back(std::move(message->text));
  } else if (auto* done = std::get_if<ResultEvent::Done>(&event.value)) {
    collected_.affected_rows += done->affected;
  }
}

}  // namespace pelmar
