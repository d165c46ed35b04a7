/*
 * Replaces the values a policy hides with the redaction marker, in place. Null stays, a hidden
 * column's value goes even when it is a number, and other numbers stay; what is left depends on
 * the data mode. redact_cell and redact_row_values apply this to one value and to one object,
 * while redact_result does it for a whole grid and adds a rule of its own: a redacted name in the
 * statement masks the remaining non-numeric cells.
 */
#include "gate/redact/result_masking.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "gate/redact/error_masking.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/statement_check.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The whole trimmed text has to parse: "12abc" stops at the "a" and fails, and "+2" is read as
// "2". The plus stays on "+-1", which then fails instead of passing as -1.
bool reads_as_finite_number(std::string_view text) {
  text = trim_unicode_white_space(text);
  // from_chars takes no "+" sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [parsed_to, error] = std::from_chars(text.data(), end, value);
  // from_chars accepts "inf" and "nan", so finiteness is tested apart; a value too large for a
  // double comes back as an error.
  return !text.empty() && error == std::errc() && parsed_to == end && std::isfinite(value);
}

// The allow list plays no part: alone it masks nothing.
bool is_inactive(const RedactionPolicy& policy) { return policy.redact.empty() && policy.data_mode == DataMode::full; }

void mask(nlohmann::json& value) { value = std::string(kRedacted); }

}  // namespace

bool is_number_like(const nlohmann::json& value) {
  if (value.is_boolean() || value.is_number()) return true;
  return value.is_string() && reads_as_finite_number(value.get_ref<const std::string&>());
}

// The raw text is searched, string literals and comments included. ssn_hash is one run, so the
// pattern "ssn" misses it and "*ssn*" hits.
bool sql_mentions_redacted(const RedactionPolicy& policy, std::string_view text) {
  if (policy.redact.empty() || text.empty()) return false;
  return std::ranges::any_of(alphanumeric_runs(text, "_$"),
                             [&](std::string_view run) { return matches_any_pattern(policy.redact, run); });
}

bool is_redacted_name(const RedactionPolicy& policy, std::string_view name) {
  return matches_any_pattern(policy.redact, name);
}

bool redact_cell(const RedactionPolicy& policy, std::string_view column, nlohmann::json& value) {
  if (is_inactive(policy) || value.is_null()) return false;
  if (!matches_any_pattern(policy.redact, column)) {
    if (policy.data_mode != DataMode::schema_and_numbers) return false;
    if (matches_any_pattern(policy.allow, column) || is_number_like(value)) return false;
  }
  mask(value);
  return true;
}

bool redact_row_values(const RedactionPolicy& policy, nlohmann::json& row, const std::vector<std::string_view>& keep) {
  if (is_inactive(policy) || !row.is_object()) return false;
  bool masked = false;
  for (auto& [name, value] : row.items()) {
    if (value.is_null()) continue;
    if (!matches_any_pattern(policy.redact, name)) {
      if (policy.data_mode != DataMode::schema_and_numbers) continue;
      // Reached only for names no redact pattern matches, so `keep` can't bring back a hidden
      // member.
      if (std::ranges::find(keep, name) != keep.end() || matches_any_pattern(policy.allow, name) ||
          is_number_like(value)) {
        continue;
      }
    }
    mask(value);
    masked = true;
  }
  return masked;
}

MaskingSummary redact_result(const RedactionPolicy& policy, std::optional<std::string_view> statement,
                             const std::vector<std::string>& columns, std::vector<std::vector<nlohmann::json>>& rows) {
  MaskingSummary summary;
  if (is_inactive(policy)) return summary;
  std::vector<bool> hidden(columns.size(), false);
  std::vector<bool> allowed(columns.size(), false);
  for (std::size_t index = 0; index < columns.size(); ++index) {
    hidden[index] = matches_any_pattern(policy.redact, columns[index]);
    allowed[index] = matches_any_pattern(policy.allow, columns[index]);
    // Listed by name alone, even when there are no rows or only nulls.
    if (hidden[index]) summary.masked_columns.push_back(columns[index]);
  }
  const bool mentions = statement && sql_mentions_redacted(policy, *statement);
  const bool names_and_numbers = policy.data_mode == DataMode::schema_and_numbers;
  for (std::vector<nlohmann::json>& row : rows) {
    for (std::size_t index = 0; index < row.size(); ++index) {
      nlohmann::json& cell = row[index];
      if (cell.is_null()) continue;
      // A row may be longer than `columns`; its extra cells count as neither hidden nor allowed.
      const bool column_hidden = index < hidden.size() && hidden[index];
      if (column_hidden) {
        mask(cell);
        continue;
      }
      if (is_number_like(cell)) continue;
      // A mention overrides the allow list, and names_and_numbers then stays false for the whole
      // result.
      if (mentions) {
        mask(cell);
        summary.mentions_redacted = true;
      } else if (names_and_numbers && !(index < allowed.size() && allowed[index])) {
        mask(cell);
        summary.names_and_numbers = true;
      }
    }
  }
  return summary;
}

}  // namespace pelmar
