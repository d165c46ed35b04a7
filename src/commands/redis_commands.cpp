/*
 * Binds the command names the page calls to functions that work on the calling window's Redis
 * driver. Browser commands go from redis_connection straight to the driver. The key changes pass
 * through key_change, which checks the saved profile, fetches the connection for writing, opens an
 * audit record and only then runs the lambda it was given; the console follows the same order once
 * it knows from the typed line whether it writes. Key names arrive escaped and key_bytes turns
 * them into bytes, while scan_keys and get_redis_value hand the escaped form back. Nothing is kept
 * here between calls: live connections sit in the registry, profiles in the store.
 */
#include "commands/redis_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "audit/audit_text.hpp"
#include "commands/command_guards.hpp"
#include "commands/production_confirm.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "records/redis_values.hpp"
#include "records/server_info.hpp"
#include "redis_guard/console_guard.hpp"
#include "redis_guard/key_names.hpp"
#include "redis_guard/key_tree.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The answer for an id whose live connection has no Redis driver, such as an SQL one.
constexpr std::string_view kNotRedisConnection = "not a Redis connection";
// The key browser's page of a scan, and a stream page when none is asked.
constexpr std::uint32_t kScanCount = 200;
// Used just when the page leaves the count out: a count of 50 reaches the driver as 50, and 0 as
// 0.
constexpr std::uint64_t kStreamPage = 200;

// The window's live Redis connection, kept open by its handle while used.
struct RedisHandle {
  // `driver` points into the connection that this handle holds, so the pointer must not be kept
  // after the handle is gone.
  ConnectionRegistry::Handle handle;
  KvDriver* driver = nullptr;
};

// Looks the connection up under a key made from the window and the id, so the same id in two
// windows can mean two connections. `for_write` picks the registry's lookup for changes; callers
// that alter data must pass true. A failed lookup is passed on unchanged, for example "not
// connected".
Result<RedisHandle> redis_connection(const ConnectionRegistry& registry, const CallingWindow& window,
                                     std::string_view id, bool for_write = false) {
  const std::string key = scoped_key(window, id);
  auto handle = for_write ? get_connection_for_write(registry, key) : get_connection(registry, key);
  if (!handle) return fail(std::move(handle).error());
  // Read while the handle is still in `handle`; below, the handle moves into the result and the
  // pointer goes with it.
  KvDriver* driver = (*handle)->redis();
  // Null here means that the connection is live but of another engine, so this is a query error
  // and not a connection failure.
  if (driver == nullptr) return fail(AppError::query(std::string(kNotRedisConnection)));
  return RedisHandle{std::move(*handle), driver};
}

// A key name as the page sends it (escaped, see key_names.hpp) as bytes.
Result<std::string> key_bytes(std::string_view shown) {
  // For example, the four characters \xff become one byte and a doubled backslash becomes a single
  // one. A backslash in any other form is refused, so a mistyped name can't reach some other key.
  auto bytes = unescape_redis_key(shown);
  if (!bytes) return fail(AppError::query(std::move(bytes).error()));
  return std::move(*bytes);
}

// The read-only guard, the production confirmation and the saved profile of
// a change that the user confirms.
Result<ConnectionConfig> guard_redis_write(ConnectionStore& store, std::string_view id, bool confirm_production) {
  // Read from the store at each call, so a change of the profile's settings counts from the next
  // command on, even for a connection that is already open.
  auto saved = read_saved_profile(store, id);
  if (!saved) return fail(std::move(saved).error());
  // Read-only is checked before production: on a connection that is both, a confirmation would not
  // help, so the user is not asked for one.
  if (auto writable = ensure_writable(*saved, std::nullopt); !writable) return fail(std::move(writable).error());
  auto profile = known_profile(*saved);
  if (!profile) return fail(std::move(profile).error());
  // Fails unless the profile is not a production one or the caller passed a confirmation. The page
  // tells this refusal from others by its "confirm-production" detail and can send the command
  // again with the flag set.
  if (auto confirmed = require_production_confirm(**profile, confirm_production); !confirmed) {
    return fail(std::move(confirmed).error());
  }
  // Returned by value, so the caller has a profile of its own when `saved` goes out of scope.
  return **profile;
}

// Audits the change, runs it, completes the record.
template <class Action>
auto audited(AppHandle& app, const ConnectionConfig& profile, std::string action, AuditClass audit_class,
             const std::vector<std::string>& words, Action run) -> decltype(run()) {
  // The record is opened before the action runs. If that fails, `run` is not called, so a change
  // can't happen without a trace in the log.
  auto pending = audit_action(profile, app.states(), std::move(action), audit_class, std::nullopt,
                              audit_redis_command(words), AuditActor::gui());
  if (!pending) return fail(std::move(pending).error());
  auto outcome = run();
  // Gets the outcome whether it succeeded or failed, so a driver error ends up in the record too.
  // The outcome is returned afterwards and must stay unmoved here.
  finish_audit_record(std::move(*pending), outcome);
  return outcome;
}

// ------------------------------------------------------ browser reads --

Result<ScanPage> scan_keys(std::string id, std::string pattern, std::uint64_t cursor, CallingWindow window,
                           ConnectionRegistry& registry) {
  // The pattern goes to the driver as typed; unlike a key name it is not unescaped. A scan starts
  // with cursor 0 and goes on with the cursor of the last page until that is 0 again.
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  auto page = redis->driver->scan_keys(pattern, cursor, kScanCount);
  if (!page) return page;
  // Names are bytes in Redis and need not be UTF-8, which JSON text must be. The escaped form can
  // be sent back as it is to the commands that take a key.
  for (std::string& key : page->keys) key = escape_redis_key(key);
  return page;
}

// Decodes the name first, so a malformed one is refused without looking at the connection.
Result<RedisKeyValue> get_redis_value(std::string id, std::string key, CallingWindow window,
                                      ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  auto value = redis->driver->get_value(*bytes);
  // Puts the name back in the form the page sent, replacing what the driver filled in, so the
  // reply holds text and matches the entry in the key list.
  if (value) value->key = std::move(key);
  return value;
}

// Works like get_redis_value but asks for the key's metadata alone, so the value isn't fetched
// through get_value.
Result<RedisKeyMeta> redis_key_info(std::string id, std::string key, CallingWindow window,
                                    ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  return redis->driver->key_info(*bytes);
}

// `start` is handed on as it came, missing or not; the driver decides where a page without one
// begins.
Result<RedisStreamPage> redis_stream_range(std::string id, std::string key, std::optional<std::string> start,
                                           std::optional<std::uint64_t> count, CallingWindow window,
                                           ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  return redis->driver->stream_range(*bytes, start, count.value_or(kStreamPage));
}

// Asks the driver of this window's connection, so the answer belongs to that connection and not to
// the saved profile.
Result<std::int64_t> redis_current_db(std::string id, CallingWindow window, ConnectionRegistry& registry) {
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  return redis->driver->current_db();
}

// Changes which database the connection works on, not any data, so it takes no confirmation and
// writes no audit record. The number isn't checked here; the driver's answer is the reply.
Result<void> redis_select_db(std::string id, std::int64_t db, CallingWindow window, ConnectionRegistry& registry) {
  auto redis = redis_connection(registry, window, id);
  if (!redis) return fail(std::move(redis).error());
  return redis->driver->select_db(db);
}

// ------------------------------------------------------- key changes --

// Every change of a key takes the production confirmation in here, so no
// caller around the window's questions skips it. Keys arrive escaped.
template <class Action>
Result<void> key_change(std::string_view id, bool confirm_production, const CallingWindow& window, AppHandle& app,
                        ConnectionStore& store, ConnectionRegistry& registry, std::string action,
                        AuditClass audit_class, const std::vector<std::string>& words, Action run) {
  // Comes first, so a refused change neither needs a live connection nor leaves an audit record.
  auto profile = guard_redis_write(store, id, confirm_production);
  if (!profile) return fail(std::move(profile).error());
  auto redis = redis_connection(registry, window, id, /*for_write=*/true);
  if (!redis) return fail(std::move(redis).error());
  // The lambda runs inside this call, while `redis` still holds the connection open. That is also
  // why callers may capture their own locals by reference.
  return audited(app, *profile, std::move(action), audit_class, words, [&] { return run(*redis->driver); });
}

// The audit words hold a placeholder in place of the number of seconds. The number itself isn't
// checked here and goes to the driver as given.
Result<void> set_redis_ttl(std::string id, std::string key, std::int64_t ttl_secs,
                           std::optional<bool> confirm_production, CallingWindow window, AppHandle& app,
                           ConnectionStore& store, ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  // A missing confirmation counts as a refusal, so a page that doesn't know the flag gets the
  // production question and not the change.
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "set_redis_ttl",
                    AuditClass::write, {"EXPIRE", key, "\u2039ttl\u203a"},
                    [&](KvDriver& driver) { return driver.set_ttl(*bytes, ttl_secs); });
}

// Recorded with the class for deletes and with the escaped name, because the log is text; the
// driver gets the bytes.
Result<void> delete_redis_key(std::string id, std::string key, std::optional<bool> confirm_production,
                              CallingWindow window, AppHandle& app, ConnectionStore& store,
                              ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "delete_redis_key",
                    AuditClass::delete_, {"DEL", key}, [&](KvDriver& driver) { return driver.delete_key(*bytes); });
}

// The value goes to the driver only. The audit words carry a placeholder, which the log shows as
// "SET k ?".
Result<void> set_redis_value(std::string id, std::string key, RedisValueDto value,
                             std::optional<bool> confirm_production, CallingWindow window, AppHandle& app,
                             ConnectionStore& store, ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "set_redis_value",
                    AuditClass::write, {"SET", key, "\u2039value\u203a"},
                    [&](KvDriver& driver) { return driver.set_value(*bytes, value); });
}

// Both names are decoded before any guard runs, so a malformed target is refused before the source
// is touched. The driver reports what goes wrong between the two keys.
Result<void> redis_copy_key(std::string id, std::string from, std::string to, std::optional<bool> confirm_production,
                            CallingWindow window, AppHandle& app, ConnectionStore& store,
                            ConnectionRegistry& registry) {
  auto from_bytes = key_bytes(from);
  if (!from_bytes) return fail(std::move(from_bytes).error());
  auto to_bytes = key_bytes(to);
  if (!to_bytes) return fail(std::move(to_bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "redis_copy_key",
                    AuditClass::write, {"COPY", from},
                    [&](KvDriver& driver) { return driver.copy_key(*from_bytes, *to_bytes); });
}

// Takes the same path as a copy but is classed as a delete, since nothing is left under the old
// name afterwards.
Result<void> redis_rename_key(std::string id, std::string from, std::string to, std::optional<bool> confirm_production,
                              CallingWindow window, AppHandle& app, ConnectionStore& store,
                              ConnectionRegistry& registry) {
  auto from_bytes = key_bytes(from);
  if (!from_bytes) return fail(std::move(from_bytes).error());
  auto to_bytes = key_bytes(to);
  if (!to_bytes) return fail(std::move(to_bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "redis_rename_key",
                    AuditClass::delete_, {"RENAME", from},
                    [&](KvDriver& driver) { return driver.rename_key(*from_bytes, *to_bytes); });
}

// A missing lifetime reaches the driver as no value, which is different from 0. CREATE is a word
// for the log and not a Redis command; the value's type and content stay out of the record.
Result<void> redis_create_key(std::string id, std::string key, RedisValueDto value,
                              std::optional<std::int64_t> ttl_secs, std::optional<bool> confirm_production,
                              CallingWindow window, AppHandle& app, ConnectionStore& store,
                              ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "redis_create_key",
                    AuditClass::write, {"CREATE", key},
                    [&](KvDriver& driver) { return driver.create_key(*bytes, value, ttl_secs); });
}

// Changes a part of a value, for example adds one member to a set. The record says which key was
// edited, with EDIT as the log's own word, but not what the edit was.
Result<void> redis_edit(std::string id, std::string key, RedisEdit edit, std::optional<bool> confirm_production,
                        CallingWindow window, AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry) {
  auto bytes = key_bytes(key);
  if (!bytes) return fail(std::move(bytes).error());
  return key_change(id, confirm_production.value_or(false), window, app, store, registry, "redis_edit",
                    AuditClass::write, {"EDIT", key},
                    [&](KvDriver& driver) { return driver.edit_value(*bytes, edit); });
}

// ------------------------------------------------------------ console --

Result<RedisCommandReply> redis_command(std::string id, std::string line, std::optional<bool> confirm_production,
                                        CallingWindow window, AppHandle& app, ConnectionStore& store,
                                        ConnectionRegistry& registry) {
  // Loaded before the line is looked at, because the check below needs the read-only flag. An
  // unknown id therefore fails here, whatever was typed.
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  // Splits the line into words and refuses an unclosed quote. From here on only the words are
  // used, so the check, the audit record and the driver see the same command.
  auto arguments = tokenize_redis_line(line);
  if (!arguments) return fail(AppError::query(std::move(arguments).error()));
  // Yields whether the command writes, or a refusal: for an empty line, for commands the console
  // doesn't offer, and for a write on a read-only connection. That last case has the console's own
  // message, so the one in guard_redis_write isn't reached for it.
  auto writes = check_redis_console_command(*arguments, !profile->read_only);
  if (!writes) return fail(AppError::query(std::move(writes).error()));
  // Reads skip the guard: "get k" on a production connection runs without a question, "set k v"
  // needs the confirmation.
  if (*writes) {
    auto guarded = guard_redis_write(store, id, confirm_production.value_or(false));
    if (!guarded) return fail(std::move(guarded).error());
  }
  // Looked up after the refusals above, so a mistyped line is reported as such even when the
  // window isn't connected.
  auto redis = redis_connection(registry, window, id, *writes);
  if (!redis) return fail(std::move(redis).error());
  // Three cases: "get k" is a read, "set k v" a write, and "set k v ex 10" is counted as
  // destructive and recorded as a delete. The read test comes first, so the destructive check is
  // only asked about writes.
  const AuditClass audit_class = !*writes                                   ? AuditClass::read
                                 : is_destructive_redis_command(*arguments) ? AuditClass::delete_
                                                                            : AuditClass::write;
  // Reads are audited as well. The driver's flag follows the profile and not this command, so "get
  // k" on a writable connection is also sent with writes allowed.
  auto reply = audited(app, *profile, "redis_command", audit_class, *arguments,
                       [&] { return redis->driver->run_command(*arguments, !profile->read_only); });
  if (!reply) return fail(std::move(reply).error());
  // The class tells the page whether the command may have changed data, so it needn't parse the
  // line itself. Destructive commands are "write" here too; the finer split is for the audit
  // record.
  return RedisCommandReply{*writes ? "write" : "read", std::move(*reply)};
}

// --------------------------------------------------------------- tree --

Result<std::vector<KeyTreeNode>> build_key_tree(std::vector<std::string> keys) { return group_keys_into_tree(keys); }

}  // namespace

// The arguments of each entry are matched to the function's parameters by position, so the two
// lists must be changed together. The strings are the names the page sends, such as "ttlSecs" for
// ttl_secs. An `arg` is required and an `opt` may be missing or null, while the window, the app
// and the states are supplied by the dispatcher and not by the page.
std::vector<CommandSpec> redis_commands() {
  using namespace command;
  // build_key_tree is the one `sync` entry: it works on the names it is given and uses no
  // connection. The commands that go to a driver are registered as `task`.
  return {
      task("scan_keys", &scan_keys, arg<std::string>("id"), arg<std::string>("pattern"), arg<std::uint64_t>("cursor"),
           window(), state<ConnectionRegistry>("registry")),
      task("get_redis_value", &get_redis_value, arg<std::string>("id"), arg<std::string>("key"), window(),
           state<ConnectionRegistry>("registry")),
      task("redis_key_info", &redis_key_info, arg<std::string>("id"), arg<std::string>("key"), window(),
           state<ConnectionRegistry>("registry")),
      task("redis_stream_range", &redis_stream_range, arg<std::string>("id"), arg<std::string>("key"),
           opt<std::string>("start"), opt<std::uint64_t>("count"), window(), state<ConnectionRegistry>("registry")),
      task("redis_current_db", &redis_current_db, arg<std::string>("id"), window(),
           state<ConnectionRegistry>("registry")),
      task("redis_select_db", &redis_select_db, arg<std::string>("id"), arg<std::int64_t>("db"), window(),
           state<ConnectionRegistry>("registry")),
      task("set_redis_ttl", &set_redis_ttl, arg<std::string>("id"), arg<std::string>("key"),
           arg<std::int64_t>("ttlSecs"), opt<bool>("confirmProduction"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("delete_redis_key", &delete_redis_key, arg<std::string>("id"), arg<std::string>("key"),
           opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("set_redis_value", &set_redis_value, arg<std::string>("id"), arg<std::string>("key"),
           arg<RedisValueDto>("value"), opt<bool>("confirmProduction"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("redis_command", &redis_command, arg<std::string>("id"), arg<std::string>("line"),
           opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("redis_copy_key", &redis_copy_key, arg<std::string>("id"), arg<std::string>("from"), arg<std::string>("to"),
           opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("redis_rename_key", &redis_rename_key, arg<std::string>("id"), arg<std::string>("from"),
           arg<std::string>("to"), opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      task("redis_create_key", &redis_create_key, arg<std::string>("id"), arg<std::string>("key"),
           arg<RedisValueDto>("value"), opt<std::int64_t>("ttlSecs"), opt<bool>("confirmProduction"), window(), app(),
           state<ConnectionStore>("store"), state<ConnectionRegistry>("registry")),
      task("redis_edit", &redis_edit, arg<std::string>("id"), arg<std::string>("key"), arg<RedisEdit>("edit"),
           opt<bool>("confirmProduction"), window(), app(), state<ConnectionStore>("store"),
           state<ConnectionRegistry>("registry")),
      sync("build_key_tree", &build_key_tree, arg<std::vector<std::string>>("keys")),
  };
}

}  // namespace pelmar
