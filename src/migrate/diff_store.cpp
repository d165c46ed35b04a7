/*
 * Files diffs and apply tokens in the two stores of DiffResults under new ids and hands them back
 * to their owner; reading a diff leaves it in place, while taking a token removes it.
 */
#include "migrate/diff_store.hpp"

namespace pelmar {

std::string keep_schema_diff(DiffResults& results, const std::string& owner, KeptDiff diff) {
  std::string id = new_diff_id();
  results.diffs.insert_for_owner(id, owner, std::move(diff), kEntriesPerWindow);
  return id;
}

Result<KeptDiff> find_kept_diff(const DiffResults& results, std::string_view owner, const std::string& diff_id) {
  std::optional<KeptDiff> kept = results.diffs.find(owner, diff_id);
  if (!kept) return fail(AppError::query(std::string(kDiffGone)));
  return std::move(*kept);
}

std::optional<std::string> issue_apply_token(DiffResults& results, const std::string& owner, const KeptDiff& diff,
                                             const Expected<std::vector<CheckedStatement>, std::string>& checked,
                                             ApplyDirection direction) {
  // The check must have succeeded before its list is looked at, so the order of these tests
  // matters.
  if (!diff.target || !checked || checked->empty()) return std::nullopt;
  std::string token = new_diff_id();
  // The token gets its own copy of the checked statements, so it doesn't depend on the diff
  // staying kept.
  results.tokens.insert_for_owner(token, owner, ApplyToken{*diff.target, diff.engine, *checked, direction},
                                  kEntriesPerWindow);
  return token;
}

Result<ApplyToken> take_apply_token(DiffResults& results, std::string_view owner, const std::string& token) {
  std::optional<ApplyToken> taken = results.tokens.take(owner, token);
  if (!taken) return fail(AppError::query(std::string(kTokenGone)));
  return std::move(*taken);
}

}  // namespace pelmar
