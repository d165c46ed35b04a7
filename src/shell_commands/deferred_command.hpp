// Task commands whose answer arrives later through a callback (a native
// dialog answering on the shell's thread), so no worker thread waits for it.
// Parameters are declared and read exactly as for command::task; the handler
// takes an Answer<R> first, then the parameters, and calls the answer once,
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

template <class R>
using Answer = std::function<void(Result<R>)>;

template <class R, class Handler, class... Params>
CommandSpec deferred_task(std::string_view name, Handler handler, Params... params) {
  std::vector<std::string_view> keys;
  (
      [&] {
        if (auto key = command::argument_key_of(params)) keys.push_back(*key);
      }(),
      ...);
  auto run = [handler = std::move(handler), params = std::tuple<Params...>(params...)](const Invocation& invocation,
                                                                                       AppHandle& app) {
    const CallContext call{invocation, app};
    std::tuple<std::optional<typename Params::Value>...> values;
    std::optional<std::string> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (failure) return;
            auto value = std::get<I>(params).obtain(call);
            if (!value) failure = std::move(value).error();
            else std::get<I>(values).emplace(std::move(*value));
          }(),
          ...);
    }(std::index_sequence_for<Params...>{});
    if (failure) {
      invocation.responder(Reply::rejected_text(*failure));
      return;
    }
    Answer<R> answer = [responder = invocation.responder](Result<R> result) {
      responder(command::reply_for<R>(std::move(result)));
    };
    std::apply([&](auto&... value) { std::invoke(handler, std::move(answer), std::move(*value)...); }, values);
  };
  return CommandSpec{name, Execution::task, std::move(keys), std::move(run)};
}

}  // namespace pelmar
