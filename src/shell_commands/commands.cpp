/*
 * Builds the table of shell commands that the front end can call by name. Each entry ties a name
 * to a handler and describes where the handler's parameters come from: call arguments, managed
 * state, the calling window or the app. The small handlers above the table only adapt signatures,
 * passing their values on to the functions that do the work.
 */
#include "shell_commands/commands.hpp"

#include <string>

#include "dispatch/window_notices.hpp"
#include "shell_commands/pick_commands.hpp"
#include "shell_commands/sync_commands.hpp"

namespace pelmar {

namespace {

Result<void> write_text_file(const std::string& path, const std::string& contents, SaveGrants& grants) {
  return write_granted_text(grants, path, contents);
}

Result<void> write_base64_file(const std::string& path, const std::string& data, SaveGrants& grants) {
  return write_granted_base64(grants, path, data);
}

Result<void> remember_file(const std::string& path, AppHandle& app) { return allow_remembered_file(app, path); }

Result<WindowNoticeList> window_notices(WindowNotices& notices) { return notices.list(); }

// Answers success in every case; whether a notice with this id existed is not reported.
Result<void> dismiss_window_notice(const std::string& id, WindowNotices& notices) {
  notices.dismiss(id);
  return {};
}

}  // namespace

std::vector<CommandSpec> shell_commands() {
  using namespace command;
  // The descriptors follow the order of the handler's parameters. For write_text_file both path
  // and contents are strings, so swapping the two would still compile. Both write commands name
  // SaveGrants, the same store as pick_save_path, while pick_open_path gets OpenGrants.
  return {
      command::deferred<std::optional<std::string>>("pick_open_path", &pick_open_path,
                                                    arg<SaveDialogOptions>("options"), state<OpenGrants>("grants"),
                                                    window(), app()),
      command::deferred<std::optional<std::string>>("pick_save_path", &pick_save_path,
                                                    arg<SaveDialogOptions>("options"), state<SaveGrants>("grants"),
                                                    window(), app()),
      sync("write_text_file", &write_text_file, arg<std::string>("path"), arg<std::string>("contents"),
           state<SaveGrants>("grants")),
      sync("write_base64_file", &write_base64_file, arg<std::string>("path"), arg<std::string>("data"),
           state<SaveGrants>("grants")),
      sync("remember_file", &remember_file, arg<std::string>("path"), app()),
      sync("doc_window_content", &doc_window_content, window(), state<DocWindows>("docs")),
      sync("window_notices", &window_notices, state<WindowNotices>("notices")),
      sync("dismiss_window_notice", &dismiss_window_notice, arg<std::string>("id"), state<WindowNotices>("notices")),
      sync("set_query_options", &set_query_options, arg<QueryOptions>("options"),
           state<QueryOptionsState>("queryOptions")),
  };
}

}  // namespace pelmar
