// The map tools' tests share one set-up: a SQLite file behind a chat
// connection "c1" with the map services of a chat, and the same connection
// hiding "*password*" columns.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "ai/tools/chat_map.hpp"
#include "ai/tools/tool_call.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/sqlite/sqlite_test_support.hpp"
#include "gate/policy/policy_loading.hpp"

namespace pelmar::chat_map_testing {

class ChatMapFixture : public ::testing::Test {
 protected:
  // Writes `sql` into the chat connection's file and opens it.
  void open_chat_connection(std::string_view sql) {
    sqlite_testing::write_fixture(folder_ / "shop.db", sql);
    context_.connection.id = "c1";
    context_.connection.engine = Engine::sqlite;
    context_.connection.assistant.redact = {};
    context_.sql = std::shared_ptr<SqlDriver>(sqlite_testing::connect_driver((folder_ / "shop.db").string()));
    context_.runtime = &runtime_;
    context_.policy_cache = std::make_shared<PolicyCache>();
    auto services = std::make_shared<ChatMapServices>();
    services->cache = &cache_;
    services->store = &store_;
    services->cache_key = "main:c1";
    services->history = [] { return std::vector<HistoryEntry>{}; };
    context_.map_services = services;
  }

  ToolContext hiding() const {
    ToolContext hidden = context_;
    hidden.connection.assistant.redact = {"*password*"};
    hidden.policy_cache = std::make_shared<PolicyCache>();
    return hidden;
  }

  sqlite_testing::TestFolder folder_;
  TaskRuntime runtime_{2, 2};
  MapCache cache_;
  MapStore store_ = new_map_store(folder_ / "maps");
  ToolContext context_;
};

}  // namespace pelmar::chat_map_testing
