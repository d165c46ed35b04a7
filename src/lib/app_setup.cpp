#include "lib/app_setup.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ai/cli/agent_groups.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/mod/room_hub.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/spreadsheet/kept_books.hpp"
#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "atomic_file/atomic_file.hpp"
#include "atomic_file/target_notes.hpp"
#include "audit/audit_chain.hpp"
#include "audit/audit_log.hpp"
#include "code_objects/code_object_commands.hpp"
#include "commands/explain_command.hpp"
#include "commands/running_queries.hpp"
#include "commands/schema_dump.hpp"
#include "conn_io/connection_store.hpp"
#include "conn_io/connection_watch.hpp"
#include "conn_io/pending_imports.hpp"
#include "connect/engine_setups.hpp"
#include "credentials/secret_service_store.hpp"
#include "datamap/map_cache.hpp"
#include "datamap/map_store.hpp"
#include "datasync/compare_commands.hpp"
#include "dispatch/kept_results.hpp"
#include "dispatch/window_notices.hpp"
#include "drivers/mssql/mssql_conf_file.hpp"
#include "drivers/mssql/mssql_connect.hpp"
#include "drivers/mysql/my_connect.hpp"
#include "drivers/postgres/pg_connect.hpp"
#include "drivers/redis/redis_connect.hpp"
#include "drivers/sqlite/sqlite_connect.hpp"
#include "gate/policy/policy_loading.hpp"
#include "history/history_store.hpp"
#include "impexp/import_rejects.hpp"
#include "jobs/job_registry.hpp"
#include "lib/entry.hpp"
#include "lib/room_host.hpp"
#include "library/library_commands.hpp"
#include "library/library_state.hpp"
#include "library/library_watcher.hpp"
#include "mcp/mcp_context.hpp"
#include "migrate/diff_store.hpp"
#include "ops/explain_analyze.hpp"
#include "registry/connection_registry.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_files.hpp"
#include "rooms/room_hub.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/wire/room_bridge.hpp"
#include "sessions/tab_sessions.hpp"
#include "shell_commands/doc_windows.hpp"
#include "shell_commands/grants.hpp"
#include "shell_commands/query_options_state.hpp"
#include "storymap/story_commands.hpp"
#include "tunnel/known_hosts.hpp"
#include "tunnel/tunnel_map.hpp"
#include "typemap/typemap_file.hpp"

namespace pelmar {

namespace {

// Without a keyring the head stays in head.json alone; the audited run goes on.
audit::HeadKeeper keyring_head_keeper(std::shared_ptr<CredentialStore> credentials,
                                      const std::filesystem::path& data_dir) {
  return [credentials = std::move(credentials),
          key = audit::audit_head_secret_key(data_dir / audit::kAuditFolderName)](const audit::KeptHead& head) {
    return credentials->save_secret(key, audit::serialize_kept_head(head)).has_value();
  };
}

// A head that can't be read compares nothing; verification still reads it.
audit::KeptHeadReader keyring_head_reader(std::shared_ptr<CredentialStore> credentials,
                                          const std::filesystem::path& data_dir) {
  return [credentials = std::move(credentials), folder = data_dir / audit::kAuditFolderName] {
    auto kept = audit::read_kept_audit_head(*credentials, folder);
    return kept ? *kept : std::nullopt;
  };
}

// Without a keyring nothing is recorded, so nothing audited runs.
audit::AuditKeySource keyring_audit_key(std::shared_ptr<CredentialStore> credentials,
                                        const std::filesystem::path& data_dir) {
  return [credentials = std::move(credentials), folder = data_dir / audit::kAuditFolderName] {
    return audit::load_or_make_audit_key(*credentials, folder);
  };
}

audit::AuditLogOptions keyring_audit_options(const std::shared_ptr<CredentialStore>& credentials,
                                             const std::filesystem::path& data_dir) {
  return {.clock = {},
          .masking = {&mask_secrets, &mask_sql_secrets},
          .keep_head = keyring_head_keeper(credentials, data_dir),
          .confirm_pause = audit::kHeadConfirmPause,
          .key = keyring_audit_key(credentials, data_dir),
          .read_kept_head = keyring_head_reader(credentials, data_dir)};
}

}  // namespace

Result<std::filesystem::path> desktop_data_dir() {
  auto folder = application_data_folder();
  if (!folder)
    return fail(AppError::internal("the application-data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  return *folder / kApplicationIdentifier;
}

std::shared_ptr<EngineSetups> engine_setups(const std::shared_ptr<QueryOptionsState>& query_options,
                                            const std::shared_ptr<MssqlConfFile>& mssql_conf) {
  auto setups = std::make_shared<EngineSetups>();
  setups->set(Engine::postgres, sql_engine_setup(&connect_postgres));
  std::shared_ptr<const std::atomic<bool>> warnings(query_options, &query_options->mysql_warnings);
  setups->set(Engine::mysql,
              sql_engine_setup([warnings](const ConnectParams& params) { return connect_mysql(params, warnings); }));
  setups->set(Engine::sqlite, sql_engine_setup(&connect_sqlite));
  setups->set(Engine::redis, kv_engine_setup(&connect_redis));
  setups->set(Engine::mssql, sql_engine_setup([mssql_conf](const ConnectParams& params) {
                return connect_mssql(params, mssql_conf);
              }));
  setups->set_address_resolver(Engine::mssql, [](const ServerAddress& given, bool tunnelled) -> Result<ServerAddress> {
    auto settled = resolve_mssql_address(given.host, given.port, tunnelled);
    if (!settled) return fail(std::move(settled).error());
    return ServerAddress{settled->host, settled->port};
  });
  return setups;
}

Result<McpServices> mcp_services(const std::filesystem::path& data_dir) {
  auto mssql_conf = MssqlConfFile::open((data_dir / "mssql").string());
  if (!mssql_conf) return fail(std::move(mssql_conf).error());
  auto credentials = std::make_shared<SecretServiceStore>(std::string(kApplicationIdentifier));
  McpServices services;
  services.engines = engine_setups(std::make_shared<QueryOptionsState>(), *mssql_conf);
  services.credentials = credentials;
  services.known_hosts = std::make_shared<KnownHostsFile>(data_dir / kKnownHostsFileName);
  services.audit_log = audit::open_audit_log(data_dir, keyring_audit_options(credentials, data_dir));
  services.scripting = std::make_shared<SchemaScripting>(schema_scripting());
  return services;
}

namespace {

// The rooms hub, registered for the room commands, the conversation commands
// and the connection commands; old room files go, then the rooms load, off
// the window's way.
void start_rooms(AppHandle& app, const std::filesystem::path& data_dir, std::shared_ptr<ConversationKeyCache> keys,
                 std::shared_ptr<AuditLog> audit_log, const std::shared_ptr<WindowNotices>& notices) {
  auto hub = new_room_hub(
      data_dir, keys, new_app_room_host(app), [] { return generate_room_code(); }, std::move(audit_log));
  app.states().manage(hub);
  app.states().manage<RoomHub>(hub);
  app.states().manage<ConnectionWatch>(hub);
  // Outside agents reach the rooms through the loopback endpoint that the
  // bridge file names; without it the rest of the program works on.
  auto endpoint = start_room_endpoint(data_dir, make_endpoint_handlers(hub));
  if (endpoint) {
    auto started = std::make_shared<StartedRoomEndpoint>(std::move(*endpoint));
    app.states().manage(started);
    // Held by the state until the process ends, as the handler needs.
    leave_bridge_on_termination(data_dir, *started);
    // The keeper outlives the app's states (and the shell their notices tell) until the run leaves.
    keep_bridge_file(data_dir, *started, [weak = std::weak_ptr(notices)](std::string text) {
      if (auto notices = weak.lock()) notices->add(std::string(kBridgeFileNotice), std::move(text));
    });
  } else {
    std::fputs(fmt::format("agent rooms: could not start the room endpoint: {}\n", endpoint.error()).c_str(), stderr);
    notices->add(std::string(kRoomEndpointNotice), room_endpoint_failed_text(endpoint.error()));
  }
  std::thread([hub, folder = rooms_folder(data_dir)] {
    // A store of its own: it opens no file, so its key is never asked for.
    auto unused_keys = std::shared_ptr<ConversationKeyCache>();
    const std::size_t purged = purge_room_files(RoomFileStore(folder, unused_keys), kRoomRetention);
    if (purged > 0) std::fputs(fmt::format("purged {} agent room(s) past retention\n", purged).c_str(), stderr);
    hub->remove_unused_owner_files();
    // A damaged tombstones list is said now, not when a room is next made.
    (void)load_tombstones(hub->files());
    // A settings file that can't be read turns rooms off: said now, not when Settings next opens.
    (void)hub->rooms_enabled();
    hub->load_rooms();
    // Another instance on the data folder saves rooms too.
    hub->watch_room_files();
  }).detach();
}

// What a user loses with a data folder that can't be written is every change.
void check_data_folder(const std::filesystem::path& data_dir, WindowNotices& notices) {
  auto writable = atomic_file::check_folder_writable(data_dir);
  if (!writable) notices.add(std::string(kDataFolderNotice), data_folder_unwritable_text(data_dir, writable.error()));
}

}  // namespace

std::string data_folder_unwritable_text(const std::filesystem::path& data_dir, const std::error_code& error) {
  return fmt::format(
      "Pelmar can't write to its data folder, {} ({}). Nothing you change now is kept: saved connections, settings, "
      "history and agent rooms. Make the folder writable, then restart Pelmar.",
      data_dir.string(), error.message());
}

std::string room_endpoint_failed_text(std::string_view error) {
  return fmt::format(
      "Agents on this computer can't join agent rooms in this run: the room endpoint could not start ({}). Restart "
      "Pelmar to try again.",
      error);
}

Result<std::filesystem::path> setup_app(AppHandle& app) {
  auto data_dir = desktop_data_dir();
  if (!data_dir) return data_dir;
  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  if (error) return fail(app_error_from_io(error));
  // It holds the bridge token and the sealed stores: the owner's alone.
  std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               error);

  // In the order of registration; later subsystems add theirs where they
  // belong. The connection registry and the tab sessions stand on their own
  // until the application state that gathers them exists.
  auto& states = app.states();
  auto notices = std::make_shared<WindowNotices>(app.shell());
  states.manage(notices);
  check_data_folder(*data_dir, *notices);
  states.manage(std::make_shared<ConnectionRegistry>());
  states.manage(std::make_shared<TabSessions>());
  states.manage(std::make_shared<SaveGrants>());
  states.manage(std::make_shared<KeptBooks>());
  states.manage(std::make_shared<DocWindows>());
  states.manage(std::make_shared<OpenGrants>());
  states.manage(std::make_shared<JobRegistry>());
  auto query_options = std::make_shared<QueryOptionsState>();
  states.manage(query_options);
  auto connection_store = std::make_shared<ConnectionStore>(*data_dir);
  states.manage(connection_store);
  states.manage(std::make_shared<PendingConnectionImports>());
  states.manage(std::make_shared<ImportSources>());
  states.manage(std::make_shared<ImportRejects>());
  states.manage(std::make_shared<DiffResults>());
  states.manage(std::make_shared<CompareResults>());
  auto credentials = std::make_shared<SecretServiceStore>(std::string(kApplicationIdentifier));
  states.manage<CredentialStore>(credentials);
  // The assistant: its state, the saved conversations (sealed with the key in
  // the keyring, the same cache later sealing the rooms' files) and the rooms.
  states.manage(std::make_shared<AiState>());
  auto conversation_keys = std::make_shared<ConversationKeyCache>(*credentials);
  states.manage(std::make_shared<ConversationStore>(connection_store->conversations_folder(), conversation_keys));
  // What killed exports and backups left beside their targets, off the window's way too.
  (void)app.runtime().spawn_blocking(
      [folder = atomic_file::target_notes_folder(*data_dir)] { atomic_file::sweep_noted_targets(folder); });
  // Conversations past their retention go at start-up, off the window's way,
  // and so do agent programs that an earlier run of this program left running.
  (void)app.runtime().spawn_blocking([folder = connection_store->conversations_folder()] {
    end_stale_agent_groups(folder.parent_path() / kAgentGroupsFileName);
    purge_conversation_files(folder, kConversationRetention);
  });
  states.manage(std::make_shared<KnownHostsFile>(*data_dir / kKnownHostsFileName));
  states.manage(std::make_shared<TunnelMap>());
  states.manage(std::make_shared<RunningQueries>());
  states.manage(std::make_shared<SchemaScripting>(schema_scripting()));
  states.manage(std::make_shared<TypemapStore>(*data_dir));
  // The SQL Server client's settings file, one per process for its life.
  auto mssql_conf = MssqlConfFile::open((*data_dir / "mssql").string());
  if (!mssql_conf) return fail(std::move(mssql_conf).error());
  states.manage(*mssql_conf);
  states.manage(engine_setups(query_options, *mssql_conf));
  // One log, seen by the audited commands and by the audit commands.
  auto audit_log = audit::open_audit_log(*data_dir, keyring_audit_options(credentials, *data_dir));
  states.manage<AuditLog>(audit_log);
  states.manage(audit_log);
  start_rooms(app, *data_dir, conversation_keys, audit_log, notices);
  states.manage(std::make_shared<MapCache>());
  states.manage(std::make_shared<KeptPolicyCaches>());
  states.manage(std::make_shared<MapStore>(new_map_store(*data_dir / "maps")));
  states.manage(std::make_shared<StoryStore>(new_story_store(*data_dir / kStoryFolder)));
  states.manage(std::make_shared<StoryWindowTargets>());
  states.manage(std::make_shared<HistoryStore>(*data_dir / kLegacyHistoryFileName));
  states.manage(std::make_shared<Library>(*data_dir / kLibrarySettingsFileName, default_library_root()));
  states.manage(std::make_shared<LibraryWatcher>());
  states.manage(measured_explain_state(app));
  activate_library_root(app);
  return data_dir;
}

void close_app(AppHandle& app) {
  if (auto* audit_log = app.states().find<audit::ChainedAuditLog>()) audit_log->close();
}

}  // namespace pelmar
