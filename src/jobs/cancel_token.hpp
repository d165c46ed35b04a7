// The cancel signal of one job: triggered once, from any thread, and seen by
// every copy. Job bodies test it between steps or wait on it; a body that
// must break out of a blocking call registers a std::stop_callback on
// stop_token().
#pragma once

#include <chrono>
#include <stop_token>

namespace pelmar {

class CancelToken {
 public:
  // A fresh signal that nobody has triggered.
  CancelToken() = default;

  // Triggers the signal; later calls change nothing. Thread-safe.
  void trigger() { source_.request_stop(); }
  bool triggered() const { return source_.stop_requested(); }

  // Waits until the signal is triggered or the time is up; answers
  // triggered().
  bool wait_for(std::chrono::milliseconds limit) const;

  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  // Copies share one stop state; std::stop_source is thread-safe by itself.
  std::stop_source source_;
};

}  // namespace pelmar
