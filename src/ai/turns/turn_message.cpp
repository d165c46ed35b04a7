/*
 * Builds the text sent for one turn, together with the context inputs used to make it. The
 * redaction policy comes first, because the statement verdicts and the known names both depend on
 * it; these need a live SQL driver and are gathered only when the attachments call for them. The
 * attachments and message are then joined, and the remaining blocks are put in front. The date
 * line is made separately.
 */
#include "ai/turns/turn_message.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <variant>

#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/name_patterns.hpp"
#include "records/attachment.hpp"
#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Only these three kinds cause the schema read in collect_known_names; other attachments skip its
// cost.
bool needs_known_names(const std::vector<Attachment>& attachments) {
  return std::ranges::any_of(attachments, [](const Attachment& attachment) {
    return std::holds_alternative<Attachment::Plan>(attachment.value) ||
           std::holds_alternative<Attachment::Sessions>(attachment.value) ||
           std::holds_alternative<Attachment::TopQueries>(attachment.value);
  });
}

// Lower-cased table and schema names, and the columns no redact pattern hides.
KnownNames collect_known_names(SqlDriver& driver, const RedactionPolicy& policy) {
  KnownNames names;
  auto tables = driver.schema_columns();
  // A failed schema read gives an empty set, not an error, so the turn still goes ahead.
  if (!tables) return names;
  for (const auto& table : *tables) {
    names.insert(unicode_lower(table.table));
    if (table.schema) names.insert(unicode_lower(*table.schema));
    for (const auto& column : table.columns) {
      // The pattern is matched against the column's original spelling; only the stored name is
      // lower-cased.
      if (!matches_any_pattern(policy.redact, column)) names.insert(unicode_lower(column));
    }
  }
  return names;
}

}  // namespace

std::string today_line() {
  // English weekday names whatever the process locale says.
  static constexpr std::array<const char*, 7> kWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The sign is printed separately, so the offset is made positive first: -12600 seconds gives 210
  // minutes, printed as -03:30. Dividing the negative value would put a second minus sign in the
  // minutes.
  const long offset_minutes = std::labs(local.tm_gmtoff) / 60;
  char line[80];
  std::snprintf(line, sizeof line, "%s %04d-%02d-%02d, UTC%c%02ld:%02ld",
                kWeekdays[static_cast<std::size_t>(local.tm_wday) % 7], local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_gmtoff < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
  return line;
}

TurnMessage gather_turn_message(TaskRuntime& runtime, PolicyCache& cache, const ConnectionConfig& config,
                                const std::shared_ptr<LiveConnection>& live, const std::vector<Attachment>& attachments,
                                std::size_t row_limit, const TurnMessageParts& parts) {
  TurnMessage turn;
  TurnContextInputs& context = turn.context;
  context.policy = redaction_policy_from_profile(config.assistant);
  context.engine = config.engine;
  // Without a live SQL driver, verdicts and known names keep their defaults and the text is still
  // built.
  if (live && live->sql() != nullptr) {
    // This pointer shares ownership of the live connection while pointing at its driver, so a copy
    // of it keeps the whole connection alive.
    const std::shared_ptr<SqlDriver> driver(live, live->sql());
    // With no redact patterns, no verdicts are requested.
    if (!attachments.empty() && !context.policy.redact.empty()) {
      context.verdicts =
          statement_verdicts(runtime, attached_statements(attachments),
                             assistant_policy_limit(config.assistant.timeout_secs), cache, config, driver);
    }
    if (needs_known_names(attachments)) context.known_names = collect_known_names(*driver, context.policy);
  }
  context.notes = parts.team_notes;
  context.team_knowledge = parts.team_knowledge;
  std::string text = prepend_attached_context(attachments, row_limit, parts.message, context);
  // Each block goes in front of the last, so the final order is file text, added connections, then
  // attachments and message.
  if (parts.added_connections) text = *parts.added_connections + "\n\n" + text;
  if (!parts.file_text.empty()) text = std::string(parts.file_text) + "\n\n" + text;
  turn.text = std::move(text);
  return turn;
}

}  // namespace pelmar
