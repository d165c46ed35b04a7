#include "lib/app_setup.hpp"

#include <memory>
#include <system_error>

#include "conn_io/connection_store.hpp"
#include "conn_io/pending_imports.hpp"
#include "credentials/secret_service_store.hpp"
#include "jobs/job_registry.hpp"
#include "lib/entry.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"
#include "shell_commands/doc_windows.hpp"
#include "shell_commands/grants.hpp"
#include "shell_commands/query_options_state.hpp"

namespace pelmar {

Result<std::filesystem::path> desktop_data_dir() {
  auto folder = application_data_folder();
  if (!folder) return fail(AppError::internal("the application-data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  return *folder / kApplicationIdentifier;
}

Result<std::filesystem::path> setup_app(AppHandle& app) {
  auto data_dir = desktop_data_dir();
  if (!data_dir) return data_dir;
  std::error_code error;
  std::filesystem::create_directories(*data_dir, error);
  if (error) return fail(app_error_from_io(error));

  // In the order of registration; later subsystems add theirs where they
  // belong. The connection registry and the tab sessions stand on their own
  // until the application state that gathers them exists.
  auto& states = app.states();
  states.manage(std::make_shared<ConnectionRegistry>());
  states.manage(std::make_shared<TabSessions>());
  states.manage(std::make_shared<SaveGrants>());
  states.manage(std::make_shared<DocWindows>());
  states.manage(std::make_shared<OpenGrants>());
  states.manage(std::make_shared<JobRegistry>());
  states.manage(std::make_shared<QueryOptionsState>());
  states.manage(std::make_shared<ConnectionStore>(*data_dir));
  states.manage(std::make_shared<PendingConnectionImports>());
  states.manage<CredentialStore>(std::make_shared<SecretServiceStore>(std::string(kApplicationIdentifier)));
  return data_dir;
}

}  // namespace pelmar
