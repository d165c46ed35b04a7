// The change plan while it is made: unique item ids, the finishing step of
// every item, the statement pushes that end, check or replace each
// generated statement, and the selection, running order, counts and checks
// of a finished plan. Pure: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/expected.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

// What a diff holds while it makes items. new_plan_item hands back a
// reference that stays valid until the next item is made.
struct PlanBuilder {
  SqlEngine engine = SqlEngine::postgres;
  std::vector<PlanItem> items;
  std::unordered_map<std::string, std::uint64_t> base_counts;
};

// A statement text, or the reason it can't be made.
using StatementResult = Expected<std::string, std::string>;

PlanItem& new_plan_item(PlanBuilder& builder, std::string_view base_id, std::string table, std::string kind,
                        std::string action, std::string summary);
void add_risk(PlanItem& item, std::string text, std::optional<std::string> check = std::nullopt,
              std::optional<std::string> check_label = std::nullopt);
// Sets `manual`; adds MySQL's implicit-commit note or clears every risk.
void finish_plan_item(PlanItem& item, SqlEngine engine);
bool has_statement_lines(std::string_view text);

enum class PlanDirection { up, down };
// The selected items' statements in running order. No list: each item's
// own `selected`; a list: exactly the items whose ids it names.
std::vector<PlanStatement> collect_selected_statements(const std::vector<PlanItem>& items,
                                                       const std::optional<std::vector<std::string>>& ids,
                                                       PlanDirection direction);
// The same selection as items, in plan order.
std::vector<const PlanItem*> chosen_changes(const std::vector<PlanItem>& items,
                                            const std::optional<std::vector<std::string>>& ids);
std::vector<const PlanItem*> lossy_changes(const std::vector<PlanItem>& items);

struct PlanCounts {
  std::uint64_t creates = 0;
  std::uint64_t alters = 0;
  std::uint64_t drops = 0;
};
PlanCounts count_plan_changes(const std::vector<const PlanItem*>& selected);

// Before a stored statement runs: nothing, or why it may not.
std::optional<std::string> recheck_plan_statement(std::string_view sql, bool code, SqlEngine engine);
std::optional<std::string> check_generated_statement(std::string_view sql, bool index_only);

// --- emission of the structure diff's statements (never code)

// The text ended with ";" and checked as exactly one statement, or its
// manual note with a warning.
std::string finish_statement(std::string_view text, SqlEngine engine, std::string_view what,
                             std::vector<std::string>& warnings);
void push_up_statement(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                       std::string_view text);
void push_down_statement(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                         std::string_view text);
// True when a statement was pushed; a refusal becomes a manual note and a warning.
bool push_up_result(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                    const StatementResult& result, std::string_view what);
void push_down_result(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                      const StatementResult& result, std::string_view what);
// Taken as they come (a created table's script and its foreign keys).
void push_raw(std::vector<PlanStatement>& list, MigrationPhase phase, std::uint64_t rank, std::string text,
              bool code = false);
// ";" appended unless the text ends with one or is a comment.
std::string with_final_semicolon(std::string_view text);

// A MySQL code object is created under its own sql_mode between these.
inline constexpr std::string_view kSaveSqlMode = "SET @pelmar_sql_mode = @@SESSION.sql_mode;";
inline constexpr std::string_view kRestoreSqlMode = "SET SESSION sql_mode = @pelmar_sql_mode;";
// A mode is a list of upper-case words; no other text is written into a statement.
bool is_plain_sql_mode(std::string_view mode);
std::string set_sql_mode_statement(std::string_view mode);

}  // namespace pelmar
