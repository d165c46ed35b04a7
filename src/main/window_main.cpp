#include <sys/prctl.h>

#include <string>
#include <vector>

#include "dispatch/task_runtime.hpp"
#include "helpers/programs.hpp"
#include "lib/desktop_app.hpp"

int main(int argc, char** argv) {
  // `pelmar` hands the window over to this program in its own process: the process keeps the name it was
  // started by.
  ::prctl(PR_SET_NAME, std::string(pelmar::kCommandLineProgram).c_str());
  pelmar::bound_thread_arenas();
  pelmar::run(std::vector<std::string>(argv, argv + argc));
}
