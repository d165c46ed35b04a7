// What depends on the saved connections and must look at them again after
// a profile was saved or deleted (the agent rooms close those that may no
// longer run). Registered as a managed state; absent, nothing is told.
#pragma once

namespace pelmar {

class ConnectionWatch {
 public:
  virtual ~ConnectionWatch() = default;
  virtual void connections_changed() = 0;
};

}  // namespace pelmar
