// The desktop mode: builds the application context, opens the native shell,
// sets the application up and runs the window event loop until the last
// window is gone. Runs on the process's main thread and never returns.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

// "--automation" among the arguments lets WebDriver control the windows
// (end-to-end tests only); every other argument is ignored.
[[noreturn]] void run(const std::vector<std::string>& arguments);

}  // namespace pelmar
