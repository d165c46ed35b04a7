// What the assistant may see of one connection, as its assistant profile
// says, and the summary of what a result masking hid.
#pragma once

#include <string>
#include <vector>

#include "records/assistant_profile.hpp"

namespace pelmar {

struct RedactionPolicy {
  std::vector<std::string> redact;
  std::vector<std::string> allow;
  DataMode data_mode = DataMode::full;
};

// The profile's patterns trimmed, blank ones dropped, in their order.
RedactionPolicy redaction_policy_from_profile(const AssistantProfile& profile);

struct MaskingSummary {
  std::vector<std::string> masked_columns;
  bool mentions_redacted = false;
  bool names_and_numbers = false;
};

}  // namespace pelmar
