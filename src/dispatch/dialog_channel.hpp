// Delivers a native dialog's answer exactly once: the answer itself, or none
// when the shell destroys the dialog's callback without calling it (the
// callback's copies share one channel, so the last one to go decides).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "dispatch/shell.hpp"

namespace pelmar {

class DialogChannel {
 public:
  using Deliver = std::function<void(std::optional<DialogAnswer>)>;
  explicit DialogChannel(Deliver deliver) : deliver_(std::move(deliver)) {}
  DialogChannel(const DialogChannel&) = delete;
  DialogChannel& operator=(const DialogChannel&) = delete;
  ~DialogChannel() {
    if (!sent_.exchange(true)) deliver_(std::nullopt);
  }

  void send(DialogAnswer answer) {
    if (!sent_.exchange(true)) deliver_(std::move(answer));
  }

 private:
  std::atomic<bool> sent_{false};
  const Deliver deliver_;
};

}  // namespace pelmar
