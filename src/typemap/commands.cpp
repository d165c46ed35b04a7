/*
 * Exposes the stored type rules as two commands that find the file through the shared TypemapStore
 * and pass on the first error they meet. Saving is followed by a fresh load.
 */
#include "typemap/commands.hpp"

#include "typemap/typemap_file.hpp"

namespace pelmar {
namespace {

Result<std::vector<TypeOverride>> typemap_overrides(TypemapStore& store) {
  auto path = typemap_path(store);
  if (!path) return fail(std::move(path).error());
  return load_typemap(*path);
}

Result<std::vector<TypeOverride>> save_typemap_overrides(std::vector<TypeOverride> overrides, TypemapStore& store) {
  auto path = typemap_path(store);
  if (!path) return fail(std::move(path).error());
  // A failed save returns here, so the list answered below is read back only after a successful
  // write.
  if (auto saved = save_typemap(*path, overrides); !saved) return fail(std::move(saved).error());
  return load_typemap(*path);
}

}  // namespace

std::vector<CommandSpec> typemap_commands() {
  using command::arg;
  using command::state;
  return {
      command::task("typemap_overrides", &typemap_overrides, state<TypemapStore>("app")),
      command::task("save_typemap_overrides", &save_typemap_overrides, arg<std::vector<TypeOverride>>("overrides"),
                    state<TypemapStore>("app")),
  };
}

}  // namespace pelmar
