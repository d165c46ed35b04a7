/*
 * Links a room hub to the app's assistant: it gathers the services held in the app's state, starts
 * a turn in the room's conversation and blocks until that turn reports how it ended. The turn's
 * events go out through an emitter that first announces the question to the owner's windows. The
 * other methods answer questions about windows, connections and idle conversations, or pass on
 * events and notices. State is looked up on each call, so a missing service leads to a refusal, a
 * default answer or silence.
 */
#include "lib/room_host.hpp"

#include <atomic>
#include <chrono>

#include "ai/bridge/tool_server.hpp"
#include "ai/bridge/turn_start.hpp"
#include "ai/mod/ai_state.hpp"
#include "ai/store/conversation_store.hpp"
#include "audit/audit_event.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/shell.hpp"
#include "dispatch/window_events.hpp"
#include "dispatch/window_labels.hpp"
#include "dispatch/window_notices.hpp"
#include "registry/connection_registry.hpp"
#include "rooms/room_worker.hpp"
#include "storymap/story_store.hpp"

namespace pelmar {
namespace {

// Compared by equality with the error message of start_turn, and this match alone marks a failure
// as worth a retry. If the two wordings drift apart, a busy conversation is refused on the first
// attempt.
constexpr std::string_view kBusy = "The assistant is still working on the previous message.";
// Attempts are numbered from 0, so a conversation that stays busy gets at most six starts, 0 to 5,
// with five waits between them.
constexpr int kBusyRetries = 5;
// A turn's own limits end it long before this; the wait only bounds a lost report.
constexpr std::chrono::hours kTurnReportLimit{24};

template <class T>
std::shared_ptr<T> unowned(T* state) {
  // The aliasing constructor with an empty owner gives a pointer that is non-null but owns
  // nothing, so dropping the last copy deletes nothing. The state must therefore outlive every
  // copy. The null check keeps a missing service recognizable as null.
  return state != nullptr ? std::shared_ptr<T>(std::shared_ptr<void>(), state) : nullptr;
}

// "room:turn" with the first event of the turn, then every event as "ai:event" to every window.
EmitFunction room_turn_emitter(Shell& shell, const Room& room, const RoomMessage& question) {
  // Held through a shared pointer because copying a std::function copies its captures, and all
  // copies must agree on whether the announcement went out. The atomic exchange lets one caller
  // through even if events arrive on several threads.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The room and question fields are copied into the closure, which may be called after the
  // referenced arguments are gone. The shell is kept by reference and must outlive the emitter.
  return [&shell, sent, owner = room.owner_label, conversation = room.conversation_id, code = room.code,
          from = question.from_name, text = question.text, seq = question.seq](const nlohmann::json& event) {
    if (!sent->exchange(true)) {
      const auto turn = event.find("turnId");
      const nlohmann::json payload = {
          {"code", code}, {"conversationId", conversation},
          {"from", from}, {"seq", seq},
          {"text", text}, {"turnId", turn != event.end() ? *turn : nlohmann::json(nullptr)}};
      shell.emit_to(owner, "room:turn", payload);
      shell.emit_to("assistant-" + owner, "room:turn", payload);
    }
    shell.emit_all(kAssistantEvent, event);
  };
}

class AppRoomHost final : public RoomHost {
 public:
  AppRoomHost(AppHandle& app, std::function<Result<std::string>()> start_tool_server)
      : app_(app), start_tool_server_(std::move(start_tool_server)) {}

  RoomResult<std::string> run_assistant_turn(AgentRoomHub& hub, const Room& room, const RoomMessage& question,
                                             const std::string& prompt) override {
    auto* store = app_.states().find<ConnectionStore>();
    auto* registry = app_.states().find<ConnectionRegistry>();
    auto* ai = app_.states().find<AiState>();
    auto* conversations = app_.states().find<ConversationStore>();
    if (store == nullptr || registry == nullptr || ai == nullptr || conversations == nullptr) {
      return refuse("the assistant is not available");
    }
    TurnServices services{.store = *store,
                          .registry = *registry,
                          .ai = *ai,
                          .conversations = *conversations,
                          .runtime = app_.runtime(),
                          .audit_log = unowned(app_.states().find<AuditLog>()),
                          .kept_books = nullptr,
                          .stories = unowned(app_.states().find<StoryStore>()),
                          .policies = unowned(app_.states().find<KeptPolicyCaches>()),
                          .chat_maps = nullptr,
                          .start_tool_server = start_tool_server_,
                          .room_drafts = {}};
    if (!services.start_tool_server) {
      services.start_tool_server = [ai] { return start_tool_server(unowned(ai)); };
    }
    // shared_from_this needs a hub that is already owned by a shared_ptr. The lambda itself holds
    // only a reference, so the hub must outlive the use of these services.
    services.room_drafts = [&hub](const std::string& conversation_id) {
      return room_draft_sender(hub.shared_from_this(), conversation_id);
    };
    for (int attempt = 0;; ++attempt) {
      // Built afresh in each round because the request is moved into start_turn; the new emitter
      // also starts with its announcement unsent.
      TurnRequest request{.owner = room.owner_label,
                          .assistant_dir = store->conversations_folder().parent_path(),
                          .emit = room_turn_emitter(app_.shell(), room, question),
                          .conversation_id = room.conversation_id,
                          .connection_id = room.connection_id,
                          .database = std::nullopt,
                          .text = prompt,
                          .options = room.options,
                          .attachments = {},
                          .extra_connections = {},
                          .files = {}};
      auto started = start_turn(services, std::move(request));
      if (started) return outcome_of(*started->outcome);
      if (started.error().message != kBusy || attempt >= kBusyRetries) return refuse(started.error().message);
      if (!wait_until_turn_idle(*ai, room.conversation_id, kFreeConversationLimit)) {
        return refuse("this session stayed busy");
      }
    }
  }

  bool window_is_open(std::string_view label) override {
    const auto labels = app_.shell().window_labels();
    return std::ranges::find(labels, label) != labels.end();
  }

  bool connection_is_live(const Room& room) override {
    auto* registry = app_.states().find<ConnectionRegistry>();
    // A missing registry counts as live, which leaves the refusal to run_assistant_turn.
    return registry == nullptr ||
           registry->get_live_connection(scoped_key_for_owner(room.owner_label, room.connection_id)) != nullptr;
  }

  bool wait_until_idle(std::string_view conversation_id, std::chrono::seconds limit) override {
    auto* ai = app_.states().find<AiState>();
    return ai == nullptr || wait_until_turn_idle(*ai, std::string(conversation_id), limit);
  }

  void emit_to_owner(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    app_.shell().emit_to(label, event, payload);
    app_.shell().emit_to("assistant-" + std::string(label), event, payload);
  }

  void tell_windows(std::string_view id, std::string text) override {
    if (auto* notices = app_.states().find<WindowNotices>()) notices->add(std::string(id), std::move(text));
  }

 private:
  static RoomResult<std::string> outcome_of(const TurnOutcome& outcome) {
    // Blocks the calling thread until the turn reports. A wait that runs out with not_yet is
    // answered like a stop.
    const TurnOutcome::Ending ending = outcome.wait_for(kTurnReportLimit);
    switch (ending.state) {
      case TurnOutcome::State::answered: return ending.text;
      case TurnOutcome::State::failed: return refuse(ending.text.empty() ? "the turn failed" : ending.text);
      case TurnOutcome::State::stopped:
      case TurnOutcome::State::not_yet: break;
    }
    return refuse("the turn was stopped");
  }

  AppHandle& app_;
  const std::function<Result<std::string>()> start_tool_server_;
};

}  // namespace

std::shared_ptr<RoomHost> new_app_room_host(AppHandle& app, std::function<Result<std::string>()> start_tool_server) {
  return std::make_shared<AppRoomHost>(app, std::move(start_tool_server));
}

}  // namespace pelmar
