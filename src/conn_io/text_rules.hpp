// Fresh connection ids, for the import, the duplication and the save. The
// general text rules they share (trimming, cuts in characters, Unicode
// lower case) are text/text.hpp.
#pragma once

#include <string>

namespace pelmar {

// A random version-4 UUID in its hyphenated lower-case form.
std::string new_connection_id();

}  // namespace pelmar
