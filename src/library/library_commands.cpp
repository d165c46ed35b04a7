/*
 * Puts the query library's operations behind named commands that the windows call.
 * library_commands binds each name to a handler; most handlers pass straight on to the library
 * functions, while those that must wait for the user take an Answer and call it once the dialog or
 * message box is done. Paths picked in a dialog are remembered in Library before they are
 * answered, because later reads and writes of files outside the library are checked against that
 * record. The Library and AppHandle references are captured by callbacks that run later, so both
 * must outlive any open dialog.
 */
#include "library/library_commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "dispatch/dialog_channel.hpp"
#include "helpers/paths.hpp"
#include "library/library_access.hpp"
#include "library/library_charts.hpp"
#include "library/library_files.hpp"
#include "library/library_paths.hpp"
#include "library/library_state.hpp"
#include "library/library_watcher.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

using command::Answer;
// With ".sql" and the "_" that a reserved name may gain, a proposed name has at most 195 + 1 + 4 =
// 200 bytes.
constexpr std::size_t kMaxSaveNameBytes = 195;

Result<LibraryRoot> library_info(Library& library) { return library.describe(); }

// After a change of root: the watcher follows, and every window reloads.
void announce_new_root(AppHandle& app) {
  // Runs before the event goes out, so the watcher has been pointed at the new root by the time
  // the windows reload.
  activate_library_root(app);
  try {
    app.shell().emit_all(kLibraryChangedEvent, nlohmann::json{{"paths", nlohmann::json::array()}});
  } catch (const std::exception&) {
    // Dropped: the windows keep their listing until the next change.
  }
}

// No path stands for the default root. When set_root fails nothing is announced, so the watcher
// and the windows are left as they were. The result is optional only to share its type with a
// cancelled dialog, which answers with no root.
Result<std::optional<LibraryRoot>> apply_root(AppHandle& app, Library& library, const std::optional<fs::path>& path) {
  auto described = library.set_root(path);
  if (!described) return fail(std::move(described).error());
  announce_new_root(app);
  return std::optional<LibraryRoot>(std::move(*described));
}

// Shows a dialog; `chosen` runs on a worker once it answers with a path.
using ChosenPath = std::function<void(Result<std::optional<fs::path>>)>;
// The shell's callback holds the channel through a shared pointer, which keeps it alive until the
// shell lets go of that callback. An outcome without a dialog answer turns into an error with
// `closed_text`, so the waiting command still gets a reply.
void ask_for_path(AppHandle& app, FileDialogRequest request, std::string closed_text, ChosenPath chosen) {
  auto channel = std::make_shared<DialogChannel>(
      [&app, closed_text = std::move(closed_text), chosen = std::move(chosen)](std::optional<DialogAnswer> outcome) {
        // Posting moves the work off the thread that delivers the dialog's answer; `chosen` may
        // touch the disk. The lambda is mutable so that the outcome can be moved out of it.
        app.runtime().post([closed_text, chosen, outcome = std::move(outcome)]() mutable {
          if (!outcome) return chosen(fail(AppError::internal(closed_text)));
          // Three layers are taken apart in turn: no outcome at all, an error from the dialog, and
          // then the optional path, which is empty when the user cancelled.
          if (!*outcome) return chosen(fail(AppError::internal(std::move(*outcome).error())));
          chosen(std::move(**outcome));
        });
      });
  app.shell().show_file_dialog(std::move(request),
                               [channel](DialogAnswer answer) { channel->send(std::move(answer)); });
}

void library_set_root(Answer<std::optional<LibraryRoot>> answer, bool use_default, CallingWindow window,
                      Library& library, AppHandle& app) {
  // Going back to the default needs no choice from the user, so it is answered here without a
  // dialog.
  if (use_default) return answer(apply_root(app, library, std::nullopt));
  FileDialogRequest request;
  request.kind = FileDialogKind::folder;
  request.parent_label = window.label;
  request.title = "Choose the query library folder";
  request.start_folder = path_text(library.current_root());
  ask_for_path(app, std::move(request), "the folder dialog closed unexpectedly",
               [answer, &library, &app](Result<std::optional<fs::path>> chosen) {
                 if (!chosen) return answer(fail(std::move(chosen).error()));
                 // Cancelling is not an error: the answer is an empty value and the root stays as
                 // it is.
                 if (!*chosen) return answer(std::optional<LibraryRoot>());
                 answer(apply_root(app, library, **chosen));
               });
}

// A chosen file is remembered, allowed in the file-access scope and, when
// outside the library, watched.
Result<void> remember_dialog_file(AppHandle& app, Library& library, const fs::path& path, bool writable) {
  // Comes first because a file that could not be remembered must not be added to the scope or
  // watched.
  auto remembered = library.remember_query_file(path, writable);
  if (!remembered) return remembered;
  (void)app.shell().allow_file_in_scope(path);
  // The watcher already follows the library root, so only a file outside it has to be watched by
  // itself. Without a watcher the file is still remembered.
  if (!library_rel_of(library, path)) {
    if (auto* watcher = app.states().find<LibraryWatcher>()) watcher->watch_picked_file(path);
  }
  return {};
}

FileDialogRequest sql_file_dialog(FileDialogKind kind, std::string title, const CallingWindow& window,
                                  const Library& library) {
  FileDialogRequest request;
  request.kind = kind;
  request.parent_label = window.label;
  request.title = std::move(title);
  request.filters = {FileDialogFilter{"SQL", {"sql"}}};
  request.start_folder = path_text(library.current_root());
  return request;
}

// Shared end of the open and save dialogs. `save` decides both whether the ending is added and
// whether the file is remembered as writable; one that was merely opened is remembered as
// read-only, which makes library_write ask before the first save over it.
void answer_chosen_file(Answer<std::optional<std::string>> answer, AppHandle& app, Library& library,
                        Result<std::optional<fs::path>> chosen, bool save) {
  if (!chosen) return answer(fail(std::move(chosen).error()));
  if (!*chosen) return answer(std::optional<std::string>());
  fs::path path = std::move(**chosen);
  // Appends rather than replacing an extension: "report.v2" becomes "report.v2.sql". This has to
  // happen before the path is remembered, since the front end gets this form back and uses it for
  // the write.
  if (save && !has_sql_extension(path)) path += ".sql";
  auto remembered = remember_dialog_file(app, library, path, save);
  if (!remembered) return answer(fail(std::move(remembered).error()));
  answer(std::optional<std::string>(path_text(path)));
}

void library_open_dialog(Answer<std::optional<std::string>> answer, CallingWindow window, Library& library,
                         AppHandle& app) {
  ask_for_path(app, sql_file_dialog(FileDialogKind::open, "Open query file", window, library),
               "the open dialog closed unexpectedly", [answer, &library, &app](Result<std::optional<fs::path>> chosen) {
                 answer_chosen_file(answer, app, library, std::move(chosen), false);
               });
}

void library_save_dialog(Answer<std::optional<std::string>> answer, std::optional<std::string> default_name,
                         CallingWindow window, Library& library, AppHandle& app) {
  FileDialogRequest request = sql_file_dialog(FileDialogKind::save, "Save query as", window, library);
  // The proposed name is cleaned first, because a tab title may hold characters that a file name
  // cannot.
  if (default_name) request.proposed_name = default_save_name(*default_name);
  ask_for_path(app, std::move(request), "the save dialog closed unexpectedly",
               [answer, &library, &app](Result<std::optional<fs::path>> chosen) {
                 answer_chosen_file(answer, app, library, std::move(chosen), true);
               });
}

// Picks one of three targets: the root when no path is given, a query file when the text ends in
// ".sql" in any case, and otherwise a folder named relative to the root. The text alone decides
// between file and folder, so "reports/a.SQL" is checked as a file path and "reports" as a folder.
Result<fs::path> resolve_reveal_target(const Library& library, const std::optional<std::string>& path) {
  if (!path) {
    const fs::path root = library.current_root();
    std::error_code error;
    // The root may not exist yet; creating it gives the file manager something to show. A folder
    // that is already there causes no error.
    fs::create_directories(root, error);
    if (error) return fail(app_error_from_io(error));
    return root;
  }
  // The size is tested first because `size() - 4` would wrap around for a shorter text.
  if (path->size() >= 4 && equals_ignoring_ascii_case(std::string_view(*path).substr(path->size() - 4), ".sql")) {
    return authorize_query_path(library, *path, false);
  }
  auto folder = resolve_library_folder(library, *path);
  if (!folder) return fail(std::move(folder).error());
  std::error_code error;
  // Resolving the name does not settle that the folder exists, so a missing one, or a file of that
  // name, is refused here.
  if (!fs::is_directory(*folder, error)) {
    return fail(AppError::query("“" + *path + "” is not a folder of the query library"));
  }
  return *folder;
}

Result<void> library_reveal(std::optional<std::string> path, Library& library, AppHandle& app) {
  auto target = resolve_reveal_target(library, path);
  if (!target) return fail(std::move(target).error());
  return app.shell().reveal_in_file_manager(*target);
}

// Changes only the text it is given and touches no file; the caller gets the new text back and
// saves it with library_write.
Result<std::string> library_with_chart(std::string text, std::optional<std::string> name) {
  return set_chart_header_line(text, name);
}

Result<void> library_write_chart(std::string path, std::string name, std::optional<nlohmann::json> chart,
                                 Library& library) {
  return write_library_chart(library, path, name, chart);
}

Result<std::optional<nlohmann::json>> library_read_chart(std::string path, Library& library) {
  return read_library_chart(library, path);
}

Result<LibraryListing> library_list(Library& library) { return list_library_files(library); }

Result<LibraryFile> library_read(std::string path, Library& library) { return read_query_file(library, path); }

// A file opened read-only from outside the library is written only after
// the user confirms it in a message box.
void library_write(Answer<LibraryEntry> answer, std::string path, std::string text,
                   std::optional<std::int64_t> expected_mtime_ms, CallingWindow window, Library& library,
                   AppHandle& app) {
  // Library files, and outside files already chosen for saving, go straight to the write, which
  // makes its own checks. Only a file that was opened read-only leads to the question below.
  if (!needs_overwrite_confirmation(library, path)) {
    return answer(write_query_file(library, path, text, expected_mtime_ms));
  }
  const std::string name = file_name_text(fs::path(path));
  MessageBoxRequest request{
      window.label, "Save changes to this file?",
      "Pelmar opened “" + name + "” from outside the query library. Save your changes over it?\n\n" + path, "Save",
      "Cancel"};
  // The callback outlives this call, so it copies the path, text and expected time. The time stays
  // the one the caller sent, however long the message box is open.
  app.shell().show_message_box(
      std::move(request), [answer, path, text, expected_mtime_ms, name, &library, &app](bool accepted) {
        app.runtime().post([=, &library] {
          if (!accepted) return answer(fail(AppError::query("Not saved: “" + name + "” stays as it is on disk.")));
          // Must come before the write, which is allowed outside the library only for files
          // remembered as writable. It also means that later saves of this file do not ask again.
          auto remembered = library.remember_query_file(fs::path(path), true);
          if (!remembered) return answer(fail(std::move(remembered).error()));
          answer(write_query_file(library, path, text, expected_mtime_ms));
        });
      });
}

Result<LibraryFile> library_create(std::string rel, std::string body, std::optional<LibraryHeader> header,
                                   Library& library) {
  return create_query_file(library, rel, body, header);
}

Result<LibraryEntry> library_rename(std::string path, std::string new_rel, Library& library) {
  return rename_query_file(library, path, new_rel);
}

Result<void> library_delete(std::string path, Library& library) { return delete_query_file(library, path); }

Result<std::string> library_mkdir(std::string rel, Library& library) { return make_library_folder(library, rel); }

bool is_trimmed_byte(char byte) { return byte == '.' || byte == ' '; }

// Trims both ends and leaves the inside alone: ". a.b. " becomes "a.b". A leading dot would make
// the file hidden, and Windows drops dots and spaces at the end of a name.
std::string trim_dots_and_spaces(std::string text) {
  while (!text.empty() && is_trimmed_byte(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_trimmed_byte(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

// Turns any text into a name for the save dialog. Characters that cannot stand in a file name
// become "-", an ending ".sql" is taken off so that it is not doubled, and the rest is trimmed,
// shortened and kept clear of device names before ".sql" is added. For example, " a/b.SQL " gives
// "a-b.sql".
std::optional<std::string> default_save_name(std::string_view name) {
  std::string cleaned;
  for (std::size_t offset = 0; offset < name.size();) {
    // Goes by decoded characters so that the bytes of a longer character are copied together.
    // Bytes that do not decode are kept as they are.
    const Utf8Char character = decode_utf8_at(name, offset);
    const std::string_view bytes = name.substr(offset, character.length);
    offset += character.length;
    const bool replaced =
        (character.valid && is_control_char(character.scalar)) ||
        (bytes.size() == 1 && std::string_view("/\\:*?\"<>|").find(bytes[0]) != std::string_view::npos);
    cleaned += replaced ? std::string("-") : std::string(bytes);
  }
  std::string text(trim_unicode_white_space(cleaned));
  // With more than 3 bytes there are at least 4, so the subtraction cannot wrap. A text of just
  // ".sql" becomes empty here and ends as no name.
  if (text.size() > 3 && equals_ignoring_ascii_case(std::string_view(text).substr(text.size() - 4), ".sql")) {
    text.resize(text.size() - 4);
  }
  text = trim_dots_and_spaces(std::move(text));
  if (text.size() > kMaxSaveNameBytes) {
    // Steps back over UTF-8 continuation bytes so that no character is split. With 194 ASCII bytes
    // followed by "é", byte 195 is the second half of "é", so the cut moves to 194 and the whole
    // letter goes.
    std::size_t cut = kMaxSaveNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // Trimmed a second time because the cut can leave a dot or a space at the new end.
  text = trim_dots_and_spaces(std::move(text));
  if (is_reserved_device_name(text)) {
    // The "_" goes before the first dot, since a device name stays reserved whatever extension
    // follows it: "con" becomes "con_" and "con.a" becomes "con_.a".
    const std::size_t dot = text.find('.');
    text.insert(dot == std::string::npos ? text.size() : dot, "_");
  }
  // Happens for input made up only of dots and spaces; adding the ending would leave a bare
  // ".sql".
  if (text.empty()) return std::nullopt;
  return text + ".sql";
}

// Does nothing unless both the library and its watcher are registered. Leftover temporary files
// are swept before the watcher starts on this root, so that their removal comes ahead of the
// watching.
void activate_library_root(AppHandle& app) {
  auto* library = app.states().find<Library>();
  auto* watcher = app.states().find<LibraryWatcher>();
  if (library == nullptr || watcher == nullptr) return;
  sweep_library_temps(*library);
  watcher->start(*library, app.shell());
}

std::vector<CommandSpec> library_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  // The bindings in each entry follow the order of the handler's parameters, after the Answer for
  // the deferred ones. The quoted argument names are what callers send, and they can differ from
  // the C++ ones: "spec" fills `chart` and "newRel" fills `new_rel`. Renaming one here breaks its
  // callers without a compile error.
  return {
      command::sync("library_info", &library_info, state<Library>("library")),
      command::deferred<std::optional<LibraryRoot>>("library_set_root", &library_set_root, arg<bool>("useDefault"),
                                                    command::window(), state<Library>("library"), command::app()),
      command::deferred<std::optional<std::string>>("library_open_dialog", &library_open_dialog, command::window(),
                                                    state<Library>("library"), command::app()),
      command::deferred<std::optional<std::string>>("library_save_dialog", &library_save_dialog,
                                                    opt<std::string>("defaultName"), command::window(),
                                                    state<Library>("library"), command::app()),
      command::task("library_reveal", &library_reveal, opt<std::string>("path"), state<Library>("library"),
                    command::app()),
      command::sync("library_with_chart", &library_with_chart, arg<std::string>("text"), opt<std::string>("name")),
      command::task("library_write_chart", &library_write_chart, arg<std::string>("path"), arg<std::string>("name"),
                    opt<nlohmann::json>("spec"), state<Library>("library")),
      command::task("library_read_chart", &library_read_chart, arg<std::string>("path"), state<Library>("library")),
      command::task("library_list", &library_list, state<Library>("library")),
      command::task("library_read", &library_read, arg<std::string>("path"), state<Library>("library")),
      command::deferred<LibraryEntry>("library_write", &library_write, arg<std::string>("path"),
                                      arg<std::string>("text"), opt<std::int64_t>("expectedMtimeMs"), command::window(),
                                      state<Library>("library"), command::app()),
      command::task("library_create", &library_create, arg<std::string>("rel"), arg<std::string>("body"),
                    opt<LibraryHeader>("header"), state<Library>("library")),
      command::task("library_rename", &library_rename, arg<std::string>("path"), arg<std::string>("newRel"),
                    state<Library>("library")),
      command::task("library_delete", &library_delete, arg<std::string>("path"), state<Library>("library")),
      command::task("library_mkdir", &library_mkdir, arg<std::string>("rel"), state<Library>("library")),
  };
}

}  // namespace pelmar
