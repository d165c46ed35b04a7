// File access for commands that hold a grant: they open the path as it was
// picked in the dialog, never the text the front end sent.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

// Creates the file or replaces its whole content with `bytes`. The last
// component is never followed when it is a symbolic link: the grant names
// that entry, and a link planted there after the pick would send the bytes
// elsewhere. Checking and opening are one open(2) call, so no other process
// can swap the entry in between. Folders above it resolve as usual, as they
// did when the user browsed to it. Failures are kind internal with the
// system's text.
Result<void> write_granted_bytes(const std::filesystem::path& picked, std::string_view bytes);

}  // namespace pelmar
