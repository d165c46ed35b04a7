// The shell of the run_query benchmarks: it serializes every event to the
// entry the desktop bridge posts to the page, counts the rows a query
// forwarded and waits for its end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge_message.hpp"
#include "dispatch/shell.hpp"

namespace pelmar::bench {

// A shell that pays for every event what the window's bridge pays, counts
// the rows a query forwarded and waits for its end.
class CountingShell : public pelmar::Shell {
 public:
  void emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override {
    emit_all(event, payload);
  }
  void emit_all(std::string_view event, const nlohmann::json& payload) override {
    const std::string entry = pelmar::event_entry_for(event, payload);
    std::lock_guard lock(mutex_);
    script_bytes_ += entry.size();
    if (event == "query:done" || event == "query:error") {
      ended_ = event;
      // The rows forwarded: those of a run the cap cut short, else every row the statement returned.
      if (event == "query:done") rows_ = payload.value("rowCount", std::uint64_t{0});
      if (event == "query:error") error_ = payload["error"].value("message", "");
      changed_.notify_all();
    }
  }
  // Row batches come as text, as the window gets them; their rows are counted at the end.
  void emit_all_text(std::string_view event, std::string payload_json) override {
    const std::string entry = pelmar::event_entry(event, payload_json);
    std::lock_guard lock(mutex_);
    script_bytes_ += entry.size();
  }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  void show_file_dialog(pelmar::FileDialogRequest, pelmar::DialogCallback) override {}
  pelmar::Result<void> allow_file_in_scope(const std::filesystem::path&) override { return {}; }
  pelmar::Result<void> reveal_in_file_manager(const std::filesystem::path&) override { return {}; }
  void show_message_box(pelmar::MessageBoxRequest, pelmar::MessageBoxCallback) override {}

  void reset() {
    std::lock_guard lock(mutex_);
    rows_ = 0;
    script_bytes_ = 0;
    ended_.clear();
  }
  // The length of the scripts the bridge would have posted so far.
  std::uint64_t script_bytes() {
    std::lock_guard lock(mutex_);
    return script_bytes_;
  }
  // The rows the query forwarded, once it ended; none on an error.
  std::optional<std::uint64_t> wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ended_.empty(); });
    if (ended_ != "query:done") {
      std::fprintf(stderr, "the query failed: %s\n", error_.c_str());
      return std::nullopt;
    }
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t rows_ = 0;          // guarded by mutex_
  std::uint64_t script_bytes_ = 0;  // guarded by mutex_
  std::string ended_;               // guarded by mutex_
  std::string error_;               // guarded by mutex_
};

}  // namespace pelmar::bench
