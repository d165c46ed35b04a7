#include "rooms/room_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "audit/audit_event.hpp"
#include "conn_io/connection_store.hpp"
#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_worker.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kCodeAttempts = 100;
constexpr std::size_t kWaitSlotsPerMember = 8;
constexpr std::string_view kConnectionGone = "This room's connection no longer exists.";

void save_failed_notice(std::string_view code, const AppError& error) {
  std::fputs(fmt::format("agent room {}: could not save: {}\n", code, error.message).c_str(), stderr);
}

}  // namespace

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

std::uint64_t ChangeNotifier::generation() {
  std::lock_guard held(mutex_);
  return generation_;
}

bool ChangeNotifier::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock held(mutex_);
  return changed_.wait_until(held, deadline, [&] { return generation_ != seen; });
}

void ChangeNotifier::notify_all() {
  {
    std::lock_guard held(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void WorkerWaker::wake_one() {
  {
    std::lock_guard held(mutex_);
    pending_ = true;
  }
  woken_.notify_one();
}

void WorkerWaker::wait(const std::atomic<bool>& stopping) {
  std::unique_lock held(mutex_);
  woken_.wait(held, [&] { return pending_ || stopping.load(); });
  pending_ = false;
}

AgentRoomHub::AgentRoomHub(std::filesystem::path data_dir, std::shared_ptr<ConversationKeyCache> keys,
                           std::shared_ptr<RoomHost> host, std::function<std::string()> make_code,
                           std::shared_ptr<AuditLog> audit)
    : data_dir_(std::move(data_dir)),
      files_(rooms_folder(data_dir_), std::move(keys)),
      host_(std::move(host)),
      make_code_(std::move(make_code)),
      audit_(std::move(audit)),
      // Called with workers_mutex_ held, which guards the thread list too.
      spawner_([this](std::function<void()> work) { worker_threads_.emplace_back(std::move(work)); }) {}

// Each worker holds the hub, so none runs any more: its thread may only be
// the one ending here.
AgentRoomHub::~AgentRoomHub() {
  for (std::thread& thread : worker_threads_) {
    if (thread.joinable()) thread.detach();
  }
}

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
    if (best == nullptr || room.created_at > best->created_at) best = &room;
  }
  return best == nullptr ? std::nullopt : std::optional<Room>(*best);
}

std::optional<Room> AgentRoomHub::shown_room_of_conversation(std::string_view conversation_id) {
  std::lock_guard held(rooms_mutex_);
  const Room* best = nullptr;
  auto rank = [](const Room& room) { return std::pair(room.is_open(), room.created_at); };
  for (const auto& [code, room] : rooms_) {
    if (room.conversation_id != conversation_id) continue;
    if (best == nullptr || rank(room) > rank(*best)) best = &room;
  }
  return best == nullptr ? std::nullopt : std::optional<Room>(*best);
}

Result<Room> AgentRoomHub::room_for_owner(std::string_view code, std::string_view owner_label) {
  auto room = room_by_code(code);
  if (!room || room->owner_label != owner_label) return fail(AppError::query(std::string(kNoOpenRoom)));
  return std::move(*room);
}

RoomResult<std::string> AgentRoomHub::authenticate_in_room(std::string_view code, std::string_view credential) {
  auto room = room_by_code(code);
  if (!room) return refuse(kNoOpenRoom);
  return authenticate_member(*room, credential);
}

std::uint64_t AgentRoomHub::next_version_locked(const std::string& code) { return ++versions_[code]; }

std::shared_ptr<AgentRoomHub::RoomSaver> AgentRoomHub::room_saver(std::string_view code) {
  std::lock_guard held(savers_mutex_);
  auto& slot = savers_[std::string(code)];
  if (!slot) slot = std::make_shared<RoomSaver>();
  return slot;
}

void AgentRoomHub::save_in_order(const Room& copy, std::uint64_t version) {
  const std::shared_ptr<RoomSaver> saver = room_saver(copy.code);
  std::lock_guard held(saver->mutex);
  // A later change of the room was written already: this copy is older.
  if (version <= saver->saved) return;
  if (auto saved = save_room_file(files_, copy); !saved) save_failed_notice(copy.code, saved.error());
  saver->saved = version;
}

std::optional<RoomResult<std::uint64_t>> AgentRoomHub::post_user_message(std::string_view code, std::string_view from,
                                                                         std::string_view text) {
  return update_room(
      code, [&](Room& room) { return post_room_message(room, from, MsgKind::info, std::nullopt, text, now_ms()); });
}

std::optional<bool> AgentRoomHub::set_room_options(std::string_view code, const AiOptions& options) {
  return update_room(code, [&](Room& room) { return set_room_options_record(room, options); });
}

bool AgentRoomHub::set_owner_label(std::string_view code, std::string_view label) {
  return update_room(code,
                     [&](Room& room) {
                       room.owner_label = std::string(label);
                       return true;
                     })
      .value_or(false);
}

bool AgentRoomHub::close_room(std::string_view code, std::string_view text) {
  return update_room(code,
                     [&](Room& room) {
                       close_room_record(room, text, now_ms());
                       return true;
                     })
      .value_or(false);
}

bool AgentRoomHub::continue_room(std::string_view code) {
  return update_room(code,
                     [](Room& room) {
                       continue_room_record(room);
                       return true;
                     })
      .value_or(false);
}

std::optional<bool> AgentRoomHub::post_assistant_answer(std::string_view code, const AnswerOutcome& outcome) {
  return update_room(code, [&](Room& room) {
    if (!room.is_open()) return false;
    if (!check_room_still_allowed(room)) return true;
    apply_answer_outcome(room, outcome, audit_.get());
    return false;
  });
}

RoomResult<ConnectionConfig> AgentRoomHub::check_room_still_allowed(Room& room) {
  if (!room.is_open()) return refuse(kNoOpenRoom);
  std::optional<std::string> reason;
  std::optional<ConnectionConfig> profile;
  auto list = load_connections(data_dir_ / "connections.json");
  const ConnectionConfig* found = list ? find_connection(*list, room.connection_id) : nullptr;
  if (found == nullptr) {
    reason = std::string(kConnectionGone);
  } else {
    reason = room_profile_refusal(rooms_enabled(data_dir_), *found);
    profile = *found;
  }
  if (!reason) return std::move(*profile);
  close_room_record(room, kTurnedOffNotice, now_ms());
  return refuse(*reason);
}

RoomResult<LiveRoom> AgentRoomHub::live_room(std::string_view typed_code) {
  const auto code = parse_room_code(typed_code);
  if (!code) return refuse(kNoOpenRoom);
  std::unique_lock held(rooms_mutex_);
  auto found = rooms_.find(*code);
  if (found == rooms_.end()) return refuse(kNoOpenRoom);
  const bool was_open = found->second.is_open();
  auto allowed = check_room_still_allowed(found->second);
  std::optional<Room> closed;
  std::uint64_t version = 0;
  if (was_open && !found->second.is_open()) {
    closed = found->second;
    version = next_version_locked(closed->code);
  }
  held.unlock();
  if (closed) {
    save_in_order(*closed, version);
    after_room_closed(*closed);
  }
  if (!allowed) return refuse(allowed.error());
  return LiveRoom{*code, std::move(*allowed)};
}

std::size_t AgentRoomHub::recheck_rooms() {
  std::vector<std::string> codes;
  {
    std::lock_guard held(rooms_mutex_);
    for (const auto& [code, room] : rooms_) codes.push_back(code);
  }
  return static_cast<std::size_t>(
      std::ranges::count_if(codes, [this](const std::string& code) { return !live_room(code); }));
}

Result<bool> AgentRoomHub::save_rooms_settings_and_recheck(bool enabled) {
  const bool old = rooms_enabled(data_dir_);
  if (old == enabled) return enabled;
  std::unique_ptr<PendingAudit> record;
  if (audit_) {
    AuditEvent event = new_audit_event(AuditActor::gui(), "rooms_settings", AuditClass::audit);
    event.detail = fmt::format("enabled {}→{}", old, enabled);
    auto pending = audit_->audit_before_run(std::move(event));
    if (!pending) return fail(std::move(pending).error());
    record = std::move(*pending);
  }
  auto written = save_room_settings(data_dir_, RoomSettings{enabled});
  finish_audit_record(std::move(record), written);
  recheck_rooms();
  if (!written) return fail(std::move(written).error());
  return enabled;
}

void AgentRoomHub::after_room_closed(const Room& room) {
  (void)add_tombstone(files_, room.code);
  emit_room_changed(room);
  wake_existing_worker(room.code);
}

Result<Room> AgentRoomHub::create_room(std::string conversation_id, std::string connection_id, std::string owner_label,
                                       AiOptions options) {
  std::optional<std::string> chosen;
  {
    std::lock_guard held(rooms_mutex_);
    for (std::size_t attempt = 0; attempt < kCodeAttempts && !chosen; ++attempt) {
      std::string code = make_code_();
      if (is_canonical_room_code(code) && !rooms_.contains(code) && !room_code_taken(files_, code)) {
        chosen = std::move(code);
      }
    }
  }
  if (!chosen) return fail(AppError::internal("Could not find an unused room code."));
  if (auto tombstoned = add_tombstone(files_, *chosen); !tombstoned) return fail(std::move(tombstoned).error());
  Room room = new_room(*chosen, std::move(conversation_id), std::move(connection_id), std::move(owner_label),
                       std::move(options), now_ms());
  if (auto saved = save_room_file(files_, room); !saved) return fail(std::move(saved).error());
  {
    std::lock_guard held(rooms_mutex_);
    rooms_.insert_or_assign(room.code, room);
  }
  emit_room_changed(room);
  return room;
}

void AgentRoomHub::emit_room_changed(const Room& room) {
  const nlohmann::json payload = {
      {"code", room.code}, {"conversationId", room.conversation_id}, {"room", record::to_json_value(room_view(room))}};
  host_->emit_to_owner(room.owner_label, "room:changed", payload);
  change_notifier(room.code)->notify_all();
}

std::shared_ptr<ChangeNotifier> AgentRoomHub::change_notifier(std::string_view code) {
  std::lock_guard held(notifiers_mutex_);
  auto& slot = change_notifiers_[std::string(code)];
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
  worker_waker(code)->wake_one();
  std::lock_guard held(workers_mutex_);
  if (stopping_ || running_workers_.contains(code)) return;
  running_workers_.emplace(code);
  spawner_([self = shared_from_this(), owned = std::string(code)] { run_room_turn(owned, *self); });
}

void AgentRoomHub::wake_existing_worker(std::string_view code) {
  std::shared_ptr<WorkerWaker> waker;
  {
    std::lock_guard held(wakers_mutex_);
    auto found = worker_wakers_.find(code);
    if (found != worker_wakers_.end()) waker = found->second;
  }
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

NextQuestion AgentRoomHub::next_room_question(std::string_view code) {
  const std::int64_t now = now_ms();
  std::unique_lock held(rooms_mutex_);
  auto found = rooms_.find(code);
  if (found == rooms_.end() || !found->second.is_open()) return StopWork{};
  Room& room = found->second;
  if (room.paused) return IdleWork{};
  std::erase_if(room.queue, [&](std::uint64_t seq) {
    return std::ranges::none_of(room.messages, [seq](const RoomMessage& message) { return message.seq == seq; });
  });
  if (room.queue.empty()) return IdleWork{};
  auto pause_with_notice = [&](std::string_view notice) {
    post_system_notice(room, notice, now);
    const Room copy = room;
    const std::uint64_t version = next_version_locked(copy.code);
    held.unlock();
    save_in_order(copy, version);
    emit_room_changed(copy);
    return IdleWork{};
  };
  if (!answers_this_hour(room, now)) return pause_with_notice(kHourPauseNotice);
  if (!host_->window_is_open(room.owner_label)) {
    room.paused = std::string(kSessionClosedPause);
    return pause_with_notice(kSessionClosedPause);
  }
  if (!check_room_still_allowed(room)) {
    const Room copy = room;
    const std::uint64_t version = next_version_locked(copy.code);
    held.unlock();
    save_in_order(copy, version);
    after_room_closed(copy);
    return StopWork{};
  }
  const std::uint64_t first = room.queue.front();
  auto question = std::ranges::find(room.messages, first, &RoomMessage::seq);
  return AskQuestion{*question, room};
}

void AgentRoomHub::load_rooms() {
  std::vector<Room> loaded = load_room_files(files_, now_ms());
  std::vector<std::string> waiting;
  {
    std::lock_guard held(rooms_mutex_);
    for (Room& room : loaded) {
      if (room.is_open() && !room.queue.empty()) waiting.push_back(room.code);
      std::string code = room.code;
      rooms_.insert_or_assign(std::move(code), std::move(room));
    }
  }
  for (const std::string& code : waiting) wake_room_worker(code);
}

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
  if (!close_room(code, reason)) return fail(AppError::query(std::string(kNoOpenRoom)));
  if (auto tombstoned = add_tombstone(files_, code); !tombstoned) return tombstoned;
  wake_existing_worker(code);
  return {};
}

Result<void> AgentRoomHub::delete_room_file(std::string_view code) { return pelmar::delete_room_file(files_, code); }

void AgentRoomHub::remove_room(std::string_view code) {
  {
    std::lock_guard held(rooms_mutex_);
    if (auto found = rooms_.find(code); found != rooms_.end()) rooms_.erase(found);
  }
  // A change made before the removal may still be on its way to the file:
  // once its save is done no later one writes, and the file goes again.
  std::shared_ptr<RoomSaver> saver = room_saver(code);
  std::lock_guard held(saver->mutex);
  saver->saved = std::numeric_limits<std::uint64_t>::max();
  (void)pelmar::delete_room_file(files_, code);
}

std::function<Result<std::string>(std::string_view)> room_draft_sender(std::shared_ptr<AgentRoomHub> hub,
                                                                       std::string conversation_id) {
  return [hub = std::move(hub),
          conversation_id = std::move(conversation_id)](std::string_view text) -> Result<std::string> {
    // The room is not changed: the user's Send posts the draft, under the room's own rules.
    auto room = hub->open_room_of_conversation(conversation_id);
    if (!room) return fail(AppError::query("No agent room is open in this session"));
    hub->host().emit_to_owner(room->owner_label, "room:draft",
                              {{"code", room->code}, {"conversationId", room->conversation_id}, {"text", text}});
    return room->code;
  };
}

std::shared_ptr<AgentRoomHub> new_room_hub(const std::filesystem::path& data_dir,
                                           std::shared_ptr<ConversationKeyCache> keys, std::shared_ptr<RoomHost> host,
                                           std::function<std::string()> make_code, std::shared_ptr<AuditLog> audit) {
  return std::make_shared<AgentRoomHub>(data_dir, std::move(keys), std::move(host), std::move(make_code),
                                        std::move(audit));
}

}  // namespace pelmar
