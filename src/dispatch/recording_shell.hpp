// A Shell for tests: records every event with its target, in order, every
// file dialog it is asked to show, and the files added to the file-access
// scope. Tests script what the next dialogs answer.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
  void emit_all_text(std::string_view event, std::string payload_json) override {
    nlohmann::json payload = nlohmann::json::parse(payload_json);
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), std::move(payload)});
    texts_.push_back(std::move(payload_json));
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }

  // Answers with the next scripted outcome at once; without one the dialog
  // stays open until answer_dialog() or drop_dialog().
  void show_file_dialog(FileDialogRequest request, DialogCallback on_answer) override {
    std::optional<std::optional<DialogAnswer>> outcome;
    {
      std::lock_guard lock(mutex_);
      dialog_requests_.push_back(std::move(request));
      if (scripted_dialogs_.empty()) {
        open_dialogs_.push_back(std::move(on_answer));
        return;
      }
      outcome = std::move(scripted_dialogs_.front());
      scripted_dialogs_.pop_front();
    }
    if (*outcome) on_answer(std::move(**outcome));
  }
  Result<void> allow_file_in_scope(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    if (scope_failure_) return fail(AppError::internal(*scope_failure_));
    scoped_files_.push_back(file);
    return {};
  }

  // Answers with the next scripted answer at once, else as a closed box.
  void show_message_box(MessageBoxRequest request, MessageBoxCallback on_answer) override {
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      message_boxes_.push_back(std::move(request));
      if (!scripted_boxes_.empty()) {
        accepted = scripted_boxes_.front();
        scripted_boxes_.pop_front();
      }
    }
    on_answer(accepted);
  }
  Result<void> reveal_in_file_manager(const std::filesystem::path& target) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(target);
    return {};
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }
  void script_message_box(bool accepted) {
    std::lock_guard lock(mutex_);
    scripted_boxes_.push_back(accepted);
  }
  std::vector<MessageBoxRequest> message_boxes() const {
    std::lock_guard lock(mutex_);
    return message_boxes_;
  }

  void set_windows(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(labels);
  }
  // The payloads that came as JSON text (emit_all_text), in order, as they came.
  std::vector<std::string> payload_texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The newest event that matches, searched in place: a test polling for the
  // end of a long stream would otherwise copy every row event on each poll.
  template <typename Match>
  std::optional<Event> newest_event(Match matches) const {
    std::lock_guard lock(mutex_);
    for (auto event = events_.rbegin(); event != events_.rend(); ++event) {
      if (matches(*event)) return *event;
    }
    return std::nullopt;
  }
  std::vector<Event> events_named(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> matching;
    for (const auto& event : events_) {
      if (event.name.starts_with(prefix)) matching.push_back(event);
    }
    return matching;
  }

  // The next dialog answers this (a path, no path for a cancel, or an error
  // text made with Unexpected).
  void script_dialog(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    scripted_dialogs_.emplace_back(std::move(answer));
  }
  // The next dialog's callback is destroyed without an answer.
  void script_dialog_drop() {
    std::lock_guard lock(mutex_);
    scripted_dialogs_.emplace_back(std::nullopt);
  }
  // Answers the oldest open dialog; false when none is open.
  bool answer_dialog(DialogAnswer answer) {
    auto callback = take_open_dialog();
    if (!callback) return false;
    (*callback)(std::move(answer));
    return true;
  }
  // Destroys the oldest open dialog's callback unanswered.
  bool drop_dialog() { return take_open_dialog().has_value(); }
  std::vector<FileDialogRequest> dialog_requests() const {
    std::lock_guard lock(mutex_);
    return dialog_requests_;
  }
  std::size_t open_dialog_count() const {
    std::lock_guard lock(mutex_);
    return open_dialogs_.size();
  }

  // While set, adding to the file-access scope fails with this text.
  void set_scope_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    scope_failure_ = std::move(text);
  }
  std::vector<std::filesystem::path> scoped_files() const {
    std::lock_guard lock(mutex_);
    return scoped_files_;
  }

 private:
  std::optional<DialogCallback> take_open_dialog() {
    std::lock_guard lock(mutex_);
    if (open_dialogs_.empty()) return std::nullopt;
    DialogCallback callback = std::move(open_dialogs_.front());
    open_dialogs_.pop_front();
    return callback;
  }

  // Callbacks run outside mutex_: they may call back into the shell.
  mutable std::mutex mutex_;
  std::vector<Event> events_;                                 // guarded by mutex_
  std::vector<std::string> texts_;                            // guarded by mutex_
  std::vector<std::string> windows_;                          // guarded by mutex_
  std::vector<FileDialogRequest> dialog_requests_;            // guarded by mutex_
  std::deque<std::optional<DialogAnswer>> scripted_dialogs_;  // guarded by mutex_; nullopt drops
  std::deque<DialogCallback> open_dialogs_;                   // guarded by mutex_
  std::optional<std::string> scope_failure_;                  // guarded by mutex_
  std::vector<std::filesystem::path> scoped_files_;           // guarded by mutex_
  std::vector<MessageBoxRequest> message_boxes_;              // guarded by mutex_
  std::deque<bool> scripted_boxes_;                           // guarded by mutex_
  std::vector<std::filesystem::path> revealed_;               // guarded by mutex_
};

}  // namespace pelmar
