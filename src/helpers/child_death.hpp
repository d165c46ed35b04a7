// Children of this process must not outlive it: a killed window would leave
// an engine tool or an agent program running on the user's data.
#pragma once

namespace pelmar {

// In a child between fork and exec: it gets SIGKILL when the thread that
// forked it ends (with this process, however it ends), and ends at once
// when that has already happened. Async-signal-safe.
void die_with_parent(int parent_pid);

}  // namespace pelmar
