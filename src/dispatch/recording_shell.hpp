// A Shell for tests: records every event with its target, in order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/shell.hpp"

namespace pelmar {

class RecordingShell : public Shell {
 public:
  struct Event {
    std::optional<std::string> label;  // absent: sent to every window
    std::string name;
    nlohmann::json payload;
  };

  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), payload});
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }

  void set_windows(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(labels);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> matching;
    for (const auto& event : events_) {
      if (event.name.starts_with(prefix)) matching.push_back(event);
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;         // guarded by mutex_
  std::vector<std::string> windows_;  // guarded by mutex_
};

}  // namespace pelmar
