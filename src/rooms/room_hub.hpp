// The one shared rooms state of the desktop application: every room of the
// run, the notifiers agents and workers wait on, the running workers, and
// the application services the rooms need (RoomHost). Every change of a
// room is made on a copy under the room's own saving lock (so a big room's
// file never holds up another room), saved, and only then kept and
// announced ("room:changed" to the owner's windows, and a wake-up of the
// agents waiting in that room): a change whose save fails is answered with
// that failure and leaves the room as it was.
//
// Another instance on the data folder may hold the same rooms: each change
// also holds the room file's lock across processes and starts from the file
// when another program saved it since; the watcher (watch_room_files) reads
// such saves into this run and announces them. A room's worker runs only in
// the instance that owns the room (its lock in the data folder's
// "room-owners", taken by the first instance that wants it and kept until it
// ends); the others leave the questions in the file for the owner.
//
// Thread safety: every member may be called from any thread. The tables
// each sit behind a mutex held only for short work, never across a wait; the
// rooms lock may be held while the file store takes its tombstone lock,
// never the other way round, and no other hub lock nests with it. A room's
// saving lock is taken before any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mod/room_hub.hpp"
#include "atomic_file/file_stamp.hpp"
#include "atomic_file/state_file_lock.hpp"
#include "conn_io/connection_watch.hpp"
#include "helpers/unique_fd.hpp"
#include "records/connection_config.hpp"
#include "records/room_records.hpp"
#include "rooms/room_files.hpp"
#include "rooms/room_rules.hpp"

namespace pelmar {

class AuditLog;
class AgentRoomHub;

// What the hub needs of the application.
class RoomHost {
 public:
  virtual ~RoomHost() = default;
  // One assistant turn in the owner's conversation: the answer, or an error text.
  virtual RoomResult<std::string> run_assistant_turn(AgentRoomHub& hub, const Room& room, const RoomMessage& question,
                                                     const std::string& prompt) = 0;
  virtual bool window_is_open(std::string_view label) = 0;
  // False when the conversation still ran a turn at the limit.
  virtual bool wait_until_idle(std::string_view conversation_id, std::chrono::seconds limit) = 0;
  // Whether the room's owner window has the room's connection open.
  virtual bool connection_is_live(const Room& room) = 0;
  // To the window `label` and to "assistant-" + `label`; failures ignored.
  virtual void emit_to_owner(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Shown at the top of every main and assistant window until dismissed; one per id.
  virtual void tell_windows(std::string_view id, std::string text) = 0;
};

// The id of the window notice of a rooms settings file that turned rooms off.
inline constexpr std::string_view kRoomSettingsNotice = "room-settings";

// Wakes every current waiter on each change of its room. A waiter reads the
// generation before it looks, so a change between the look and the sleep
// still wakes it.
class ChangeNotifier {
 public:
  std::uint64_t generation();
  // False when the deadline passed, or the stop was asked for, with no change after `seen`.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop = {});
  void notify_all();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t generation_ = 0;
};

// Wakes one waiter and keeps one wake-up pending when nobody waits.
class WorkerWaker {
 public:
  void wake_one();
  // Returns once woken (at once with a pending wake-up) or once `stopping` is set.
  void wait(const std::atomic<bool>& stopping);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

// Why rooms may not run on the saved connection (the switch, the
// connection's own setting, AI access, production), or none.
std::optional<std::string> room_profile_refusal(bool enabled, const ConnectionConfig& profile);

// A room change's answer: none when no room has the code, else the change's
// own value or the failure of its save.
template <class T>
using RoomUpdate = std::optional<Expected<T, AppError>>;

struct LiveRoom {
  std::string code;
  ConnectionConfig profile;
};

struct StopWork {};
struct IdleWork {};
struct AskQuestion {
  RoomMessage question;
  Room room;
};
using NextQuestion = std::variant<StopWork, IdleWork, AskQuestion>;

// Runs a worker; the desktop gives each its own thread. Called with the
// running-workers lock held: it must only start the work.
using WorkerSpawner = std::function<void(std::function<void()> work)>;

class AgentRoomHub final : public RoomHub, public ConnectionWatch, public std::enable_shared_from_this<AgentRoomHub> {
 public:
  AgentRoomHub(std::filesystem::path data_dir, std::shared_ptr<ConversationKeyCache> keys,
               std::shared_ptr<RoomHost> host, std::function<std::string()> make_code, std::shared_ptr<AuditLog> audit);
  ~AgentRoomHub() override;
  AgentRoomHub(const AgentRoomHub&) = delete;
  AgentRoomHub& operator=(const AgentRoomHub&) = delete;

  RoomFileStore& files() { return files_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  RoomHost& host() { return *host_; }
  AuditLog* audit() { return audit_.get(); }

  // Lookups; copies.
  std::optional<Room> room_by_code(std::string_view code);
  std::optional<Room> open_room_of_conversation(std::string_view conversation_id);
  // The open room first, then the latest created; any state.
  std::optional<Room> shown_room_of_conversation(std::string_view conversation_id);
  Result<Room> room_for_owner(std::string_view code, std::string_view owner_label);
  RoomResult<std::string> authenticate_in_room(std::string_view code, std::string_view credential);

  // Per-room updates on an exact canonical code.
  RoomUpdate<RoomResult<std::uint64_t>> post_user_message(std::string_view code, std::string_view from,
                                                          std::string_view text);
  // True when the options changed and were saved.
  bool set_room_options(std::string_view code, const AiOptions& options);
  bool set_owner_label(std::string_view code, std::string_view label);
  // "No open room with that code." without a room, else a failed save.
  Result<void> close_room(std::string_view code, std::string_view text);
  Result<void> continue_room(std::string_view code);
  // True when the re-check inside closed the room.
  RoomUpdate<bool> post_assistant_answer(std::string_view code, const AnswerOutcome& outcome);
  // The update pattern: the change on a copy under the room's saving lock,
  // then the save, then the copy kept and announced. A change that leaves
  // the room as it was writes and announces nothing.
  template <class Fn>
  auto update_room(std::string_view code, Fn&& change) -> RoomUpdate<decltype(change(std::declval<Room&>()))>;

  // Re-checks; the first may close the room it is given (rooms lock held).
  RoomResult<ConnectionConfig> check_room_still_allowed(Room& room);
  RoomResult<LiveRoom> live_room(std::string_view typed_code);
  std::size_t recheck_rooms();
  Result<bool> save_rooms_settings_and_recheck(bool enabled);
  // The rooms switch, read afresh; a settings file that turned rooms off is
  // told to the windows.
  bool rooms_enabled();
  void after_room_closed(const Room& room);

  // Creation: a fresh code (never issued before), tombstoned, saved, then held.
  Result<Room> create_room(std::string conversation_id, std::string connection_id, std::string owner_label,
                           AiOptions options);

  void emit_room_changed(const Room& room);
  std::shared_ptr<ChangeNotifier> change_notifier(std::string_view code);
  std::shared_ptr<WorkerWaker> worker_waker(std::string_view code);
  void wake_room_worker(std::string_view code);
  // Wakes the worker only when one waits for this room.
  void wake_existing_worker(std::string_view code);
  NextQuestion next_room_question(std::string_view code);
  // The rooms of the files; a file that can't be read is told to the windows.
  void load_rooms();
  // Held while a chat's open room is looked for and made, across the
  // instances on the data folder: a chat has one open room.
  Result<atomic_file::StateFileLock> lock_room_creation();
  // The room files this run doesn't hold yet (another instance made them) read in.
  void read_in_room_files();
  // Every `period` until the workers stop: rooms another program saved are
  // read in and announced, and a room whose owner ended is taken over.
  void watch_room_files(std::chrono::milliseconds period = std::chrono::seconds(1));
  // Whether this run owns the room (taking it when nobody does).
  bool owns_room(std::string_view code);
  // Deletes the owner files ("room-owners/<code>.lock") of rooms whose file
  // is gone and that no instance owns.
  void remove_unused_owner_files();
  // How workers are run (a thread each unless told otherwise).
  void set_worker_spawner(WorkerSpawner spawner);
  // Ends every worker at its next wait and joins them.
  void stop_workers();
  const std::atomic<bool>& stopping() const { return stopping_; }
  void worker_ended(std::string_view code);

  // Waiting calls of one member in one room: at most 8 at once.
  bool take_wait_slot(const std::string& code, const std::string& member_id);
  void give_back_wait_slot(const std::string& code, const std::string& member_id);

  // RoomHub, for the conversation commands.
  std::vector<std::string> room_codes_of_conversation(std::string_view conversation_id) override;
  Result<void> close_room_by_user(std::string_view code, std::string_view reason) override;
  Result<void> delete_room_file(std::string_view code) override;
  void remove_room(std::string_view code) override;
  // ConnectionWatch: a saved or deleted profile re-checks every room.
  void connections_changed() override { (void)recheck_rooms(); }

 private:
  // Changes of one room, one at a time from copy to save; other rooms
  // neither wait for the rooms lock nor for each other's files.
  struct RoomSaver {
    std::mutex mutex;
    bool removed = false;                // its file is gone: nothing writes it again
    std::optional<FileStamp> file_seen;  // the file as this run last read or wrote it
  };
  struct HeldRoom {
    std::shared_ptr<RoomSaver> saver;
    std::unique_lock<std::mutex> saving;
    atomic_file::StateFileLock file;
    Room room;                    // as it stands
    bool read_from_disk = false;  // another program's save, not yet announced
  };
  std::shared_ptr<RoomSaver> room_saver(std::string_view code);
  // None when no room has the code, here or on disk.
  Result<std::optional<HeldRoom>> hold_room(std::string_view code);
  // The room with what another program saved since this run last looked.
  Result<std::optional<Room>> room_as_saved(RoomSaver& saver, std::string_view code, bool& read_from_disk);
  void refresh_room(std::string_view code);
  // Saves a room that changed, then keeps and announces it.
  Result<void> commit_room(const HeldRoom& held, const Room& changed);
  // After a saved closing: the code tombstoned, the worker woken.
  void closing_saved(const Room& room);
  // Of a chat with more than one open room (made before creation was one
  // step across instances), all but the newest are closed.
  void close_surplus_open_rooms();

  const std::filesystem::path data_dir_;
  RoomFileStore files_;
  const std::shared_ptr<RoomHost> host_;
  const std::function<std::string()> make_code_;
  const std::shared_ptr<AuditLog> audit_;

  std::mutex rooms_mutex_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::mutex savers_mutex_;  // never held with another hub lock
  std::map<std::string, std::shared_ptr<RoomSaver>, std::less<>> savers_;
  std::mutex notifiers_mutex_;
  std::map<std::string, std::shared_ptr<ChangeNotifier>, std::less<>> change_notifiers_;
  std::mutex wakers_mutex_;
  std::map<std::string, std::shared_ptr<WorkerWaker>, std::less<>> worker_wakers_;
  std::mutex workers_mutex_;
  std::set<std::string, std::less<>> running_workers_;
  std::vector<std::thread> worker_threads_;
  WorkerSpawner spawner_;
  // The owner file of a room gone; under owners_mutex_.
  void remove_owner_file_locked(std::string_view code);
  std::mutex owners_mutex_;
  std::map<std::string, UniqueFd, std::less<>> owned_;  // owner locks this run holds
  std::mutex slots_mutex_;
  std::map<std::pair<std::string, std::string>, std::size_t> waiting_slots_;
  std::atomic<bool> stopping_{false};
};

template <class Fn>
auto AgentRoomHub::update_room(std::string_view code, Fn&& change)
    -> RoomUpdate<decltype(change(std::declval<Room&>()))> {
  using Value = decltype(change(std::declval<Room&>()));
  auto held = hold_room(code);
  if (!held) return Expected<Value, AppError>(fail(std::move(held).error()));
  if (!*held) return std::nullopt;
  Room changed = (*held)->room;
  Value value = change(changed);
  if (auto committed = commit_room(**held, changed); !committed) {
    return Expected<Value, AppError>(fail(std::move(committed).error()));
  }
  return Expected<Value, AppError>(std::move(value));
}

// The room_draft tool's sender for a conversation: the checked draft goes to
// the owner of its open room as "room:draft" {code, conversationId, text}, and
// the room's code is answered; nothing is kept.
std::function<Result<std::string>(std::string_view)> room_draft_sender(std::shared_ptr<AgentRoomHub> hub,
                                                                       std::string conversation_id);

std::shared_ptr<AgentRoomHub> new_room_hub(const std::filesystem::path& data_dir,
                                           std::shared_ptr<ConversationKeyCache> keys, std::shared_ptr<RoomHost> host,
                                           std::function<std::string()> make_code, std::shared_ptr<AuditLog> audit);

}  // namespace pelmar
