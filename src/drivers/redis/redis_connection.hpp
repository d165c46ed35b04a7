// RedisConnection: the live Redis connection, the one KvDriver. Every
// operation sends on one shared link; WATCH, MULTI and EXEC of the value
// editor and of create_key go over a link of their own
// (open_selected_connection), so they never mix with other callers.
//
// Thread safety: all operations may run at once from any thread; the link
// orders commands and replies, and the selected database is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/redis/redis_client.hpp"

namespace pelmar {

class RedisConnection final : public KvDriver {
 public:
  RedisConnection(std::unique_ptr<RedisLink> link, std::shared_ptr<const RedisClient> client, std::int64_t database);
  ~RedisConnection() override;

  Result<void> ping() override;
  Result<ScanPage> scan_keys(std::string_view pattern, std::uint64_t cursor, std::uint32_t count) override;
  Result<RedisKeyValue> get_value(std::string_view key) override;
  Result<void> set_value(std::string_view key, const RedisValueDto& value) override;
  Result<void> delete_key(std::string_view key) override;
  Result<void> set_ttl(std::string_view key, std::int64_t seconds) override;
  Result<void> select_db(std::int64_t database) override;
  std::int64_t current_db() const override;
  Result<ServerVersion> server_version() override;
  Result<void> edit_value(std::string_view key, const RedisEdit& edit) override;
  Result<void> create_key(std::string_view key, const RedisValueDto& value,
                          std::optional<std::int64_t> ttl_seconds) override;
  Result<void> rename_key(std::string_view from, std::string_view to) override;
  Result<void> copy_key(std::string_view from, std::string_view to) override;
  Result<RedisKeyMeta> key_info(std::string_view key) override;
  Result<RedisStreamPage> stream_range(std::string_view key, const std::optional<std::string>& start,
                                       std::uint64_t count) override;
  Result<nlohmann::json> run_command(const std::vector<std::string>& arguments, bool allow_writes) override;

  // A further link to the same server with the selected database selected,
  // for one operation; the caller drops it afterwards.
  Result<std::unique_ptr<RedisLink>> open_selected_connection() const;

 private:
  std::unique_ptr<RedisLink> link_;  // shared by every call
  std::shared_ptr<const RedisClient> client_;
  std::atomic<std::int64_t> database_;
};

}  // namespace pelmar
