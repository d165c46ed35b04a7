/*
 * Turns the answer of a native file dialog into a path grant and a reply. A pick command builds
 * the request and hands it to the shell together with a callback; when the dialog ends, that
 * callback feeds a channel whose handler first records the grant and then answers. The handler
 * keeps a reference to the grant store, so the store must outlive any open dialog.
 */
#include "shell_commands/pick_commands.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "dispatch/dialog_channel.hpp"
#include "records/json_node.hpp"

namespace pelmar {

namespace {

// The channel's handler keeps only a view of these texts and may run long after the command
// returned, so they need static storage.
constexpr std::string_view kOpenClosed = "the open dialog closed unexpectedly";
constexpr std::string_view kSaveClosed = "the save dialog closed unexpectedly";

std::vector<FileDialogFilter> dialog_filters(const std::vector<SaveFilter>& filters) {
  std::vector<FileDialogFilter> converted;
  converted.reserve(filters.size());
  for (const auto& filter : filters) converted.push_back({filter.name, filter.extensions});
  return converted;
}

// Leaves the start folder and proposed name empty; only the save command fills them from the
// default path.
FileDialogRequest dialog_request(FileDialogKind kind, const SaveDialogOptions& options, const CallingWindow& window) {
  FileDialogRequest request;
  request.kind = kind;
  request.parent_label = window.label;
  request.title = options.title;
  request.filters = dialog_filters(options.filters);
  return request;
}

// The outcome has three layers. An empty outer optional means the dialog went away without
// answering, an error carries the shell's text, and an empty inner optional is a cancel: a success
// with no path and no grant.
Result<std::optional<std::string>> granted_choice(PathGrants& grants, std::optional<DialogAnswer> outcome,
                                                  std::string_view closed_text) {
  if (!outcome) return fail(AppError::internal(std::string(closed_text)));
  if (!*outcome) return fail(AppError::internal(std::move(*outcome).error()));
  const std::optional<std::filesystem::path>& chosen = **outcome;
  if (!chosen) return std::optional<std::string>();
  // The grant names the text the front end receives, so the path it sends
  // back is the one granted.
  std::string text = json::lossy_utf8(chosen->native());
  remember_dialog_path(grants, std::filesystem::path(text));
  return std::optional<std::string>(std::move(text));
}

// Shows the dialog and returns; the answer is sent when the dialog answers.
// No lock is held while the dialog is open.
void pick_path(FileDialogRequest request, PathGrants& grants, AppHandle& app, std::string_view closed_text,
               PickAnswer answer) {
  // Once pick_path returns, the shell's callback is what keeps the channel alive. If it is dropped
  // uncalled, the handler runs with an empty outcome and the caller still gets a reply.
  auto channel = std::make_shared<DialogChannel>(
      [&grants, closed_text, answer = std::move(answer)](std::optional<DialogAnswer> outcome) {
        Result<std::optional<std::string>> result = std::optional<std::string>();
        // An exception here would otherwise leave the call unanswered. The answer itself is sent
        // after the try block, so a throw from it cannot lead to a second answer.
        try {
          result = granted_choice(grants, std::move(outcome), closed_text);
        } catch (const std::exception& error) {
          result = fail(AppError::internal(error.what()));
        }
        answer(std::move(result));
      });
  app.shell().show_file_dialog(std::move(request),
                               [channel](DialogAnswer dialog_answer) { channel->send(std::move(dialog_answer)); });
}

}  // namespace

DialogStart dialog_start_for(std::string_view proposed_path) {
  std::size_t last_begin = std::string_view::npos;
  std::string_view last;
  for (std::size_t start = 0; start < proposed_path.size();) {
    std::size_t end = start;
    while (end < proposed_path.size() && !is_path_separator(proposed_path[end])) ++end;
    const std::string_view piece = proposed_path.substr(start, end - start);
    // Empty and "." pieces are skipped, so trailing ones do not hide the name: "/home/ann/" gives
    // name "ann" and folder "/home".
    if (!piece.empty() && piece != ".") {
      last_begin = start;
      last = piece;
    }
    start = end + 1;
  }
  DialogStart start;
  // Reached for "", "/" or "./."; returning here also keeps front() below from being called on an
  // empty path.
  if (last_begin == std::string_view::npos) return start;
  // ".." names no file, so "exports/.." yields only the folder "exports".
  if (last != "..") start.name = std::string(last);
  std::string_view parent = proposed_path.substr(0, last_begin);
  while (!parent.empty() && is_path_separator(parent.back())) parent.remove_suffix(1);
  if (!parent.empty()) {
    start.folder = std::string(parent);
  } else if (is_path_separator(proposed_path.front())) {
    // Trimming "/report.csv" leaves no parent text, but the path is rooted, so its first separator
    // becomes the folder. A bare "report.csv" gets none.
    start.folder = std::string(proposed_path.substr(0, 1));
  }
  return start;
}

void pick_open_path(PickAnswer answer, const SaveDialogOptions& options, OpenGrants& grants,
                    const CallingWindow& window, AppHandle& app) {
  pick_path(dialog_request(FileDialogKind::open, options, window), grants, app, kOpenClosed, std::move(answer));
}

void pick_save_path(PickAnswer answer, const SaveDialogOptions& options, SaveGrants& grants,
                    const CallingWindow& window, AppHandle& app) {
  FileDialogRequest request = dialog_request(FileDialogKind::save, options, window);
  if (options.default_path) {
    DialogStart start = dialog_start_for(*options.default_path);
    request.start_folder = std::move(start.folder);
    request.proposed_name = std::move(start.name);
  }
  pick_path(std::move(request), grants, app, kSaveClosed, std::move(answer));
}

}  // namespace pelmar
