/*
 * Runs two story-map commands over steps supplied by the caller. The link check copies a link from
 * the stored map, verifies it, stores the outcome, then rebuilds the data map and writes the
 * evidence found there back to the link. The follow start picks one sampled row of a table and
 * returns its key values, after refusing keys that are empty, hidden or masked. In both, the first
 * failing step ends the command with its error.
 */
#include "storymap/link_check.hpp"

#include <algorithm>
#include <utility>

#include "datamap/map_links.hpp"
#include "storymap/map_parts.hpp"

namespace pelmar {

namespace {

AppError keyed_by_hidden_column() {
  return AppError::query("This table is keyed by a hidden column, so a record can't be followed from it.");
}

}  // namespace

Result<LinkCheckReply> check_story_link(const StoryStore& stories, std::string_view connection_id,
                                        std::string_view map_id, std::string_view link_id,
                                        const LinkCheckSteps& steps) {
  auto file = get_story_map(stories, connection_id, map_id);
  if (!file) return fail(std::move(file).error());
  const auto& links = file->current.links;
  const auto found = std::ranges::find(links, link_id, &MapLink::id);
  if (found == links.end()) return fail(AppError::query("That link isn't on this map any more."));
  // A copy, so the evidence can be changed here before update_story_link writes it.
  MapLink link = *found;

  auto before = steps.load_map();
  if (!before) return fail(std::move(before).error());
  auto outcome = steps.verify(**before, link.from, link.to);
  if (!outcome) return fail(std::move(outcome).error());
  // Must come before invalidate and the second load, or the rebuilt map would lack this outcome.
  // It stays stored even when a later step fails.
  auto stored = steps.store_outcome(*outcome);
  if (!stored) return fail(std::move(stored).error());
  steps.invalidate();
  auto after = steps.load_map();
  if (!after) return fail(std::move(after).error());

  attach_link_evidence(**after, link);
  auto updated = update_story_link(stories, connection_id, map_id, link);
  if (!updated) return fail(std::move(updated).error());
  return LinkCheckReply{std::move(link), std::move(*outcome)};
}

Result<FollowStart> storymap_follow_start(const DataMap& map, std::string_view node_id, const FollowStartSteps& steps) {
  const auto node = std::ranges::find(map.nodes, node_id, &MapNode::id);
  const auto table = node == map.nodes.end() ? std::nullopt : table_ref_of_node(*node);
  if (!table) return fail(AppError::query("Only a table or view can be followed."));
  // Runs inside read_sample before rows are read, and once more on the key that came back.
  const KeyJudge judge_key = [&](const std::vector<std::string>& key) -> Result<void> {
    if (key.empty()) return fail(AppError::query("This table has no primary or unique key to follow a record by."));
    if (std::ranges::any_of(key, steps.is_hidden)) return fail(keyed_by_hidden_column());
    return {};
  };
  auto sample = steps.read_sample(*table, judge_key);
  if (!sample) return fail(std::move(sample).error());
  // Judged again, so a step that never reached its judge sends nothing either.
  if (auto judged = judge_key(sample->key); !judged) return fail(std::move(judged).error());
  const std::vector<std::string>& key = sample->key;
  if (sample->rows.empty()) return fail(AppError::query("This table has no rows to follow."));
  std::vector<std::size_t> positions;
  for (const std::string& column : key) {
    const auto at = std::ranges::find(sample->columns, column);
    // A key column absent from the sample is refused like a masked one, since its value can't be
    // shown.
    if (at == sample->columns.end() || std::ranges::find(sample->masked, column) != sample->masked.end()) {
      return fail(keyed_by_hidden_column());
    }
    positions.push_back(static_cast<std::size_t>(at - sample->columns.begin()));
  }
  // The empty check above keeps the divisor from being zero. With 2 rows, 5 picks row 1.
  const auto& row = sample->rows[steps.sub_second_nanos() % sample->rows.size()];
  FollowStart start{std::string(node_id), {}};
  for (std::size_t index = 0; index < key.size(); ++index) {
    // A row shorter than its column list gives null for the missing value.
    start.key.emplace_back(key[index], positions[index] < row.size() ? row[positions[index]] : nlohmann::json());
  }
  return start;
}

}  // namespace pelmar
