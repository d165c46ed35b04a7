// The managed states: one long-lived value per type, registered once at
// set-up and handed to commands by type. Registration happens before any
// command is dispatched; lookups afterwards take a shared lock only.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace pelmar {

class StateRegistry {
 public:
  // Registers the state of type T; a second registration of T is ignored,
  // as the shell's own registry does.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }

  // The state of type T, or null when none was registered. The state lives
  // as long as the registry.
  template <class T>
  T* find() const {
    std::shared_lock lock(mutex_);
    auto entry = states_.find(std::type_index(typeid(T)));
    if (entry == states_.end()) return nullptr;
    return static_cast<T*>(entry->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  // Owned here; shared_ptr<void> keeps each state's own deleter.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
};

}  // namespace pelmar
