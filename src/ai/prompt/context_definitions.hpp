// The user's definitions for the system prompt: the profile's own text and
// the context file it names, read once per new agent session. Blocking
// (reads a file); never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pelmar {

struct AssistantProfile;

inline constexpr std::size_t kDefinitionsBytes = 16384;

// None when the text is blank; never longer than kDefinitionsBytes. A file
// that cannot be read is named in the text with the system's reason.
std::optional<std::string> load_context_definitions(const AssistantProfile& profile);

}  // namespace pelmar
