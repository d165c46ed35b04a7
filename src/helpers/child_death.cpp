/*
 * Ties a forked child's life to its parent through the kernel's parent-death signal.
 */
#include "helpers/child_death.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace pelmar {

void die_with_parent(int parent_pid) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after the request, so a parent that died before it is noticed too.
  if (::getppid() != parent_pid) ::_exit(127);
}

}  // namespace pelmar
