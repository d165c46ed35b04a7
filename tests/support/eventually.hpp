// Polling for what another thread or process does: a generous bound, so
// that a loaded machine only waits longer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelmar::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelmar::test
