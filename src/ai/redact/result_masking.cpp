/*
 * Masks a result's rows in place and reports what was masked. Column names and the statement are
 * matched against the policy once, up front; each cell is then decided from those flags, and the
 * order of the checks sets which rule wins.
 */
#include "ai/redact/result_masking.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ai/redact/error_masking.hpp"
#include "ai/redact/name_patterns.hpp"
#include "ai/redact/redaction_policy.hpp"
#include "ai/redact/statement_check.hpp"

namespace pelmar {
namespace {

// The whole text must parse: "1e3" passes, while "12 kg" stops early, "1e999" is out of range and
// "nan" isn't finite.
bool reads_as_finite_number(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [parsed_to, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && parsed_to == end && std::isfinite(value);
}

// Null, booleans, numbers and texts that read as finite numbers are kept
// when only names and numbers are shared.
bool is_name_or_number(const nlohmann::json& cell) {
  if (cell.is_null() || cell.is_boolean() || cell.is_number()) return true;
  // Arrays and objects give false, even when they hold only numbers.
  return cell.is_string() && reads_as_finite_number(cell.get<std::string>());
}

// Catches renamed columns: in `select ssn as x`, the result column `x` matches no pattern but the
// statement's word `ssn` does.
bool mentions_redacted_column(const RedactionPolicy& policy, std::string_view statement) {
  for (const std::string& word : statement_word_set(statement, tokenize_for_policy(statement))) {
    if (matches_any_pattern(policy.redact, word)) return true;
  }
  return false;
}

}  // namespace

MaskingSummary redact_result(const RedactionPolicy& policy, std::optional<std::string_view> statement,
                             const std::vector<std::string>& columns, std::vector<std::vector<nlohmann::json>>& rows) {
  MaskingSummary summary;
  if (policy.redact.empty() && policy.data_mode == DataMode::full) return summary;
  std::vector<bool> hidden(columns.size(), false);
  std::vector<bool> allowed(columns.size(), false);
  for (std::size_t index = 0; index < columns.size(); ++index) {
    hidden[index] = matches_any_pattern(policy.redact, columns[index]);
    allowed[index] = matches_any_pattern(policy.allow, columns[index]);
    // Recorded even if there are no rows or every cell is null.
    if (hidden[index]) summary.masked_columns.push_back(columns[index]);
  }
  const bool mentions = statement && mentions_redacted_column(policy, *statement);
  const bool names_and_numbers = policy.data_mode == DataMode::schema_and_numbers;
  for (std::vector<nlohmann::json>& row : rows) {
    for (std::size_t index = 0; index < row.size(); ++index) {
      nlohmann::json& cell = row[index];
      if (cell.is_null()) continue;
      // A row may be longer than `columns`; extra cells count as neither hidden nor allowed.
      const bool column_hidden = index < hidden.size() && hidden[index];
      // Must precede the number check, or numeric values of hidden columns would be kept.
      if (column_hidden) {
        cell = std::string(kRedacted);
        continue;
      }
      if (is_name_or_number(cell)) continue;
      // Takes precedence over the allow patterns, which only the names-and-numbers branch
      // consults.
      if (mentions) {
        cell = std::string(kRedacted);
        summary.mentions_redacted = true;
      } else if (names_and_numbers && !(index < allowed.size() && allowed[index])) {
        cell = std::string(kRedacted);
        summary.names_and_numbers = true;
      }
    }
  }
  return summary;
}

}  // namespace pelmar
