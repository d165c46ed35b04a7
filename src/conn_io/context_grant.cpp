/*
 * Decides which context file path a connection may be saved with, from the path it already has and
 * the grants at hand.
 */
#include "conn_io/context_grant.hpp"

#include "text/text.hpp"

namespace pelmar {

Result<std::optional<std::string>> check_context_file_grant(const std::optional<std::string>& saved_path,
                                                            const std::optional<std::string>& new_path,
                                                            OpenGrants& grants) {
  if (!new_path) return std::optional<std::string>();
  const std::string trimmed(trim_unicode_white_space(*new_path));
  if (trimmed.empty()) return std::optional<std::string>();
  // The saved path is compared first, so saving a connection again with its file unchanged uses up
  // no grant.
  if (saved_path == trimmed || take_path_grant(grants, trimmed)) return std::optional<std::string>(trimmed);
  return fail(AppError::query(
      "Choose the assistant's context file with “Load file…” — only a file picked in that dialog can be used."));
}

}  // namespace pelmar
