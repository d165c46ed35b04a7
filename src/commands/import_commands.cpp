#include "commands/import_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "commands/background_call.hpp"
#include "commands/command_guards.hpp"
#include "dispatch/kept_results.hpp"
#include "dispatch/window_labels.hpp"
#include "impexp/import_rejects.hpp"
#include "impexp/wizard/import_preview.hpp"
#include "records/import_export_records.hpp"
#include "registry/connection_registry.hpp"
#include "shell_commands/grants.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

Result<ImportSourceInfo> import_open(std::string path, OpenGrants& grants, ImportSources& sources,
                                     CallingWindow window) {
  auto picked = check_read_grant(grants, path);
  if (!picked) return fail(std::move(picked).error());
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(*picked, error);
  if (error) return fail(AppError::internal(error.message()));
  if (!std::filesystem::is_regular_file(status)) return fail(AppError::query("choose a file"));
  const std::uintmax_t bytes = std::filesystem::file_size(*picked, error);
  if (error) return fail(AppError::internal(error.message()));
  ImportSourceInfo info;
  info.token = keep_import_source(sources, window_owner(window), ImportSource{picked->string(), ""});
  info.name = lossy_utf8(picked->filename().string());
  info.bytes = bytes;
  return info;
}

Result<ImportPreview> import_preview(std::string token, std::optional<ReadOptions> options, bool detect,
                                     std::optional<std::string> id, ImportSources& sources,
                                     ConnectionRegistry& registry, CallingWindow window, AppHandle& app) {
  auto source = import_file_gone_error(sources, window_owner(window), token);
  if (!source) return fail(std::move(source).error());
  std::optional<SqlEngine> engine;
  if (id) {
    auto connection = sql_connection(registry, window, *id);
    if (!connection) return fail(std::move(connection).error());
    engine = connection->driver->engine();
  }
  return on_blocking_pool<ImportPreview>(
      app, [path = std::filesystem::path(source->path), read = options.value_or(ReadOptions{}), detect, engine] {
        return build_import_preview(path, read, detect, engine);
      });
}

Result<void> reveal_import_rejects(std::string job_id, ImportRejects& rejects, CallingWindow window, AppHandle& app) {
  auto path = import_rejects_or_refusal(rejects, job_id, window_owner(window));
  if (!path) return fail(std::move(path).error());
  return app.shell().reveal_in_file_manager(*path);
}

}  // namespace

std::vector<CommandSpec> import_commands() {
  using command::arg;
  using command::opt;
  using command::state;
  return {
      command::task("import_open", &import_open, arg<std::string>("path"), state<OpenGrants>("grants"),
                    state<ImportSources>("sources"), command::window()),
      command::task("import_preview", &import_preview, arg<std::string>("token"), opt<ReadOptions>("options"),
                    arg<bool>("detect"), opt<std::string>("id"), state<ImportSources>("sources"),
                    state<ConnectionRegistry>("registry"), command::window(), command::app()),
      command::task("reveal_import_rejects", &reveal_import_rejects, arg<std::string>("jobId"),
                    state<ImportRejects>("rejects"), command::window(), command::app()),
  };
}

}  // namespace pelmar
