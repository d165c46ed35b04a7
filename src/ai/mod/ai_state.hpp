// What the assistant keeps in memory while the application runs: the
// running turn of each conversation, the agent sessions and their tool-server
// links, the tool server's address and the renderings a tool call waits for.
// Nothing of it is saved. One AiState is managed per run and shared by
// reference; "ai:event" payloads go out through a TurnEmitter.
//
// Locks: each map has its own mutex, held only for the map operation, except
// in reset_conversation. Wherever more than one is held the order is
// running, sessions, tool_links, then a CliSession's own lock; a ToolLink's
// lock is taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/cli/cli_probe.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/server_info.hpp"

namespace pelmar {

// Wakes every task waiting at the moment; a wake-up with nobody waiting is lost.
class TurnEndedSignal {
 public:
  void notify_all();
  // Waits for the next notify_all after this call, at most `limit`; whether it came.
  bool wait_for(std::chrono::milliseconds limit);
  // Subscribing before a look and waiting after it misses no notify_all in between.
  std::uint64_t subscribe();
  // Waits for a notify_all after `subscribe` gave `seen`, until the deadline; whether one came.
  bool wait_since(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

// One agent-program session. Shared; its fields are guarded by `mutex`.
struct CliSession {
  std::mutex mutex;
  std::string connection_key;  // owner label ":" connection id
  std::string session_id;
  std::string token;  // the tool server's bearer token, key of its ToolLink
  std::string model;
  std::string system;
  std::optional<ServerVersion> version;
  bool started = false;
  bool seed_history = false;
};

struct RunningTurn {
  std::string turn_id;
  std::function<void()> abort;  // stops the turn's task, and with it the agent program
};

using EmitFunction = std::function<void(const nlohmann::json& event)>;

struct TurnEmitter {
  std::string conversation_id;
  std::string turn_id;
  std::shared_ptr<const EmitFunction> emit;  // shared by the emitter's copies
};

TurnEmitter new_turn_emitter(std::string conversation_id, std::string turn_id, EmitFunction emit);
// Sets the event's "conversationId" and "turnId" to the emitter's, then emits it.
void emit_turn_event(const TurnEmitter& emitter, nlohmann::json event);

struct ToolContext;

// The tool server's view of one session: the chat connection's engine, and
// the running turn's tool context and emitter (none between turns).
struct ToolLink {
  std::mutex mutex;
  Engine engine = Engine::postgres;            // set when the link is made
  std::shared_ptr<const ToolContext> context;  // guarded by mutex
  std::optional<TurnEmitter> emitter;          // guarded by mutex
};

template <class Map>
struct Guarded {
  std::mutex mutex;
  Map map;  // guarded by mutex
};

struct AiState {
  TurnEndedSignal turn_ended;
  Guarded<std::map<std::string, std::shared_ptr<CliSession>, std::less<>>> sessions;
  Guarded<std::map<std::string, std::shared_ptr<ToolLink>, std::less<>>> tool_links;
  Guarded<std::map<std::string, RunningTurn, std::less<>>> running;
  Guarded<std::map<std::string, std::promise<std::optional<std::string>>, std::less<>>> chart_acks;
  // What each installed agent program accepts, for the run of the application.
  CliProbeCache cli_probe;

  // The tool server's URL, set at most once: turns that come while `start`
  // runs wait for it, and a failed start leaves it unset for the next turn.
  Result<std::string> tool_server_url(const std::function<Result<std::string>()>& start);

 private:
  std::mutex url_mutex_;
  std::optional<std::string> url_;  // guarded by url_mutex_
};

// Forgets the running turn (aborted, without an event), the sessions and the
// tool links of each id: the conversation's own session and its room
// sessions (id "#room:" code). Cannot fail; wakes turn_ended.
void reset_conversation(AiState& ai, const std::vector<std::string>& ids);

// When an owner window closes: resets the sessions made for it (their
// connection key starts with the owner label and ":").
void reset_window_sessions(AiState& ai, std::string_view owner);

}  // namespace pelmar
