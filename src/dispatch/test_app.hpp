// A headless application for command tests: a recording shell, the managed
// states, a task runtime and a dispatcher over the given table. `call`
// drives the dispatcher as the front end would and waits for the answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/app_handle.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/recording_shell.hpp"

namespace pelmar {

class TestApp {
 public:
  explicit TestApp(std::vector<CommandSpec> table = {}) : dispatcher_(std::move(table), app_) {}
  ~TestApp() { runtime_.shutdown(); }

  RecordingShell& shell() { return shell_; }
  StateRegistry& states() { return states_; }
  AppHandle& app() { return app_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // Calls a command by name with an arguments object (JSON text) from the
  // window with this label, and waits for its answer. A declined name is
  // answered as the shell would.
  Reply call(std::string_view name, std::string_view arguments_json = "{}", std::string_view label = "main") {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto future = answered->get_future();
    Invocation invocation{std::string(name), payload_from_text(arguments_json), std::string(label),
                          [answered](Reply reply) { answered->set_value(std::move(reply)); }};
    if (!dispatcher_.dispatch_command(std::move(invocation))) return Dispatcher::not_found(name);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Reply::rejected_text("test: no answer within 60 s");
    }
    return future.get();
  }

 private:
  RecordingShell shell_;
  StateRegistry states_;
  TaskRuntime runtime_{4};
  AppHandle app_{shell_, states_, runtime_};
  Dispatcher dispatcher_;
};

}  // namespace pelmar
