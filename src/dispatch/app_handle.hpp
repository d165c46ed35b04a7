// The application handle injected into commands that need the shell, the
// managed states or the task runtime. It outlives every command and task.
#pragma once

#include "dispatch/shell.hpp"
#include "dispatch/states.hpp"
#include "dispatch/task_runtime.hpp"

namespace pelmar {

class AppHandle {
 public:
  AppHandle(Shell& shell, StateRegistry& states, TaskRuntime& runtime)
      : shell_(shell), states_(states), runtime_(runtime) {}

  Shell& shell() const { return shell_; }
  StateRegistry& states() const { return states_; }
  TaskRuntime& runtime() const { return runtime_; }

 private:
  Shell& shell_;
  StateRegistry& states_;
  TaskRuntime& runtime_;
};

}  // namespace pelmar
