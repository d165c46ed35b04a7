// The application-wide query settings the statement runners read. Lives for
// the process and is never saved.
#pragma once

#include <atomic>

namespace pelmar {

// Managed state. No lock: runners on the task runtime load the flag for each
// statement while set_query_options may store it.
struct QueryOptionsState {
  // Whether a MySQL statement also asks the server for its warnings. Off
  // until the front end first sends its options.
  std::atomic<bool> mysql_warnings{false};
};

}  // namespace pelmar
