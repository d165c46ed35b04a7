// The one shared rooms state of the desktop application: every room of the
// run, the notifiers agents and workers wait on, the running workers, and
// the application services the rooms need (RoomHost). Every change of a
// room is made under the rooms lock, then saved from a copy (in order for
// each room, so a big room's file never holds up another room) and announced
// ("room:changed" to the owner's windows, and a wake-up of the agents
// waiting in that room).
//
// Thread safety: every member may be called from any thread. The tables
// each sit behind a mutex held only for short work, never across a wait; the
// rooms lock may be held while the file store takes its tombstone lock,
// never the other way round, and no other hub lock nests with it.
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
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mod/room_hub.hpp"
#include "conn_io/connection_watch.hpp"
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
  // To the window `label` and to "assistant-" + `label`; failures ignored.
  virtual void emit_to_owner(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
};

// Wakes every current waiter on each change of its room. A waiter reads the
// generation before it looks, so a change between the look and the sleep
// still wakes it.
class ChangeNotifier {
 public:
  std::uint64_t generation();
  // False when the deadline passed with no change after `seen`.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  void notify_all();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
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
  std::optional<RoomResult<std::uint64_t>> post_user_message(std::string_view code, std::string_view from,
                                                             std::string_view text);
  std::optional<bool> set_room_options(std::string_view code, const AiOptions& options);
  bool set_owner_label(std::string_view code, std::string_view label);
  bool close_room(std::string_view code, std::string_view text);
  bool continue_room(std::string_view code);
  // True when the re-check inside closed the room; none without a room.
  std::optional<bool> post_assistant_answer(std::string_view code, const AnswerOutcome& outcome);
  // The update pattern: the change under the rooms lock, then the save and
  // the event on a copy. None when no room has the code.
  template <class Fn>
  auto update_room(std::string_view code, Fn&& change) -> std::optional<decltype(change(std::declval<Room&>()))>;

  // Re-checks; the first may close the room it is given (rooms lock held).
  RoomResult<ConnectionConfig> check_room_still_allowed(Room& room);
  RoomResult<LiveRoom> live_room(std::string_view typed_code);
  std::size_t recheck_rooms();
  Result<bool> save_rooms_settings_and_recheck(bool enabled);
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
  void load_rooms();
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
  // Writes of one room keep their order, and only the newest is written;
  // other rooms neither wait for the rooms lock nor for each other's files.
  struct RoomSaver {
    std::mutex mutex;
    std::uint64_t saved = 0;
  };
  std::shared_ptr<RoomSaver> room_saver(std::string_view code);
  std::uint64_t next_version_locked(const std::string& code);
  void save_in_order(const Room& copy, std::uint64_t version);
  std::optional<Room> close_if_refused(Room& room);

  const std::filesystem::path data_dir_;
  RoomFileStore files_;
  const std::shared_ptr<RoomHost> host_;
  const std::function<std::string()> make_code_;
  const std::shared_ptr<AuditLog> audit_;

  std::mutex rooms_mutex_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::map<std::string, std::uint64_t, std::less<>> versions_;  // changes per room; guarded by rooms_mutex_
  std::mutex savers_mutex_;                                     // never held with another hub lock
  std::map<std::string, std::shared_ptr<RoomSaver>, std::less<>> savers_;
  std::mutex notifiers_mutex_;
  std::map<std::string, std::shared_ptr<ChangeNotifier>, std::less<>> change_notifiers_;
  std::mutex wakers_mutex_;
  std::map<std::string, std::shared_ptr<WorkerWaker>, std::less<>> worker_wakers_;
  std::mutex workers_mutex_;
  std::set<std::string, std::less<>> running_workers_;
  std::vector<std::thread> worker_threads_;
  WorkerSpawner spawner_;
  std::mutex slots_mutex_;
  std::map<std::pair<std::string, std::string>, std::size_t> waiting_slots_;
  std::atomic<bool> stopping_{false};
};

template <class Fn>
auto AgentRoomHub::update_room(std::string_view code, Fn&& change)
    -> std::optional<decltype(change(std::declval<Room&>()))> {
  using Value = decltype(change(std::declval<Room&>()));
  std::unique_lock held(rooms_mutex_);
  auto found = rooms_.find(code);
  if (found == rooms_.end()) return std::nullopt;
  std::optional<Value> result(change(found->second));
  const Room copy = found->second;
  const std::uint64_t version = next_version_locked(copy.code);
  held.unlock();
  save_in_order(copy, version);
  emit_room_changed(copy);
  return result;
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
