/*
 * Builds the note that explains masked results and strips row values out of database error texts.
 * Error handling has two levels: redact_text rewrites only the quoted values inside a message,
 * while hide_db_message drops the whole message and rebuilds one from codes and positions.
 * redact_error picks the second level when may_hide_anything holds for the connection, and
 * otherwise passes the error through. The functions share no state but the compiled patterns,
 * which error_patterns creates on first use.
 */
#include "gate/redact/error_masking.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "ai/secrets/regex_replace.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

struct ErrorPatterns {
  // One level of nested parentheses is allowed inside the values.
  re2::RE2 key_values{R"re(Key \(([^)]*)\)=\(((?:[^()]|\([^()]*\))*)\))re"};
  re2::RE2 failing_row{R"re(Failing row contains \((?:[^()]|\([^()]*\))*\))re"};
};

const ErrorPatterns& error_patterns() {
  // A function-local static is initialized once even when several threads arrive together, so the
  // patterns are not compiled again per message.
  static const ErrorPatterns kPatterns;
  return kPatterns;
}

// Splits the column list of a key message at its commas and tests each name. For `id, "SSN"` the
// first entry is id; the second loses its leading space and its quotes, and SSN then matches the
// pattern ssn regardless of case.
bool key_names_redacted(const std::vector<std::string>& redact, std::string_view key_list) {
  for (std::size_t start = 0; start <= key_list.size();) {
    // With no further comma, find gives npos and min turns it into the list's end; start then
    // becomes size + 1, which ends the loop.
    const std::size_t comma = std::min(key_list.find(',', start), key_list.size());
    std::string_view entry = trim_unicode_white_space(key_list.substr(start, comma - start));
    start = comma + 1;
    while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
    if (matches_any_pattern(redact, entry)) return true;
  }
  return false;
}

std::string redact_text(const std::vector<std::string>& redact, DataMode mode, std::string_view text) {
  // Both conditions are needed: without patterns, the names-and-numbers mode must still mask key
  // values.
  if (redact.empty() && mode == DataMode::full) return std::string(text);
  const std::string keyed = replace_matches(text, error_patterns().key_values, [&](const auto& groups) {
    // In the names-and-numbers mode the column names don't matter, so "Key (id)=(5)" is masked
    // too. In other modes one matching name masks the values of the whole key, since they are not
    // matched up with their columns.
    if (mode != DataMode::schema_and_numbers && !key_names_redacted(redact, groups[1])) {
      return std::string(groups[0]);
    }
    return "Key (" + std::string(groups[1]) + ")=(" + std::string(kRedacted) + ")";
  });
  // A failing row lists values without column names, so there is nothing to test against the
  // patterns and the whole row is masked.
  return replace_matches(keyed, error_patterns().failing_row,
                         [](const auto&) { return "Failing row contains (" + std::string(kRedacted) + ")"; });
}

}  // namespace

std::optional<std::string> masking_note(const MaskingSummary& summary) {
  std::vector<std::string> parts;
  if (!summary.masked_columns.empty()) {
    std::string names;
    for (const std::string& column : summary.masked_columns) names += (names.empty() ? "" : ", ") + column;
    parts.push_back("the values of " + names + " are masked by the user's redaction policy");
  }
  if (summary.mentions_redacted) {
    parts.emplace_back("the statement mentions a redacted column, so every text value of this result is masked");
  }
  if (summary.names_and_numbers) {
    parts.emplace_back("this connection shares only names and numbers, so other values are masked");
  }
  // Nothing was masked, so the caller gets no note rather than an empty one.
  if (parts.empty()) return std::nullopt;
  std::string note = std::string(kRedacted) + ": ";
  for (std::size_t index = 0; index < parts.size(); ++index) note += (index ? "; " : "") + parts[index];
  return note + ". Don't try to recover masked values.";
}

AppError hide_db_message(const AppError& error) {
  if (error.kind == ErrorKind::timeout) return error;
  std::vector<std::string> parts;
  if (error.db) {
    // Each field is optional and adds its part only when set. The database's own message and
    // detail are not copied from here on.
    if (error.db->code) parts.push_back("SQLSTATE / code " + *error.db->code);
    if (error.db->number) parts.push_back("error number " + std::to_string(*error.db->number));
    if (error.db->position) parts.push_back("at character " + std::to_string(*error.db->position));
    if (error.db->line) parts.push_back("on line " + std::to_string(*error.db->line));
  }
  std::string message = "The query failed";
  if (!parts.empty()) {
    message += " (";
    for (std::size_t index = 0; index < parts.size(); ++index) message += (index ? ", " : "") + parts[index];
    message += ")";
  }
  message +=
      ". The database's message isn't shown because the query reads a table with columns hidden from the assistant, "
      "and the message could quote their values. Check names and types with describe_table and try again.";
  // A new error is built instead of editing a copy, so the detail and db fields of the old one
  // don't travel along.
  return AppError::query(std::move(message));
}

std::string redact_error_text(const RedactionPolicy& policy, std::string_view text) {
  return redact_text(policy.redact, policy.data_mode, text);
}

std::string redact_error_text(const HiddenColumns& hc, std::string_view text) {
  return redact_text(hc.redact, hc.data_mode, text);
}

AppError redact_error(const HiddenColumns& hc, const AppError& error) {
  if (may_hide_anything(hc) && error.kind != ErrorKind::timeout) return hide_db_message(error);
  return error;
}

}  // namespace pelmar
