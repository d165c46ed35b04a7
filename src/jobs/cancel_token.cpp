#include "jobs/cancel_token.hpp"

#include <condition_variable>
#include <mutex>

namespace pelmar {

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  // A private mutex and condition: the stop token itself wakes the wait, so
  // nothing has to be shared between the waiter and whoever triggers.
  std::mutex wait_mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(wait_mutex);
  woken.wait_for(lock, source_.get_token(), limit, [] { return false; });
  return triggered();
}

}  // namespace pelmar
