// The two story-map commands that go to the database, as their steps over
// the story store and a connection's data map. The database work (the link
// check against the data, the key lookup, the masked sample) is handed in,
// so that the commands can take it from the data-map services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "records/data_map.hpp"
#include "records/datamap_requests.hpp"
#include "records/table_identity.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {

struct LinkCheckSteps {
  // The connection's map, from its cache or built when it is stale.
  std::function<Result<std::shared_ptr<const DataMap>>()> load_map;
  // The link between the two nodes checked against the data.
  std::function<Result<VerifyOutcome>(const DataMap& map, std::string_view from, std::string_view to)> verify;
  std::function<Result<void>(const VerifyOutcome& outcome)> store_outcome;
  // Makes every cached map of the connection stale.
  std::function<void()> invalidate;
};

// Checks, records, rebuilds the map and rewrites only that link.
Result<LinkCheckReply> check_story_link(const StoryStore& stories, std::string_view connection_id,
                                        std::string_view map_id, std::string_view link_id, const LinkCheckSteps& steps);

// A sample of a table's rows, hidden columns masked, with the table's key
// columns as read with it.
struct SampledRows {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;  // in the order of columns
  std::vector<std::string> masked;
  std::vector<std::string> key;
};

// The judgement of a table's key columns, before any of its rows is read.
using KeyJudge = std::function<Result<void>(const std::vector<std::string>& key)>;

struct FollowStartSteps {
  std::function<bool(std::string_view column)> is_hidden;
  // The table's key and its sample in one read: the key is read first and
  // handed to the judge, whose refusal reads no row and is the answer.
  std::function<Result<SampledRows>(const TableInfo& table, const KeyJudge& judge_key)> read_sample;
  std::function<std::uint64_t()> sub_second_nanos;  // picks the row
};

// A sampled row of the node's table to follow; no value of a hidden or
// masked key column is ever sent.
Result<FollowStart> storymap_follow_start(const DataMap& map, std::string_view node, const FollowStartSteps& steps);

}  // namespace pelmar
