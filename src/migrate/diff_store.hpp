// The migration commands' managed state: schema diffs kept for their
// window for 30 minutes under a diff id, and one-time apply tokens, each
// carrying the checked statements of one reviewed script, valid for 10
// minutes. A tab or assistant window uses its main window's entries (the
// caller hands in the owner label); another main window can use neither.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/kept_results.hpp"
#include "errors/app_error.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

inline constexpr std::chrono::seconds kDiffLifetime{1800};
inline constexpr std::chrono::seconds kTokenLifetime{600};
inline constexpr std::size_t kEntriesPerWindow = 8;

inline constexpr std::string_view kDiffGone =
    "That schema diff isn't kept any more (diffs are kept 30 minutes): compare again.";
inline constexpr std::string_view kTokenGone =
    "That migration can't be applied any more (it was applied already, expired after 10 minutes, or belongs to "
    "another window): review the script again, then Apply.";

struct KeptDiff {
  std::vector<PlanItem> items;
  std::optional<std::string> target;  // none for a baseline file
  SqlEngine engine = SqlEngine::postgres;
};

// One statement as the final check passed it; `code` for a code object's definition.
struct CheckedStatement {
  std::string text;
  bool code = false;
  bool operator==(const CheckedStatement&) const = default;
};

enum class ApplyDirection : std::uint8_t { migration = 0, down = 1 };

struct ApplyToken {
  std::string target;
  SqlEngine engine = SqlEngine::postgres;
  std::vector<CheckedStatement> statements;  // in running order
  ApplyDirection direction = ApplyDirection::migration;
};

struct DiffResults {
  explicit DiffResults(const SteadyNow& now = [] { return std::chrono::steady_clock::now(); })
      : diffs(now, kDiffLifetime), tokens(now, kTokenLifetime) {}
  KeptStore<KeptDiff> diffs;
  KeptStore<ApplyToken> tokens;
};

// The new diff id. Never fails.
std::string keep_schema_diff(DiffResults& results, const std::string& owner, KeptDiff diff);
// A copy of the diff; one refusal for a missing, foreign or expired id.
Result<KeptDiff> find_kept_diff(const DiffResults& results, std::string_view owner, const std::string& diff_id);

// No token for a baseline target, a refused check or no statements.
std::optional<std::string> issue_apply_token(DiffResults& results, const std::string& owner, const KeptDiff& diff,
                                             const Expected<std::vector<CheckedStatement>, std::string>& checked,
                                             ApplyDirection direction);
// The token's entry, removed: a token works once.
Result<ApplyToken> take_apply_token(DiffResults& results, std::string_view owner, const std::string& token);

}  // namespace pelmar
