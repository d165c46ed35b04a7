/*
 * Turns the selected plan items into the list of single statements that may run, or into one
 * refusal message. Each stored text goes through check_one, which sends code objects to the
 * object-script check and splits all else for the guard and the generator's forms. The first
 * refusal ends the run and discards what had passed.
 */
#include "migrate/final_check.hpp"

#include <algorithm>

#include "ddl/guard/guard.hpp"
#include "script/object_script_check.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_split.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kQuotedChars = 200;
constexpr std::string_view kSplittersDisagree = "the statement splitters disagree";

// Adds the checked statements of one stored text, or gives the refusal.
std::optional<std::string> check_one(const PlanStatement& statement, SqlEngine engine,
                                     std::vector<CheckedStatement>& out) {
  const std::string& text = statement.sql;
  // Code bodies can contain semicolons of their own, so they never reach the plain splitting
  // below.
  if (statement.code) {
    auto split = check_object_script(text, dialect_for(engine).engine);
    if (!split) return final_check_message(split.error().message, text);
    for (std::string& part : *split) {
      if (has_statement_lines(part)) out.push_back(CheckedStatement{std::move(part), true});
    }
    return std::nullopt;
  }
  auto scanned = guard_scan_statements(text, engine, true);
  if (!scanned) return final_check_message(scanned.error(), text);
  // Two independent splitters must find the same number of statements; a text that one reads as 1
  // and the other as 2 is refused.
  if (engine != SqlEngine::mssql) {
    const auto split = split_sql_statements(text, engine);
    const auto counted =
        std::ranges::count_if(split, [](const std::string& part) { return has_statement_lines(part); });
    if (static_cast<std::size_t>(counted) != scanned->size()) return final_check_message(kSplittersDisagree, text);
  }
  for (std::size_t index = 0; index < scanned->size(); ++index) {
    std::string& single = (*scanned)[index];
    if (auto reason = guard_single_statement(single, engine)) return final_check_message(*reason, single);
    // The flag tells whether the statement follows another in the same text: in "CREATE TABLE t
    // (id int); DELETE FROM t;" it is true for the DELETE.
    if (auto refusal = check_generated_statement(single, index > 0)) return final_check_message(*refusal, single);
    out.push_back(CheckedStatement{std::move(single), false});
  }
  return std::nullopt;
}

}  // namespace

std::string final_check_message(std::string_view reason, std::string_view statement) {
  return "A generated statement failed the final check (" + std::string(reason) +
         "), so nothing was run: " + blank_control_chars(first_chars(statement, kQuotedChars));
}

CheckedScript check_plan_statements(const std::vector<PlanItem>& items,
                                    const std::optional<std::vector<std::string>>& selection, SqlEngine engine,
                                    PlanDirection direction) {
  std::vector<CheckedStatement> checked;
  for (const PlanStatement& statement : collect_selected_statements(items, selection, direction)) {
    // Manual notes are comments only. Skipping them means a selection of notes gives an empty
    // list, not a refusal.
    if (!has_statement_lines(statement.sql)) continue;
    if (auto refusal = check_one(statement, engine, checked)) return Unexpected<std::string>(std::move(*refusal));
  }
  return checked;
}

}  // namespace pelmar
