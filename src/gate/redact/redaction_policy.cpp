/*
 * Builds the policy from an assistant profile by cleaning both pattern lists the same way and
 * passing the data mode through.
 */
#include "gate/redact/redaction_policy.hpp"

#include "text/text.hpp"

namespace pelmar {
namespace {

std::vector<std::string> trimmed_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = trim_unicode_white_space(entry);
    // Tested after trimming, so an entry of only spaces goes too; duplicates stay.
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace

RedactionPolicy redaction_policy_from_profile(const AssistantProfile& profile) {
  return RedactionPolicy{trimmed_entries(profile.redact), trimmed_entries(profile.allow), profile.data_mode};
}

}  // namespace pelmar
