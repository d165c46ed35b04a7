// The chat connection's data map for the assistant's tools: the saved
// settings read again at each call (a profile changed during the chat
// counts at the next call), the hidden-column gate, and the map as the
// assistant may see it. Nothing is kept here; maps, and the assistant's
// views of them, live in the MapCache.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datamap/build/load_map.hpp"
#include "datamap/map_cache.hpp"
#include "errors/app_error.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

struct LinkReads;
struct MapStore;
struct ToolContext;

inline constexpr std::string_view kNoChatMaps = "Data maps aren't available in this chat.";
inline constexpr std::string_view kChatSettingsUnreadable =
    "This connection's settings couldn't be read, so the map tools didn't run.";

// Present only in a chat on a live SQL connection. The cache and the store
// outlive every turn.
struct ChatMapServices {
  MapCache* cache = nullptr;
  const MapStore* store = nullptr;
  std::string cache_key;  // the calling window's key, so the chat shares the window's map
  MapHistoryRead history;
  std::function<std::optional<ConnectionConfig>()> settings;  // null: use the context's copy
};

struct ChatMapView {
  SharedDataMap view;
  HiddenColumns gate;
};

Result<ConnectionConfig> chat_connection_settings(const ToolContext& context);
Result<HiddenColumns> chat_column_gate(const ToolContext& context);
Result<SharedDataMap> chat_map(const ToolContext& context);
Result<ChatMapView> chat_map_view(const ToolContext& context);
// The map tools' row reads: the assistant's, so each passes the read-only gate.
LinkReads chat_map_reads(const ToolContext& context);

// Sets context.chat_map for the table-map tool; it holds the context weakly.
void install_chat_map(const std::shared_ptr<ToolContext>& context);

}  // namespace pelmar
