// The command table's row type and the templates that derive each command's
// wrapper from one declaration:
//
//   command::task("list_jobs", &list_jobs, command::window(), command::state<JobRegistry>("jobs"))
//   command::sync("write_text_file", &write_text_file, command::arg<std::string>("path"),
//                 command::arg<std::string>("contents"), command::state<SaveGrants>("grants"))
//
// The handler takes the parameters in declaration order (an argument as its
// value, an optional argument as std::optional, a state as a reference, the
// calling window as CallingWindow, the application as AppHandle&) and
// returns Result<R>; R is written with the record machinery.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/app_handle.hpp"
#include "errors/app_error.hpp"
#include "records/json_node.hpp"
#include "records/record_io.hpp"

namespace pelmar {

// How a call is answered: resolved with a JSON body, or rejected with a JSON
// value (an AppError object or a string), both as JSON text.
struct Reply {
  enum class Outcome { resolved, rejected };
  Outcome outcome = Outcome::resolved;
  std::string json;

  static Reply resolved(std::string body) { return {Outcome::resolved, std::move(body)}; }
  static Reply rejected_text(std::string_view text);
  static Reply rejected_error(const AppError& error);
};

// Answers a call exactly once; may be called from any thread.
using Responder = std::function<void(Reply)>;

// The payload of a call: the arguments object, or raw bytes (which no
// command accepts).
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<json::Node, BytesPayload>;

struct Invocation {
  std::string command;
  Payload payload;
  std::string window_label;
  Responder responder;
};

// Builds the payload of an arguments object given as JSON text. A repeated
// key keeps its last value; text that is not JSON has no keys.
Payload payload_from_text(std::string_view arguments_json);

// The calling window's label, injected into commands that ask for it.
struct CallingWindow {
  std::string label;
};

enum class Execution { synchronous, task };

// What one call sees while its parameters are read.
struct CallContext {
  const Invocation& invocation;
  AppHandle& app;
};

// One row of the command table.
struct CommandSpec {
  std::string_view name;
  Execution execution;
  std::vector<std::string_view> argument_keys;  // in parameter order
  // Reads the parameters, runs the handler and answers the responder.
  std::function<void(const Invocation&, AppHandle&)> run;
};

namespace command {

// Parameter failures are plain texts answered as JSON strings.
using ParamResult = Expected<void, std::string>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The answer to a call without a required argument.
std::string missing_argument(std::string_view key, std::string_view command);
// The answer to a call whose command needs a state the application does not manage.
std::string state_not_managed(std::string_view name, std::string_view command);

// Finds the value under a key in the payload; bytes and non-objects have none.
struct ArgumentLookup {
  const json::Node* value = nullptr;
  std::optional<std::string> failure;
};
ArgumentLookup look_up_argument(const CallContext& call, std::string_view key);

template <class T>
struct Arg {
  using Value = T;
  std::string_view key;
  Expected<T, std::string> obtain(const CallContext& call) const {
    auto lookup = look_up_argument(call, key);
    if (lookup.failure) return Unexpected<std::string>(std::move(*lookup.failure));
    if (lookup.value == nullptr) return Unexpected<std::string>(missing_argument(key, call.invocation.command));
    auto value = record::read_node<T>(*lookup.value);
    if (!value) return Unexpected<std::string>(invalid_args(key, call.invocation.command, value.error()));
    return std::move(*value);
  }
};

template <class T>
struct OptArg {
  using Value = std::optional<T>;
  std::string_view key;
  Expected<std::optional<T>, std::string> obtain(const CallContext& call) const {
    auto lookup = look_up_argument(call, key);
    if (lookup.failure) return Unexpected<std::string>(std::move(*lookup.failure));
    if (lookup.value == nullptr || lookup.value->is_null()) return std::optional<T>();
    auto value = record::read_node<T>(*lookup.value);
    if (!value) return Unexpected<std::string>(invalid_args(key, call.invocation.command, value.error()));
    return std::optional<T>(std::move(*value));
  }
};

template <class T>
struct StateParam {
  using Value = std::reference_wrapper<T>;
  std::string_view name;
  Expected<std::reference_wrapper<T>, std::string> obtain(const CallContext& call) const {
    T* state = call.app.states().template find<T>();
    if (state == nullptr) return Unexpected<std::string>(state_not_managed(name, call.invocation.command));
    return std::ref(*state);
  }
};

struct WindowParam {
  using Value = CallingWindow;
  Expected<CallingWindow, std::string> obtain(const CallContext& call) const {
    return CallingWindow{call.invocation.window_label};
  }
};

struct AppParam {
  using Value = std::reference_wrapper<AppHandle>;
  Expected<std::reference_wrapper<AppHandle>, std::string> obtain(const CallContext& call) const {
    return std::ref(call.app);
  }
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr OptArg<T> opt(std::string_view key) {
  return {key};
}
template <class T>
constexpr StateParam<T> state(std::string_view name) {
  return {name};
}
constexpr WindowParam window() { return {}; }
constexpr AppParam app() { return {}; }

template <class P>
constexpr std::optional<std::string_view> argument_key_of(const P& param) {
  if constexpr (requires { param.key; })
    return param.key;
  else
    return std::nullopt;
}

// Writes a handler's result as the reply body.
template <class R>
Reply reply_for(Result<R> result) {
  if (!result) return Reply::rejected_error(result.error());
  if constexpr (std::is_void_v<R>) {
    return Reply::resolved("null");
  } else {
    auto body = record::to_compact_json(*result);
    if (!body) return Reply::rejected_text("JSON error: " + body.error());
    return Reply::resolved(std::move(*body));
  }
}

// Obtains every parameter in order. At the first failure the call is
// answered with its text and nothing is returned.
template <class... Params>
std::optional<std::tuple<std::optional<typename Params::Value>...>> obtain_parameters(
    const std::tuple<Params...>& params, const Invocation& invocation, AppHandle& app) {
  const CallContext call{invocation, app};
  std::tuple<std::optional<typename Params::Value>...> values;
  std::optional<std::string> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (failure) return;
          auto value = std::get<I>(params).obtain(call);
          if (!value)
            failure = std::move(value).error();
          else
            std::get<I>(values).emplace(std::move(*value));
        }(),
        ...);
  }
  (std::index_sequence_for<Params...>{});
  if (failure) {
    invocation.responder(Reply::rejected_text(*failure));
    return std::nullopt;
  }
  return values;
}

template <class Handler, class... Params>
void run_command(const Handler& handler, const std::tuple<Params...>& params, const Invocation& invocation,
                 AppHandle& app) {
  auto values = obtain_parameters(params, invocation, app);
  if (!values) return;
  auto result = std::apply([&](auto&... value) { return std::invoke(handler, std::move(*value)...); }, *values);
  invocation.responder(reply_for(std::move(result)));
}

template <class... Params>
std::vector<std::string_view> argument_keys(const Params&... params) {
  std::vector<std::string_view> keys;
  (
      [&] {
        if (auto key = argument_key_of(params)) keys.push_back(*key);
      }(),
      ...);
  return keys;
}

template <class Handler, class... Params>
CommandSpec make(std::string_view name, Execution execution, Handler handler, Params... params) {
  return CommandSpec{
      name, execution, argument_keys(params...),
      [handler = std::move(handler), params = std::tuple<Params...>(params...)](
          const Invocation& invocation, AppHandle& app) { run_command(handler, params, invocation, app); }};
}

// A command run on the event-loop thread inside the call.
template <class Handler, class... Params>
CommandSpec sync(std::string_view name, Handler handler, Params... params) {
  return make(name, Execution::synchronous, std::move(handler), params...);
}

// A command run as its own task on the task runtime.
template <class Handler, class... Params>
CommandSpec task(std::string_view name, Handler handler, Params... params) {
  return make(name, Execution::task, std::move(handler), params...);
}

// A task command whose answer arrives later through a callback (a native
// dialog answering on the shell's thread), so no worker thread waits for it.
// The handler takes an Answer<R> first, then the parameters, and calls the
// answer once, from any thread.
template <class R>
using Answer = std::function<void(Result<R>)>;

template <class R, class Handler, class... Params>
CommandSpec deferred(std::string_view name, Handler handler, Params... params) {
  return CommandSpec{
      name, Execution::task, argument_keys(params...),
      [handler = std::move(handler), params = std::tuple<Params...>(params...)](const Invocation& invocation,
                                                                                AppHandle& app) {
        auto values = obtain_parameters(params, invocation, app);
        if (!values) return;
        Answer<R> answer = [responder = invocation.responder](Result<R> result) {
          responder(reply_for<R>(std::move(result)));
        };
        std::apply([&](auto&... value) { std::invoke(handler, std::move(answer), std::move(*value)...); }, *values);
      }};
}

}  // namespace command
}  // namespace pelmar
