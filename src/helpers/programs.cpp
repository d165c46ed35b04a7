/*
 * Reads the /proc/self/exe link and joins the name to its folder; a failed read becomes the error
 * result.
 */
#include "helpers/programs.hpp"

#include <system_error>

namespace pelmar {

Result<std::filesystem::path> program_beside_this_one(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(app_error_from_io(error));
  return self.parent_path() / name;
}

}  // namespace pelmar
