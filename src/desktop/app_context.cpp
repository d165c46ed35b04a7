/*
 * Assembles the application's context from built-in constants, the caller's identifier and the
 * embedded assets.
 */
#include "desktop/app_context.hpp"

namespace pelmar {

// An empty identifier or asset set is reported as an internal error before anything is built, so a
// returned context has both.
Result<std::unique_ptr<AppContext>> build_app_context(const EmbeddedAssetData& assets, std::string_view identifier) {
  if (identifier.empty()) return fail(AppError::internal("the application identifier is empty"));
  if (assets.entries.empty()) return fail(AppError::internal("the embedded front end has no files"));
  return std::make_unique<AppContext>(AppContext{
      .product_name = std::string(kProductName),
      .version = std::string(kProductVersion),
      .identifier = std::string(identifier),
      .main_window = MainWindowConfig{},
      .production_policy = std::string(kProductionPolicy),
      .development_policy = std::string(kDevelopmentPolicy),
      .untouched_directives = {"style-src"},
      .assets = AssetTable(assets),
  });
}

}  // namespace pelmar
