// The desktop shell as the back end sees it: windows by label, events to one
// window or to all, the native file dialogs and the persisted file-access
// scope. The desktop host implements it with the native windows; tests use
// RecordingShell. Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

enum class FileDialogKind { open, save, folder };

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, such as "csv"
};

// One native file dialog picking one file. Absent fields leave the dialog's
// own default.
struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::open;
  std::string parent_label;  // the window the dialog belongs to
  std::optional<std::string> title;
  std::vector<FileDialogFilter> filters;  // in the order shown
  std::optional<std::string> start_folder;
  std::optional<std::string> proposed_name;  // save dialogs only
};

// What a dialog answers: no path when the user cancelled, the chosen file's
// path, or the dialog's own text when the chosen item is no file path.
using DialogAnswer = Expected<std::optional<std::filesystem::path>, std::string>;
// Called at most once, on any thread. A shell that cannot answer destroys it
// uncalled; the caller treats that as a dialog that closed unexpectedly.
using DialogCallback = std::function<void(DialogAnswer)>;

// A question with two buttons, attached to a window.
struct MessageBoxRequest {
  std::string parent_label;
  std::string title;
  std::string message;
  std::string accept_label;
  std::string cancel_label;
};
// Called once, on any thread: true for the accept button, false for the
// other one or a box closed without an answer.
using MessageBoxCallback = std::function<void(bool accepted)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends one event to every listener of the window with this label; a label
  // without a window drops the event.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Sends one event to every window.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // The same with the payload already JSON text, as dump() writes it: a batch of rows written straight from its
  // cells. A shell that posts scripts takes the text as it is; by default it is read back for emit_all.
  virtual void emit_all_text(std::string_view event, std::string payload_json);
  // Labels of the windows that exist now.
  virtual std::vector<std::string> window_labels() const = 0;

  // Shows the dialog and returns at once; the answer comes through the
  // callback once the user is done.
  virtual void show_file_dialog(FileDialogRequest request, DialogCallback on_answer) = 0;
  // Adds one file to the file-access scope kept across restarts; a failure
  // carries the scope's own text.
  virtual Result<void> allow_file_in_scope(const std::filesystem::path& file) = 0;
  // Opens the system file manager on a folder, or on the folder of a file.
  virtual Result<void> reveal_in_file_manager(const std::filesystem::path& target) = 0;
  // Shows the question and returns at once; the answer comes through the callback.
  virtual void show_message_box(MessageBoxRequest request, MessageBoxCallback on_answer) = 0;
};

}  // namespace pelmar
