// One call of the assistant's `create_table_map`: the names it gives
// checked against the chat's data map, links given their evidence, tables
// probed for rows, and the map stored as a new map or a new version of one
// that the same chat made. Nothing is stored unless every check passed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/data_map.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {

// What a chat offers a drawing.
struct TableMapChat {
  std::string connection_id;
  Engine engine = Engine::postgres;
  std::optional<std::string> chat_id;
  std::shared_ptr<const StoryStore> store;  // null: no table maps in this chat
  std::function<Result<std::shared_ptr<const DataMap>>()> chat_map;
  // Whether the one-row probe found a row; none when the policy or the read
  // failed. Null when the chat has no connection to probe on.
  std::function<std::optional<bool>(std::string_view sql)> probe_has_rows;
};

struct TableMapDrawn {
  std::string text;     // for the assistant
  nlohmann::json card;  // the chat panel's "tablemap" card
};

Result<TableMapDrawn> run_create_table_map(const TableMapChat& chat, const nlohmann::json& arguments);

}  // namespace pelmar
