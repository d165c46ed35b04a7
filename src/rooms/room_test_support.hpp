// A hub over a scratch data directory with a scripted host: the owner's
// window is open, the conversation is free, and each turn answers what the
// test queued (or echoes the prompt's length). Events are recorded.
// run_second_instance forks a second desktop instance over the same folder.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/store/conversation_seal.hpp"
#include "atomic_file/test_folder.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_test_support.hpp"
#include "conn_io/connection_store.hpp"
#include "credentials/memory_store.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_files.hpp"
#include "rooms/room_hub.hpp"

namespace pelmar::room_test {

inline constexpr std::string_view kConversation = "c0ffee00-0000-4000-8000-000000000001";

inline AiOptions sonnet() { return AiOptions{"sonnet", "low", 100, false, std::nullopt, std::nullopt, false}; }

struct Event {
  std::string label;
  std::string name;
  nlohmann::json payload;
};

// Stands in for the desktop side of the hub. Hub workers call the overrides on their own threads
// while the test thread queues answers and reads what was recorded, so the containers are reached
// only under mutex_.
class ScriptedHost final : public RoomHost {
 public:
  RoomResult<std::string> run_assistant_turn(AgentRoomHub&, const Room&, const RoomMessage& question,
                                             const std::string& prompt) override {
    const int running = ++running_;
    max_running_ = std::max(max_running_.load(), running);
    // Used when no answer is queued: question 7 gets "answer to #7".
    RoomResult<std::string> answer = std::string("answer to #") + std::to_string(question.seq);
    {
      // Recording the prompt and taking the answer happen under one lock, so with concurrent turns
      // the order of prompts_ is also the order in which queued answers were handed out.
      std::lock_guard held(mutex_);
      prompts_.push_back(prompt);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    --running_;
    return answer;
  }
  bool window_is_open(std::string_view label) override { return label == open_window; }
  bool connection_is_live(const Room&) override { return connected; }
  // The timeout is ignored: a held conversation waits until release, and any other returns at
  // once. The result is whatever idle says after the wait, so a test can also report a
  // conversation that stayed busy.
  bool wait_until_idle(std::string_view conversation_id, std::chrono::seconds) override {
    std::unique_lock held(mutex_);
    released_.wait(held, [&] { return conversation_id != held_conversation_; });
    return idle;
  }
  // The conversation stays busy (its worker waits) until released.
  void hold(std::string_view conversation_id) {
    std::lock_guard held(mutex_);
    // Only one conversation is held at a time; a second call replaces the first and wakes no
    // waiter.
    held_conversation_ = std::string(conversation_id);
  }
  void release() {
    {
      // The name is cleared under the mutex the waiters check it with, so none can miss the
      // change. The notify comes after unlocking and wakes all, as several workers may be waiting.
      std::lock_guard held(mutex_);
      held_conversation_.clear();
    }
    released_.notify_all();
  }
  void emit_to_owner(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard held(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }

  void tell_windows(std::string_view id, std::string text) override {
    std::lock_guard held(mutex_);
    told_.emplace_back(std::string(id), std::move(text));
  }

  // Answers are used first in, first out, one for each turn. Queue a refusal here to make a turn
  // fail.
  void queue_answer(RoomResult<std::string> answer) {
    std::lock_guard held(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Event> events() {
    // Returns a copy, so the test can look through it while workers go on adding events.
    std::lock_guard held(mutex_);
    return events_;
  }
  // What the windows were told, as (id, text).
  std::vector<std::pair<std::string, std::string>> told() {
    std::lock_guard held(mutex_);
    return told_;
  }
  std::vector<std::string> prompts() {
    std::lock_guard held(mutex_);
    return prompts_;
  }
  int max_running() const { return max_running_; }

  // Matches the owner label make_room gives, so the owner's window counts as open unless a test
  // changes this.
  std::string open_window = "main";
  std::atomic<bool> idle{true};
  std::atomic<bool> connected{true};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::string held_conversation_;
  std::deque<RoomResult<std::string>> answers_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> told_;
  std::vector<std::string> prompts_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

// A forked instance's exit status; -1 when it didn't exit.
inline int exit_status_of(pid_t child) {
  int status = 0;
  // WEXITSTATUS means something only after a normal exit, so a child ended by a signal gives -1.
  // Real exit statuses are 0 to 255 and can't be mistaken for it.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The default id is the connection make_room opens its rooms on, so the two must stay the same.
inline ConnectionConfig profile(std::string id = "conn-1") {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = "Orders";
  config.engine = Engine::postgres;
  config.mcp_access = McpAccess::read;
  return config;
}

class HubFixture {
 public:
  // The members, the hub included, are built before this body runs; the settings and the profile
  // are written before a test can create a room.
  HubFixture() {
    (void)save_room_settings(data_dir(), RoomSettings{true});
    save_profiles({profile()});
  }
  ~HubFixture() {
    // Must come before stopping the workers: a worker held in wait_until_idle has no timeout and
    // would stay blocked.
    host->release();
    hub->stop_workers();
  }

  const std::filesystem::path& data_dir() const { return folder.path(); }
  void save_profiles(const std::vector<ConnectionConfig>& list) {
    (void)save_connections_file(folder / "connections.json", list);
  }
  Room make_room(std::string_view conversation = kConversation) {
    // The result is dereferenced without a check, so use this only where creation must succeed;
    // call create_room directly to test a refusal.
    return *hub->create_room(std::string(conversation), "conn-1", "main", sonnet());
  }

  // Members are built in this order and destroyed in reverse. The key cache needs credentials, the
  // audit log needs the folder, and the hub needs all of them, so it stays last.
  MemoryCredentialStore credentials;
  atomic_file::testing_support::TestFolder folder;
  std::shared_ptr<ConversationKeyCache> keys = std::make_shared<ConversationKeyCache>(credentials);
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<audit::ChainedAuditLog> audit_log =
      audit::open_audit_log(folder.path(), audit::testing_support::keyed());
  std::shared_ptr<AgentRoomHub> hub = new_room_hub(
      folder.path(), keys, host, [] { return generate_room_code(); }, audit_log);
};

// A second desktop instance on the same data folder, in a process of its
// own, with its own hub over the same files (and the same key); `work`
// answers its exit status.
inline pid_t run_second_instance(const HubFixture& fixture, const std::function<int(AgentRoomHub&)>& work) {
  // The child gets a copy of the memory but only the calling thread. The workers of the fixture's
  // hub don't exist there, so it builds a hub of its own.
  const pid_t child = ::fork();
  // The parent returns at once; pass the pid to exit_status_of to wait for the child and get what
  // work returned.
  if (child != 0) return child;
  auto second = new_room_hub(
      fixture.data_dir(), fixture.keys, std::make_shared<ScriptedHost>(), [] { return generate_room_code(); }, nullptr);
  second->load_rooms();
  // The child then leaves through _exit, which runs no destructors. A normal return would carry on
  // with the test in the child and tear down the fixture, whose scratch folder the parent still
  // uses.
  second->watch_room_files(std::chrono::milliseconds(50));
  ::_exit(work(*second));
}

}  // namespace pelmar::room_test
