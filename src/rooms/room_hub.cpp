/*
 * Keeps agent rooms in memory and in one file per room, and lets several running instances share
 * those files. A change starts in hold_room, which takes the room's mutex, then its file lock, and
 * picks up a newer copy from disk. commit_room then saves the file first, updates the map second,
 * and only then tells the owner's window and the waiters. Questions are answered by one worker
 * thread per room, started only in the instance whose owner lock covers that room; it is woken
 * through a WorkerWaker and gets its work from next_room_question. A background watcher rereads
 * the files of open rooms, so changes made by another instance show up here too.
 */
#include "rooms/room_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "audit/audit_event.hpp"
#include "conn_io/connection_store.hpp"
#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_worker.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kCodeAttempts = 100;
// Counted per member and per room: with 8 waits running, take_wait_slot refuses the ninth until
// one is given back.
constexpr std::size_t kWaitSlotsPerMember = 8;
constexpr std::string_view kConnectionGone = "This room's connection no longer exists.";
constexpr std::string_view kSurplusRoom = "Room closed: a newer room of this chat is open.";

void save_failed_notice(std::string_view code, const AppError& error) {
  std::fputs(fmt::format("agent room {}: could not save: {}\n", code, error.message).c_str(), stderr);
}

// A room read from its file has no agent's token (another instance's agents
// join there); the agents this run admitted keep theirs while they stay.
void keep_live_members(Room& saved, const Room& here) {
  for (Member& member : saved.members) {
    const auto live = std::ranges::find(here.members, member.id, &Member::id);
    // Only a member with a token here is a live one; for the others the values read from the file
    // stand.
    if (live == here.members.end() || live->token.empty()) continue;
    member.token = live->token;
    member.active = live->active;
  }
}

// The canonical codes the folder's "<code><suffix>" entries are named after.
std::vector<std::string> codes_named_in(const std::filesystem::path& folder, std::string_view suffix) {
  std::vector<std::string> codes;
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  // A folder that is missing or unreadable gives an empty list, not an error.
  if (error) return codes;
  for (const std::filesystem::directory_entry& entry : listing) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    std::string code = name.substr(0, name.size() - suffix.size());
    // Lock files and other strays in the folder can share the suffix, so the stem must itself be a
    // canonical code.
    if (is_canonical_room_code(code)) codes.push_back(std::move(code));
  }
  return codes;
}

// What the caller of a change is told when its save failed: nothing of it was kept.
AppError room_not_saved(std::string_view code, const AppError& error) {
  return AppError::internal(fmt::format("Pelmar couldn't save room {}: {}", code, error.message));
}

}  // namespace

// An empty result means allowed. The checks run from the general to the specific, and the first
// that fails supplies the text: the rooms check, then AI access for this connection, then the
// extra permission a production connection needs.
std::optional<std::string> room_profile_refusal(bool enabled, const ConnectionConfig& profile) {
  if (auto refused = check_rooms_allowed(enabled, profile)) return refused;
  if (profile.mcp_access == McpAccess::off) {
    return fmt::format("AI access is off for “{}” (Settings → AI agents). Turn it on to use the assistant here.",
                       profile.name);
  }
  if (profile.is_production && !profile.assistant.allow_on_production) {
    return fmt::format(
        "“{}” is a production connection. Allow the assistant on it first (edit the connection → Assistant).",
        profile.name);
  }
  return std::nullopt;
}

// A waiter reads this before it looks at the room, then passes it to wait_past, so that a change
// made between the two is not missed.
std::uint64_t ChangeNotifier::generation() {
  std::lock_guard held(mutex_);
  return generation_;
}

// True means the generation moved on; false means the deadline passed or a stop was requested
// first. With seen at 4 and a change that already made it 5, it returns true at once without
// sleeping.
bool ChangeNotifier::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                               const std::stop_token& stop) {
  std::unique_lock held(mutex_);
  return changed_.wait_until(held, stop, deadline, [&] { return generation_ != seen; });
}

void ChangeNotifier::notify_all() {
  {
    std::lock_guard held(mutex_);
    ++generation_;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into a lock
  // still held here.
  changed_.notify_all();
}

void WorkerWaker::wake_one() {
  {
    std::lock_guard held(mutex_);
    // The flag remembers a wake that comes while the worker is busy. Several wakes before the next
    // wait merge into one, so a worker has to look at the room's queue and not count wakes.
    pending_ = true;
  }
  woken_.notify_one();
}

void WorkerWaker::wait(const std::atomic<bool>& stopping) {
  std::unique_lock held(mutex_);
  // The stopping flag is changed outside this mutex, so whoever sets it must call wake_one
  // afterwards; otherwise a worker already asleep here would not notice.
  woken_.wait(held, [&] { return pending_ || stopping.load(); });
  pending_ = false;
}

// data_dir_ has to be initialised before files_, whose folder is derived from it. Members are
// initialised in the order the class declares them, not in the order of this list.
AgentRoomHub::AgentRoomHub(std::filesystem::path data_dir, std::shared_ptr<ConversationKeyCache> keys,
                           std::shared_ptr<RoomHost> host, std::function<std::string()> make_code,
                           std::shared_ptr<AuditLog> audit)
    : data_dir_(std::move(data_dir)),
      // Called only once the hub is built, so host_ is set.
      files_(rooms_folder(data_dir_), std::move(keys),
             [this](std::string id, std::string text) { host_->tell_windows(id, std::move(text)); }),
      host_(std::move(host)),
      make_code_(std::move(make_code)),
      audit_(std::move(audit)),
      // Called with workers_mutex_ held, which guards the thread list too.
      spawner_([this](std::function<void()> work) { worker_threads_.emplace_back(std::move(work)); }) {}

// Each worker holds the hub, so none runs any more: its thread may only be
// the one ending here.
AgentRoomHub::~AgentRoomHub() {
  for (std::thread& thread : worker_threads_) {
    // Destroying a std::thread that is still joinable ends the process, and a thread cannot join
    // itself, so what is left is detached.
    if (thread.joinable()) thread.detach();
  }
}

// Hands out a copy, so no caller keeps a pointer into the map once the lock is released. The copy
// may be out of date a moment later, and editing it changes nothing in the hub.
std::optional<Room> AgentRoomHub::room_by_code(std::string_view code) {
  std::lock_guard held(rooms_mutex_);
  auto found = rooms_.find(code);
  if (found == rooms_.end()) return std::nullopt;
  return found->second;
}

std::optional<Room> AgentRoomHub::open_room_of_conversation(std::string_view conversation_id) {
  std::lock_guard held(rooms_mutex_);
  const Room* best = nullptr;
  for (const auto& [code, room] : rooms_) {
    if (room.conversation_id != conversation_id || !room.is_open()) continue;
    // Of several open rooms the newest wins; on equal times the first one met stays.
    if (best == nullptr || room.created_at > best->created_at) best = &room;
  }
  return best == nullptr ? std::nullopt : std::optional<Room>(*best);
}

std::optional<Room> AgentRoomHub::shown_room_of_conversation(std::string_view conversation_id) {
  std::lock_guard held(rooms_mutex_);
  const Room* best = nullptr;
  // Pairs compare the open flag first and the time second: an open room created at 100 gives
  // (true, 100) and beats a closed one created at 200, which gives (false, 200). A closed room is
  // thus shown only when the conversation has no open one.
  auto rank = [](const Room& room) { return std::pair(room.is_open(), room.created_at); };
  for (const auto& [code, room] : rooms_) {
    if (room.conversation_id != conversation_id) continue;
    if (best == nullptr || rank(room) > rank(*best)) best = &room;
  }
  return best == nullptr ? std::nullopt : std::optional<Room>(*best);
}

Result<Room> AgentRoomHub::room_for_owner(std::string_view code, std::string_view owner_label) {
  auto room = room_by_code(code);
  // A room of another owner gets the same answer as a missing one, so the caller cannot tell that
  // it exists. A closed room of the right owner is still returned.
  if (!room || room->owner_label != owner_label) return fail(AppError::query(std::string(kNoOpenRoom)));
  return std::move(*room);
}

RoomResult<std::string> AgentRoomHub::authenticate_in_room(std::string_view code, std::string_view credential) {
  auto room = room_by_code(code);
  if (!room) return refuse(kNoOpenRoom);
  return authenticate_member(*room, credential);
}

std::shared_ptr<AgentRoomHub::RoomSaver> AgentRoomHub::room_saver(std::string_view code) {
  std::lock_guard held(savers_mutex_);
  auto& slot = savers_[std::string(code)];
  // Made on first use, so all who change a room in this process meet at the same mutex.
  // remove_room leaves the entry in place with its removed flag set, which is how a late caller
  // learns of the removal.
  if (!slot) slot = std::make_shared<RoomSaver>();
  return slot;
}

// Has three outcomes: an error when the file can't be locked or read, an empty value when there is
// no such room, or the room with both locks held. The mutex comes before the file lock and keeps
// threads of this process apart. Both stay held as long as the HeldRoom lives, so keep it short.
Result<std::optional<AgentRoomHub::HeldRoom>> AgentRoomHub::hold_room(std::string_view code) {
  using Held = std::optional<HeldRoom>;
  if (!is_canonical_room_code(code)) return Held();
  const std::filesystem::path path = room_file_path_of(files_, code);
  std::error_code error;
  // A code nobody has (an agent's guess) leaves nothing behind.
  if (!room_by_code(code) && !std::filesystem::exists(std::filesystem::symlink_status(path, error))) return Held();
  std::shared_ptr<RoomSaver> saver = room_saver(code);
  std::unique_lock saving(saver->mutex);
  // Checked only once the mutex is held: remove_room may have finished while this thread was
  // waiting for it.
  if (saver->removed) return Held();
  auto file = atomic_file::lock_state_file(path);
  if (!file) return fail(room_not_saved(code, file.error()));
  bool read_from_disk = false;
  auto room = room_as_saved(*saver, code, read_from_disk);
  if (!room) return fail(std::move(room).error());
  if (!*room) return Held();
  // The saver travels with its lock because the mutex being held lives inside it.
  return Held(HeldRoom{std::move(saver), std::move(saving), std::move(*file), std::move(**room), read_from_disk});
}

// Expects the caller to hold the saver's mutex and the room's file lock, as hold_room does. Picks
// between the copy in memory and the one on disk, and sets read_from_disk only when the disk copy
// differs and has replaced the one in the map.
Result<std::optional<Room>> AgentRoomHub::room_as_saved(RoomSaver& saver, std::string_view code, bool& read_from_disk) {
  std::optional<Room> here = room_by_code(code);
  const std::optional<FileStamp> stamp = file_stamp(room_file_path_of(files_, code));
  // Unchanged since this run's own read or save; a stamp too fresh to tell is read again.
  if (!stamp || (here && stamp == saver.file_seen && stamp_settled(*stamp))) return here;
  auto saved = read_room_file_of(files_, code);
  if (!saved) {
    // With no copy in memory there is nothing to fall back on, so the read error goes to the
    // caller.
    if (!here) return fail(std::move(saved).error());
    // The next save puts this run's copy in its place.
    atomic_file::report_state_file_problem(saved.error());
    return here;
  }
  // This is the stamp taken before the read, so a file replaced in between would differ from it
  // and be read again next time.
  saver.file_seen = stamp;
  if (!*saved) return here;
  Room room = std::move(**saved);
  if (here) keep_live_members(room, *here);
  // Compared after the live tokens are put back; otherwise a file saying the same thing would look
  // like a change as soon as an agent had joined here.
  if (here && room == *here) return here;
  read_from_disk = true;
  std::lock_guard rooms(rooms_mutex_);
  rooms_.insert_or_assign(room.code, room);
  return std::optional<Room>(std::move(room));
}

Result<void> AgentRoomHub::commit_room(const HeldRoom& held, const Room& changed) {
  if (changed == held.room) {
    // Nothing to save, but hold_room may have brought in another instance's change that the
    // windows and waiters have not heard of yet.
    if (held.read_from_disk) emit_room_changed(changed);
    return {};
  }
  // The file is written before the map is touched, so after a failed save memory still holds the
  // room as it was and the caller's change is dropped as a whole.
  if (auto saved = save_room_file(files_, changed); !saved) {
    save_failed_notice(changed.code, saved.error());
    return fail(room_not_saved(changed.code, saved.error()));
  }
  // Remembers this run's own write, so that once the stamp has settled the next hold_room need not
  // read the file again.
  held.saver->file_seen = file_stamp(room_file_path_of(files_, changed.code));
  {
    std::lock_guard rooms(rooms_mutex_);
    // Replaces an entry but does not add one, so a commit can't bring back a room that has left
    // the map.
    if (auto found = rooms_.find(changed.code); found != rooms_.end()) found->second = changed;
  }
  emit_room_changed(changed);
  return {};
}

RoomUpdate<RoomResult<std::uint64_t>> AgentRoomHub::post_user_message(std::string_view code, std::string_view from,
                                                                      std::string_view text) {
  return update_room(
      code, [&](Room& room) { return post_room_message(room, from, MsgKind::info, std::nullopt, text, now_ms()); });
}

bool AgentRoomHub::set_room_options(std::string_view code, const AiOptions& options) {
  auto changed = update_room(code, [&](Room& room) { return set_room_options_record(room, options); });
  // The three tests are: the room exists, the change was saved, and set_room_options_record
  // returned true.
  return changed && *changed && **changed;
}

bool AgentRoomHub::set_owner_label(std::string_view code, std::string_view label) {
  auto changed = update_room(code, [&](Room& room) {
    room.owner_label = std::string(label);
    return true;
  });
  return changed && *changed;
}

namespace {

// Folds the layers of an update into one result: no room becomes the usual refusal, and a failed
// save passes its own error on. The bool inside is ignored.
Result<void> saved_change(const RoomUpdate<bool>& change) {
  if (!change) return fail(AppError::query(std::string(kNoOpenRoom)));
  if (!*change) return fail(change->error());
  return {};
}

}  // namespace

// Only records the closing. The tombstone and the wake of the worker are added by
// close_room_by_user.
Result<void> AgentRoomHub::close_room(std::string_view code, std::string_view text) {
  return saved_change(update_room(code, [&](Room& room) {
    close_room_record(room, text, now_ms());
    return true;
  }));
}

Result<void> AgentRoomHub::continue_room(std::string_view code) {
  return saved_change(update_room(code, [](Room& room) {
    continue_room_record(room);
    return true;
  }));
}

// The inner value is true only when the permission check closed the room just now, in which case
// the answer is dropped. False covers both an applied answer and a room that had been closed
// before.
RoomUpdate<bool> AgentRoomHub::post_assistant_answer(std::string_view code, const AnswerOutcome& outcome) {
  return update_room(code, [&](Room& room) {
    if (!room.is_open()) return false;
    if (!check_room_still_allowed(room)) return true;
    apply_answer_outcome(room, outcome, audit_.get());
    return false;
  });
}

// May change the room it is given: when the connection or the settings no longer allow it, the
// room is closed in place and the reason returned. It therefore has to run inside an update, or
// the closing would not be saved. A connection list that can't be loaded counts as a missing
// connection.
RoomResult<ConnectionConfig> AgentRoomHub::check_room_still_allowed(Room& room) {
  if (!room.is_open()) return refuse(kNoOpenRoom);
  std::optional<std::string> reason;
  std::optional<ConnectionConfig> profile;
  auto list = load_connections(data_dir_ / "connections.json");
  const ConnectionConfig* found = list ? find_connection(*list, room.connection_id) : nullptr;
  if (found == nullptr) {
    reason = std::string(kConnectionGone);
  } else {
    reason = room_profile_refusal(rooms_enabled(), *found);
    // Copied because found points into the list, which ends with this function.
    profile = *found;
  }
  if (!reason) return std::move(*profile);
  close_room_record(room, kTurnedOffNotice, now_ms());
  return refuse(*reason);
}

RoomResult<LiveRoom> AgentRoomHub::live_room(std::string_view typed_code) {
  const auto code = parse_room_code(typed_code);
  if (!code) return refuse(kNoOpenRoom);
  std::optional<Room> closed;
  auto allowed = update_room(*code, [&](Room& room) {
    const bool was_open = room.is_open();
    auto checked = check_room_still_allowed(room);
    // Noted only when this very call closed the room, so the follow-up in closing_saved does not
    // run again for one closed long ago.
    if (was_open && !room.is_open()) closed = room;
    return checked;
  });
  // Unwrapped from the outside in: no such room, then a change that could not be saved, then a
  // refusal by the check itself. closing_saved sits after the second, so it runs only for a
  // closing that reached the file.
  if (!allowed) return refuse(kNoOpenRoom);
  if (!*allowed) return refuse(allowed->error().message);
  if (closed) closing_saved(*closed);
  if (!**allowed) return refuse((*allowed)->error());
  return LiveRoom{*code, std::move(***allowed)};
}

std::size_t AgentRoomHub::recheck_rooms() {
  std::vector<std::string> codes;
  {
    std::lock_guard held(rooms_mutex_);
    // The codes are copied out first because live_room takes rooms_mutex_ itself. The count covers
    // each listed room that live_room refuses, including those already closed.
    for (const auto& [code, room] : rooms_) codes.push_back(code);
  }
  return static_cast<std::size_t>(
      std::ranges::count_if(codes, [this](const std::string& code) { return !live_room(code); }));
}

Result<bool> AgentRoomHub::save_rooms_settings_and_recheck(bool enabled) {
  const bool old = rooms_enabled();
  // Setting the value it already has writes no audit record and rechecks nothing.
  if (old == enabled) return enabled;
  std::unique_ptr<PendingAudit> record;
  if (audit_) {
    AuditEvent event = new_audit_event(AuditActor::gui(), "rooms_settings", AuditClass::audit);
    event.detail = fmt::format("enabled {}→{}", old, enabled);
    auto pending = audit_->audit_before_run(std::move(event));
    // If the audit record can't be started, the setting stays as it is.
    if (!pending) return fail(std::move(pending).error());
    record = std::move(*pending);
  }
  auto written = save_room_settings(data_dir_, RoomSettings{enabled});
  // The record is finished with the outcome of the write, whether it succeeded or failed.
  finish_audit_record(std::move(record), written);
  recheck_rooms();
  if (!written) return fail(std::move(written).error());
  return enabled;
}

void AgentRoomHub::after_room_closed(const Room& room) {
  emit_room_changed(room);
  closing_saved(room);
}

void AgentRoomHub::closing_saved(const Room& room) {
  (void)add_tombstone(files_, room.code);
  // The worker, if there is one, wakes, finds the room closed and is told to stop. No new worker
  // is started for this.
  wake_existing_worker(room.code);
}

Result<Room> AgentRoomHub::create_room(std::string conversation_id, std::string connection_id, std::string owner_label,
                                       AiOptions options) {
  std::optional<std::string> chosen;
  {
    std::lock_guard held(rooms_mutex_);
    // make_code_ runs with rooms_mutex_ held, so it must not call back into hub methods that take
    // that lock. A code must be canonical, not in the map and not taken on disk; after 100
    // rejected ones the creation fails.
    for (std::size_t attempt = 0; attempt < kCodeAttempts && !chosen; ++attempt) {
      std::string code = make_code_();
      if (is_canonical_room_code(code) && !rooms_.contains(code) && !room_code_taken(files_, code)) {
        chosen = std::move(code);
      }
    }
  }
  if (!chosen) return fail(AppError::internal("Could not find an unused room code."));
  // The tombstone goes down before the room file. If the save after it fails, the code stays
  // marked and no room enters the map.
  if (auto tombstoned = add_tombstone(files_, *chosen); !tombstoned) return fail(std::move(tombstoned).error());
  Room room = new_room(*chosen, std::move(conversation_id), std::move(connection_id), std::move(owner_label),
                       std::move(options), now_ms());
  if (auto saved = save_room_file(files_, room); !saved) return fail(std::move(saved).error());
  {
    std::lock_guard held(rooms_mutex_);
    rooms_.insert_or_assign(room.code, room);
  }
  (void)owns_room(room.code);  // the instance that made it answers in it
  emit_room_changed(room);
  return room;
}

// Call it after the new state is in the map, because a waiter woken here goes on to read the room
// and would otherwise find the old one.
void AgentRoomHub::emit_room_changed(const Room& room) {
  const nlohmann::json payload = {
      {"code", room.code}, {"conversationId", room.conversation_id}, {"room", record::to_json_value(room_view(room))}};
  host_->emit_to_owner(room.owner_label, "room:changed", payload);
  change_notifier(room.code)->notify_all();
}

std::shared_ptr<ChangeNotifier> AgentRoomHub::change_notifier(std::string_view code) {
  std::lock_guard held(notifiers_mutex_);
  auto& slot = change_notifiers_[std::string(code)];
  // Created by whoever comes first, the waiter or the one reporting a change, so both share one
  // notifier.
  if (!slot) slot = std::make_shared<ChangeNotifier>();
  return slot;
}

std::shared_ptr<WorkerWaker> AgentRoomHub::worker_waker(std::string_view code) {
  std::lock_guard held(wakers_mutex_);
  auto& slot = worker_wakers_[std::string(code)];
  if (!slot) slot = std::make_shared<WorkerWaker>();
  return slot;
}

void AgentRoomHub::wake_room_worker(std::string_view code) {
  // Another instance owns the room: its watcher finds the question in the file.
  if (!owns_room(code)) return;
  // The wake is recorded before the check for a running worker, so a worker that is running finds
  // it at its next wait.
  worker_waker(code)->wake_one();
  std::lock_guard held(workers_mutex_);
  if (stopping_ || running_workers_.contains(code)) return;
  // Entered before the thread starts, so two wakes in a row can't start two workers. The entry
  // stays until worker_ended removes it.
  running_workers_.emplace(code);
  // The work holds a shared pointer to the hub and so keeps it alive while it runs. The spawner is
  // called with workers_mutex_ held: work run directly inside it would deadlock on reaching
  // worker_ended.
  spawner_([self = shared_from_this(), owned = std::string(code)] { run_room_turn(owned, *self); });
}

void AgentRoomHub::wake_existing_worker(std::string_view code) {
  std::shared_ptr<WorkerWaker> waker;
  {
    std::lock_guard held(wakers_mutex_);
    auto found = worker_wakers_.find(code);
    if (found != worker_wakers_.end()) waker = found->second;
  }
  // Woken after wakers_mutex_ is released, using a shared pointer that keeps the waker alive.
  if (waker) waker->wake_one();
}

void AgentRoomHub::worker_ended(std::string_view code) {
  std::lock_guard held(workers_mutex_);
  if (auto found = running_workers_.find(code); found != running_workers_.end()) running_workers_.erase(found);
}

void AgentRoomHub::set_worker_spawner(WorkerSpawner spawner) {
  std::lock_guard held(workers_mutex_);
  spawner_ = std::move(spawner);
}

void AgentRoomHub::stop_workers() {
  // Set before anything else: wake_room_worker reads it under workers_mutex_, so no thread can be
  // added once the list has been swapped out below, and the wakes that follow let sleeping workers
  // see it.
  stopping_ = true;
  std::vector<std::shared_ptr<WorkerWaker>> wakers;
  {
    std::lock_guard held(wakers_mutex_);
    for (auto& [code, waker] : worker_wakers_) wakers.push_back(waker);
  }
  for (auto& waker : wakers) waker->wake_one();
  std::vector<std::thread> threads;
  {
    std::lock_guard held(workers_mutex_);
    // Taken out of the list so that joining happens without workers_mutex_, which an ending worker
    // needs in worker_ended.
    threads.swap(worker_threads_);
  }
  for (std::thread& thread : threads) {
    if (!thread.joinable()) continue;
    // A worker that stops the hub from its own thread cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// Tells the worker to ask, to wait for the next wake, or to end. It runs as an update, so notices,
// a pause or a closing made on the way are saved with the room. The question stays in the queue
// here.
NextQuestion AgentRoomHub::next_room_question(std::string_view code) {
  const std::int64_t now = now_ms();
  std::optional<Room> closed;
  auto next = update_room(code, [&](Room& room) -> NextQuestion {
    if (!room.is_open()) return StopWork{};
    if (room.paused) return IdleWork{};
    // Drops queued numbers whose message is no longer in the room. With a queue of 4 and 9 and
    // messages 5 to 12, only 9 remains.
    std::erase_if(room.queue, [&](std::uint64_t seq) {
      return std::ranges::none_of(room.messages, [seq](const RoomMessage& message) { return message.seq == seq; });
    });
    if (room.queue.empty()) return IdleWork{};
    if (!answers_this_hour(room, now)) {
      post_system_notice(room, kHourPauseNotice, now);
      return IdleWork{};
    }
    if (!host_->window_is_open(room.owner_label)) {
      // The pause makes later calls stop at the check above, so this notice is not posted again at
      // each wake.
      room.paused = std::string(kSessionClosedPause);
      post_system_notice(room, kSessionClosedPause, now);
      return IdleWork{};
    }
    if (!check_room_still_allowed(room)) {
      closed = room;
      return StopWork{};
    }
    const std::uint64_t first = room.queue.front();
    // Always finds a message, since the queue was just cleared of numbers without one. The answer
    // carries copies of the message and the room, because the worker uses them after the locks are
    // gone.
    auto question = std::ranges::find(room.messages, first, &RoomMessage::seq);
    return AskQuestion{*question, room};
  });
  if (!next) return StopWork{};
  // Nothing of the change was kept: the worker waits for the next one.
  if (!*next) return IdleWork{};
  if (closed) closing_saved(*closed);
  return std::move(**next);
}

bool AgentRoomHub::rooms_enabled() {
  // The qualifier picks the free function; the plain name would call this method again without
  // end.
  return pelmar::rooms_enabled(data_dir_,
                               [this](std::string text) { host_->tell_windows(kRoomSettingsNotice, std::move(text)); });
}

void AgentRoomHub::load_rooms() {
  LoadedRooms loaded = load_room_files(files_, now_ms());
  // A room that vanished from its chat is said where the user looks.
  for (RoomFileNotice& notice : loaded.notices) host_->tell_windows(notice.id, std::move(notice.text));
  std::vector<std::string> waiting;
  {
    std::lock_guard held(rooms_mutex_);
    for (Room& room : loaded.rooms) {
      // Collected before the room is moved into the map, and woken only after the lock is
      // released.
      if (room.is_open() && !room.queue.empty()) waiting.push_back(room.code);
      std::string code = room.code;
      rooms_.insert_or_assign(std::move(code), std::move(room));
    }
  }
  for (const std::string& code : waiting) wake_room_worker(code);
  close_surplus_open_rooms();
}

// One lock for the whole folder, unlike the lock each room file has. Whoever holds it can look at
// all rooms and decide which is to stay without another holder adding one meanwhile.
Result<atomic_file::StateFileLock> AgentRoomHub::lock_room_creation() {
  return atomic_file::lock_state_file(files_.folder() / "creation");
}

void AgentRoomHub::read_in_room_files() {
  for (const std::string& code : codes_named_in(files_.folder(), ".json")) {
    // The held ones the watcher keeps up with.
    if (!room_by_code(code)) refresh_room(code);
  }
}

void AgentRoomHub::close_surplus_open_rooms() {
  // No folder, no room: nothing is made in the data folder before a room is.
  std::error_code missing;
  if (!std::filesystem::is_directory(files_.folder(), missing)) return;
  auto creating = lock_room_creation();
  if (!creating) return atomic_file::report_state_file_problem(creating.error());
  read_in_room_files();
  std::vector<std::string> surplus;
  {
    std::lock_guard held(rooms_mutex_);
    // Points into rooms_, so it is valid only while rooms_mutex_ is held; the surplus list keeps
    // plain codes for use afterwards.
    std::map<std::string, const Room*, std::less<>> newest;
    for (const auto& [code, room] : rooms_) {
      if (!room.is_open()) continue;
      const Room*& kept = newest[room.conversation_id];
      if (kept == nullptr) {
        kept = &room;
        continue;
      }
      const bool newer = room.created_at > kept->created_at;
      // The loser of each comparison is listed before kept moves on. Rooms created at 10, 30 and
      // 20 list the first when the second is met, then the third, and 30 stays open.
      surplus.push_back(newer ? kept->code : code);
      if (newer) kept = &room;
    }
  }
  // Closing takes rooms_mutex_ and so happens outside the block above, but still under the
  // creation lock.
  for (const std::string& code : surplus) {
    if (auto closed = close_room_by_user(code, kSurplusRoom); !closed) save_failed_notice(code, closed.error());
  }
}

namespace {

std::filesystem::path owners_folder(const std::filesystem::path& data_dir) { return data_dir / "room-owners"; }

// A lock of the process, not of the descriptor: an instance is a process.
// Closing any descriptor of the file drops it, so this process opens an
// owner file it holds only through owned_.
bool lock_owner_file(int file) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // With start and length left at zero the lock covers the whole file, even an empty one. F_SETLK
  // does not wait: if another process holds the lock, this fails at once.
  return ::fcntl(file, F_SETLK, &whole) == 0;
}

}  // namespace

// True when this process answers in the room. A claim once made is kept in owned_ until the room
// is removed, so the instance that asks first keeps the room.
bool AgentRoomHub::owns_room(std::string_view code) {
  std::lock_guard held(owners_mutex_);
  // Must come before the open below: opening and closing the file a second time would drop the
  // lock this process already holds.
  if (owned_.contains(code)) return true;
  if (!is_canonical_room_code(code)) return false;
  const std::filesystem::path folder = owners_folder(data_dir_);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path path = folder / (std::string(code) + ".lock");
  for (;;) {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without the file there is no telling: this run answers, as a lone one would.
    if (!file.valid()) return true;
    if (!lock_owner_file(file.get())) return false;
    // The other instance deleted it meanwhile, its room gone: the lock is no one's.
    if (!atomic_file::path_names_open_file(path, file.get())) continue;
    owned_.emplace(std::string(code), std::move(file));
    return true;
  }
}

// Needs owners_mutex_ held by the caller.
void AgentRoomHub::remove_owner_file_locked(std::string_view code) {
  const std::filesystem::path path = owners_folder(data_dir_) / (std::string(code) + ".lock");
  if (auto found = owned_.find(code); found != owned_.end()) {
    // Deleted while this run holds it, then let go.
    ::unlink(path.c_str());
    owned_.erase(found);
    return;
  }
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // Opened without creating it, and deleted only once its lock is won, so the file of an instance
  // still using it stays.
  if (!file.valid() || !lock_owner_file(file.get())) return;
  if (atomic_file::path_names_open_file(path, file.get())) ::unlink(path.c_str());
}

void AgentRoomHub::remove_unused_owner_files() {
  std::vector<std::string> codes = codes_named_in(owners_folder(data_dir_), ".lock");
  // Keeps only the codes whose room file is gone; an owner file beside an existing room is left
  // alone.
  std::erase_if(codes, [this](const std::string& code) { return !room_file_gone(room_file_path_of(files_, code)); });
  std::lock_guard held(owners_mutex_);
  for (const std::string& code : codes) {
    if (!owned_.contains(code)) remove_owner_file_locked(code);
  }
}

// Takes the room only to pick up a newer copy from disk and saves nothing. The inner block ends
// both locks before windows are told and a worker is woken. On failure it returns quietly.
void AgentRoomHub::refresh_room(std::string_view code) {
  std::optional<Room> room;
  bool read_from_disk = false;
  {
    auto held = hold_room(code);
    if (!held || !*held) return;
    room = (*held)->room;
    read_from_disk = (*held)->read_from_disk;
  }
  if (read_from_disk) emit_room_changed(*room);
  // Questions another instance took in, or left behind when it ended.
  if (room->is_open() && !room->paused && !room->queue.empty()) wake_room_worker(room->code);
}

void AgentRoomHub::watch_room_files(std::chrono::milliseconds period) {
  // The thread holds only a weak pointer, so it does not keep the hub alive between passes. It
  // ends by itself, at the latest after the sleep that follows the hub's end or stop.
  std::thread([weak = weak_from_this(), period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      const std::shared_ptr<AgentRoomHub> hub = weak.lock();
      if (!hub || hub->stopping()) return;
      std::vector<std::string> open;
      {
        std::lock_guard held(hub->rooms_mutex_);
        for (const auto& [code, room] : hub->rooms_) {
          // Closed rooms are not polled. The codes are copied because refresh_room needs
          // rooms_mutex_ again.
          if (room.is_open()) open.push_back(code);
        }
      }
      for (const std::string& code : open) hub->refresh_room(code);
    }
  }).detach();
}

// Each true result must be matched by one give_back_wait_slot with the same code and member, or
// the slot stays used up.
bool AgentRoomHub::take_wait_slot(const std::string& code, const std::string& member_id) {
  std::lock_guard held(slots_mutex_);
  std::size_t& count = waiting_slots_[{code, member_id}];
  if (count >= kWaitSlotsPerMember) return false;
  ++count;
  return true;
}

void AgentRoomHub::give_back_wait_slot(const std::string& code, const std::string& member_id) {
  std::lock_guard held(slots_mutex_);
  auto found = waiting_slots_.find({code, member_id});
  if (found == waiting_slots_.end()) return;
  // The last slot removes the entry, so the map holds no members who are not waiting.
  if (found->second <= 1) {
    waiting_slots_.erase(found);
  } else {
    --found->second;
  }
}

std::vector<std::string> AgentRoomHub::room_codes_of_conversation(std::string_view conversation_id) {
  std::lock_guard held(rooms_mutex_);
  std::vector<std::string> codes;
  for (const auto& [code, room] : rooms_) {
    if (room.conversation_id == conversation_id) codes.push_back(code);
  }
  return codes;
}

Result<void> AgentRoomHub::close_room_by_user(std::string_view code, std::string_view reason) {
  if (auto closed = close_room(code, reason); !closed) return closed;
  // When this fails the error is returned, though the room is already closed and saved.
  if (auto tombstoned = add_tombstone(files_, code); !tombstoned) return tombstoned;
  wake_existing_worker(code);
  return {};
}

Result<void> AgentRoomHub::delete_room_file(std::string_view code) { return pelmar::delete_room_file(files_, code); }

void AgentRoomHub::remove_room(std::string_view code) {
  // A change on its way to the file ends first; none after it writes.
  std::shared_ptr<RoomSaver> saver = room_saver(code);
  std::lock_guard saving(saver->mutex);
  // Set under the mutex, so a hold_room waiting for it returns empty and cannot write the file
  // again after it is deleted.
  saver->removed = true;
  {
    std::lock_guard held(rooms_mutex_);
    if (auto found = rooms_.find(code); found != rooms_.end()) rooms_.erase(found);
  }
  (void)pelmar::delete_room_file(files_, code);
  const std::filesystem::path path = room_file_path_of(files_, code);
  (void)atomic_file::remove_state_file_lock(path, [&path] { return room_file_gone(path); });
  std::lock_guard owners(owners_mutex_);
  // The owner file goes only when the room file is really gone. If deleting failed, the claim is
  // dropped but the file stays, so an instance can still claim the room.
  if (room_file_gone(path)) {
    remove_owner_file_locked(code);
  } else if (auto found = owned_.find(code); found != owned_.end()) {
    owned_.erase(found);
  }
}

std::function<Result<std::string>(std::string_view)> room_draft_sender(std::shared_ptr<AgentRoomHub> hub,
                                                                       std::string conversation_id) {
  return [hub = std::move(hub),
          conversation_id = std::move(conversation_id)](std::string_view text) -> Result<std::string> {
    // The room is not changed: the user's Send posts the draft, under the room's own rules.
    auto room = hub->open_room_of_conversation(conversation_id);
    // Looked up at each call, not when the sender is made, so a room opened or closed since then
    // is taken into account.
    if (!room) return fail(AppError::query("No agent room is open in this session"));
    hub->host().emit_to_owner(room->owner_label, "room:draft",
                              {{"code", room->code}, {"conversationId", room->conversation_id}, {"text", text}});
    return room->code;
  };
}

std::shared_ptr<AgentRoomHub> new_room_hub(const std::filesystem::path& data_dir,
                                           std::shared_ptr<ConversationKeyCache> keys, std::shared_ptr<RoomHost> host,
                                           std::function<std::string()> make_code, std::shared_ptr<AuditLog> audit) {
  // The hub must be owned by a shared pointer, since starting a worker and watching the files both
  // take one from the hub itself.
  return std::make_shared<AgentRoomHub>(data_dir, std::move(keys), std::move(host), std::move(make_code),
                                        std::move(audit));
}

}  // namespace pelmar
