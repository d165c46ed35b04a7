// The application context: what the shell needs before the first window
// opens (names, version, the main window, the content security policies, the
// embedded front end). Built once at start, read-only afterwards, so any
// thread may read it. The permission gate's table is constant data of its
// own (permissions.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/asset_table.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

inline constexpr std::string_view kProductName = "Pelmar";
inline constexpr std::string_view kProductVersion = "0.5.0";

// The page's policy: own origin only for scripts (hashes are added per
// page), inline styles allowed for the libraries that insert them.
inline constexpr std::string_view kProductionPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
    "form-action 'none'; frame-src 'none'";
// The same with the development server's live-reload sockets.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 ws://localhost:1421; "
    "object-src 'none'; base-uri 'self'; form-action 'none'; frame-src 'none'";

// The first main window, declared by the context; every other window is
// opened at run time.
struct MainWindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(kProductName);
  double width = 1280;
  double height = 800;
  double min_width = 980;
  double min_height = 620;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; the data directory is named after it
  MainWindowConfig main_window;
  std::string production_policy;
  std::string development_policy;
  std::vector<std::string> untouched_directives;  // the shell never adds sources to these
  AssetTable assets;
};

// Never fails with the constants above; a failure would be a build mistake.
Result<std::unique_ptr<AppContext>> build_app_context(const EmbeddedAssetData& assets, std::string_view identifier);

}  // namespace pelmar
