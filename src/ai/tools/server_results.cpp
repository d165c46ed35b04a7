/*
 * Formats server readings for people: report JSON, byte sizes, durations and a text tree of which
 * session blocks which. blocking_tree_text indexes the sessions by id and by blocker, writes one
 * branch for each blocker that waits on nobody, then opens the cycles that remain. Two sets run
 * through all branches: visited stops a session's waiters from being written twice, and reached
 * records which blockers a root accounts for. The index holds views and pointers into the caller's
 * session list, which must stay unchanged meanwhile.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/tools/server_tools.hpp"
#include "records/server_info.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kTreeDeepest = 9;  // lines at depths 0 to 9

// Where an id occurs twice, the first entry in the list describes it.
struct BlockingIndex {
  const std::vector<SessionActivity>& sessions;
  std::unordered_map<std::string_view, std::size_t> first_with_id;
  // The sessions waiting on each blocker, sorted by id.
  std::unordered_map<std::string_view, std::vector<const SessionActivity*>> waiters;
};

std::string session_description(const BlockingIndex& index, std::string_view id) {
  const auto found = index.first_with_id.find(id);
  // A blocker may be named by a waiting session without being listed itself, so it still gets a
  // line.
  if (found == index.first_with_id.end()) return fmt::format("session {} (not in the list)", id);
  const SessionActivity& session = index.sessions[found->second];
  std::string text = fmt::format("session {}", id);
  const auto add = [&text](std::string_view part) { text += fmt::format(" · {}", part); };
  if (session.user) add(*session.user);
  if (session.state) add(*session.state);
  if (session.duration_secs) add("for " + format_duration(session.duration_secs));
  if (session.xact_age_secs) add("transaction open " + format_duration(session.xact_age_secs));
  if (session.wait) add("waiting on " + *session.wait);
  return text;
}

// Depth-first with a stack of its own: the walk never recurses, however long
// the chain.
void write_blocking_branch(const BlockingIndex& index, std::string_view root, std::string& out,
                           std::unordered_set<std::string_view>& visited) {
  std::vector<std::pair<std::string_view, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    // Copies the pair, since pop_back destroys the element.
    const auto [id, depth] = stack.back();
    stack.pop_back();
    out.append(depth * 2, ' ');
    if (depth > 0) out += "└ blocks ";
    out += session_description(index, id);
    out += '\n';
    // A session met again gets its line but not its waiters, which is what ends a cycle: with 7
    // and 9 waiting on each other, the lines read 7, 9, 7 and stop.
    const bool first_visit = visited.insert(id).second;
    if (depth >= kTreeDeepest || !first_visit) continue;
    const auto waiting = index.waiters.find(id);
    if (waiting == index.waiters.end()) continue;
    // Pushed in reverse, because the stack hands back the last one first; the smallest id is thus
    // written first.
    for (auto it = waiting->second.rbegin(); it != waiting->second.rend(); ++it) {
      stack.emplace_back((*it)->id, depth + 1);
    }
  }
}

// Every session the root leads to, however deep.
void mark_reached(const BlockingIndex& index, std::string_view root, std::unordered_set<std::string_view>& reached) {
  // Kept apart from visited because the written tree stops at a fixed depth. Without this full
  // walk, blockers further down a long chain would be taken for a cycle.
  if (!reached.insert(root).second) return;
  std::vector<std::string_view> pending{root};
  while (!pending.empty()) {
    const std::string_view id = pending.back();
    pending.pop_back();
    const auto waiting = index.waiters.find(id);
    if (waiting == index.waiters.end()) continue;
    for (const SessionActivity* waiter : waiting->second) {
      if (reached.insert(waiter->id).second) pending.push_back(waiter->id);
    }
  }
}

}  // namespace

// A missing text becomes an explicit null, so the key is present either way.
Json report_result(std::string_view title, std::optional<std::string> text, Json columns, Json rows) {
  return Json{{"columns", std::move(columns)},
              {"kind", "report"},
              {"rows", std::move(rows)},
              {"text", text ? Json(std::move(*text)) : Json(nullptr)},
              {"title", title},
              {"truncated", false}};
}

Json report_column(std::string_view name, std::string_view type) { return Json{{"name", name}, {"type", type}}; }

// Divides by 1024 at each step, so 1536 gives "1.5 kB". TB is the last unit, and larger sizes
// simply grow in it.
std::string format_bytes(std::optional<std::int64_t> bytes) {
  if (!bytes) return "?";
  if (*bytes <= 1023) return fmt::format("{} B", *bytes);
  constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(*bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Units change at two minutes, two hours and one day, and remainders are cut off, not rounded: 119
// gives "119 s", 5400 "90 min", 9000 "2 h 30 min" and 100000 "1 d 3 h".
std::string format_duration(std::optional<std::int64_t> seconds) {
  if (!seconds || *seconds < 0) return "?";
  const std::int64_t s = *seconds;
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

std::string blocking_tree_text(const std::vector<SessionActivity>& sessions) {
  BlockingIndex index{sessions, {}, {}};
  std::unordered_set<std::string_view> blockers;
  for (std::size_t at = 0; at < sessions.size(); ++at) {
    index.first_with_id.try_emplace(sessions[at].id, at);
    for (const std::string& blocker : sessions[at].blocked_by) {
      blockers.insert(blocker);
      auto& waiting = index.waiters[blocker];
      // A session naming the same blocker twice waits on it once.
      if (waiting.empty() || waiting.back() != &sessions[at]) waiting.push_back(&sessions[at]);
    }
  }
  for (auto& [blocker, waiting] : index.waiters) {
    std::ranges::stable_sort(waiting, {}, &SessionActivity::id);
  }
  std::vector<std::string_view> roots;
  for (const std::string_view blocker : blockers) {
    const auto found = index.first_with_id.find(blocker);
    // An unlisted blocker is a root, since nothing is known of what it waits on. For a listed one,
    // blockers holds each id that any session names, so the test passes exactly when it waits on
    // nobody.
    if (found == index.first_with_id.end() ||
        std::ranges::none_of(sessions[found->second].blocked_by,
                             [&blockers](const std::string& id) { return blockers.contains(id); })) {
      roots.push_back(blocker);
    }
  }
  // Sorting gives the same output for the same sessions, which the order of an unordered set would
  // not.
  std::ranges::sort(roots);
  std::string out;
  std::unordered_set<std::string_view> visited;
  std::unordered_set<std::string_view> reached;
  for (const std::string_view root : roots) {
    write_blocking_branch(index, root, out, visited);
    mark_reached(index, root, reached);
  }
  // Blockers that no root leads to wait on each other in a cycle (a
  // deadlock): each such cycle opens at its smallest id.
  std::vector<std::string_view> cycled;
  for (const std::string_view blocker : blockers) {
    if (!reached.contains(blocker)) cycled.push_back(blocker);
  }
  std::ranges::sort(cycled);
  for (const std::string_view blocker : cycled) {
    // The branch opened for an earlier member has already covered this one.
    if (reached.contains(blocker)) continue;
    write_blocking_branch(index, blocker, out, visited);
    mark_reached(index, blocker, reached);
  }
  // Each blocker ends up under a root or a cycle, so empty output means that no session named one.
  if (out.empty()) return "No session is waiting on another (no blocking right now).";
  return out;
}

}  // namespace pelmar
