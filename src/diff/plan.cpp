/*
 * Holds the steps that turn single differences into a migration plan and put the chosen ones in
 * running order. A caller opens an item with new_plan_item, fills it through the push functions,
 * and then calls finish_plan_item, which decides from the up list whether the item is manual. Text
 * that fails a check or couldn't be generated is kept as a review comment in place of the SQL.
 * collect_selected_statements later merges the chosen items into one list, and
 * recheck_plan_statement can test a statement's text again.
 */
#include "diff/plan.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "ddl/guard/guard.hpp"
#include "script/object_script_check.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kMysqlCommitNote =
    "MySQL commits each DDL statement immediately: if a later step fails, this one stays applied.";
constexpr std::string_view kNotGenerated = "not a statement the migration generator emits here";

bool starts_as_comment(std::string_view text) { return trim_unicode_white_space_start(text).starts_with("--"); }

// A given id list replaces the items' own selected flags altogether, so an empty list picks
// nothing, while nullopt falls back to the flags.
bool selected_by(const PlanItem& item, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return item.selected;
  return std::ranges::find(*ids, item.id) != ids->end();
}

}  // namespace

// Repeated base ids stay distinct through a counter: the first "x" keeps its id, the second
// becomes "x#2". The returned reference points into builder.items, so finish with it before adding
// another item, which may move the stored ones.
PlanItem& new_plan_item(PlanBuilder& builder, std::string_view base_id, std::string table, std::string kind,
                        std::string action, std::string summary) {
  const std::uint64_t count = ++builder.base_counts[std::string(base_id)];
  PlanItem item;
  item.id = count == 1 ? std::string(base_id) : std::string(base_id) + "#" + std::to_string(count);
  item.table = std::move(table);
  item.kind = std::move(kind);
  item.action = std::move(action);
  item.summary = std::move(summary);
  // Drops start unselected, so they run only when something picks them.
  item.selected = item.action != "drop";
  builder.items.push_back(std::move(item));
  return builder.items.back();
}

void add_risk(PlanItem& item, std::string text, std::optional<std::string> check,
              std::optional<std::string> check_label) {
  item.risks.push_back(PlanRisk{std::move(text), std::move(check), std::move(check_label)});
}

// A single line that is neither blank nor a "--" comment is enough. Block comments count as
// statements here.
bool has_statement_lines(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_unicode_white_space(text.substr(0, end));
    if (!line.empty() && !line.starts_with("--")) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

// Call it once the up statements are in place. A manual item loses the risks gathered so far, as
// nothing of it will run; the down list plays no part.
void finish_plan_item(PlanItem& item, SqlEngine engine) {
  const bool runs = std::ranges::any_of(item.up, [](const PlanStatement& s) { return has_statement_lines(s.sql); });
  item.manual = !runs;
  if (!runs) {
    item.risks.clear();
    return;
  }
  if (engine == SqlEngine::mysql) add_risk(item, std::string(kMysqlCommitNote));
}

std::vector<PlanStatement> collect_selected_statements(const std::vector<PlanItem>& items,
                                                       const std::optional<std::vector<std::string>>& ids,
                                                       PlanDirection direction) {
  using Key = std::tuple<std::size_t, std::uint64_t, std::size_t, std::size_t>;
  // The item index and position make each key unique, so the result is fixed although the sort
  // isn't stable. Within one phase, rank 4 of the second item runs before rank 6 of the first. The
  // pointers stay valid because items isn't changed here.
  std::vector<std::pair<Key, const PlanStatement*>> keyed;
  for (std::size_t item_index = 0; item_index < items.size(); ++item_index) {
    const PlanItem& item = items[item_index];
    if (!selected_by(item, ids)) continue;
    const auto& list = direction == PlanDirection::up ? item.up : item.down;
    for (std::size_t position = 0; position < list.size(); ++position) {
      const PlanStatement& statement = list[position];
      keyed.emplace_back(Key{static_cast<std::size_t>(statement.phase), statement.rank, item_index, position},
                         &statement);
    }
  }
  std::ranges::sort(keyed, {}, &std::pair<Key, const PlanStatement*>::first);
  std::vector<PlanStatement> out;
  out.reserve(keyed.size());
  for (const auto& [key, statement] : keyed) out.push_back(*statement);
  return out;
}

// The pointers borrow from items, so the vector must outlive the result and stay unchanged.
std::vector<const PlanItem*> chosen_changes(const std::vector<PlanItem>& items,
                                            const std::optional<std::vector<std::string>>& ids) {
  std::vector<const PlanItem*> out;
  for (const auto& item : items) {
    if (selected_by(item, ids)) out.push_back(&item);
  }
  return out;
}

std::vector<const PlanItem*> lossy_changes(const std::vector<PlanItem>& items) {
  std::vector<const PlanItem*> out;
  for (const auto& item : items) {
    if (item.lossy) out.push_back(&item);
  }
  return out;
}

// Only a new table counts as a create. A new table, a new view and a dropped column give one
// create, one alter and one drop.
PlanCounts count_plan_changes(const std::vector<const PlanItem*>& selected) {
  PlanCounts counts;
  for (const PlanItem* item : selected) {
    if (item->kind == "table" && item->action == "create")
      ++counts.creates;
    else if (item->action == "drop")
      ++counts.drops;
    else
      ++counts.alters;
  }
  return counts;
}

// Quotes and backslashes are refused because set_sql_mode_statement puts the mode between quotes
// without escaping it. An empty mode passes.
bool is_plain_sql_mode(std::string_view mode) {
  return std::ranges::all_of(
      mode, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ','; });
}

namespace {

constexpr std::string_view kSetSqlMode = "SET SESSION sql_mode = '";

// Exactly the statements that set a MySQL object's sql_mode and put the session's back.
bool is_sql_mode_statement(std::string_view sql) {
  const std::string_view text = trim_unicode_white_space(sql);
  if (text == kSaveSqlMode || text == kRestoreSqlMode) return true;
  if (!text.starts_with(kSetSqlMode) || !text.ends_with("';")) return false;
  // Cuts off the prefix and the closing two characters, so a statement setting 'ANSI' leaves ANSI
  // to be checked.
  return is_plain_sql_mode(text.substr(kSetSqlMode.size(), text.size() - kSetSqlMode.size() - 2));
}

}  // namespace

std::string set_sql_mode_statement(std::string_view mode) {
  return std::string(kSetSqlMode) + std::string(mode) + "';";
}

// Returns nullopt for an accepted statement and a reason otherwise. With index_only, just COMMENT
// ON and the CREATE INDEX forms pass, including two modifiers as in CREATE UNIQUE CLUSTERED INDEX.
std::optional<std::string> check_generated_statement(std::string_view sql, bool index_only) {
  if (!index_only && is_sql_mode_statement(sql)) return std::nullopt;
  const auto words = leading_words(sql, 5);
  auto at = [&](std::size_t index) -> std::string_view {
    return index < words.size() ? std::string_view(words[index]) : std::string_view();
  };
  auto modifier = [&](std::size_t index) {
    const auto word = at(index);
    return word == "unique" || word == "spatial" || word == "fulltext" || word == "clustered";
  };
  if (at(0) == "comment" && at(1) == "on") return std::nullopt;
  if (at(0) == "create") {
    if (at(1) == "index") return std::nullopt;
    if (modifier(1) && at(2) == "index") return std::nullopt;
    if (modifier(1) && modifier(2) && at(3) == "index") return std::nullopt;
    if (!index_only && at(1) == "table") return std::nullopt;
  }
  if (!index_only && at(0) == "alter" && at(1) == "table") return std::nullopt;
  // A new table's schema and its serial columns' sequences.
  if (!index_only && (at(0) == "create" || at(0) == "drop") && at(1) == "schema") return std::nullopt;
  if (!index_only && (at(0) == "create" || at(0) == "alter") && at(1) == "sequence") return std::nullopt;
  // Enum values added and domains changed in place.
  if (!index_only && at(0) == "alter" && (at(1) == "type" || at(1) == "domain")) return std::nullopt;
  if (!index_only && at(0) == "drop" && (at(1) == "table" || at(1) == "index")) return std::nullopt;
  return std::string(kNotGenerated);
}

std::optional<std::string> recheck_plan_statement(std::string_view sql, bool code, SqlEngine engine) {
  if (code) return classify_object_statement(sql, dialect_for(engine).engine);
  if (auto reason = guard_single_statement(sql, engine)) return std::string(*reason);
  return check_generated_statement(sql, false);
}

std::string with_final_semicolon(std::string_view text) {
  if (text.ends_with(";") || starts_as_comment(text)) return std::string(text);
  return std::string(text) + ";";
}

// A refused statement isn't lost silently: the reason goes into warnings and a review comment
// takes its place.
std::string finish_statement(std::string_view text, SqlEngine engine, std::string_view what,
                             std::vector<std::string>& warnings) {
  std::string sql = with_final_semicolon(text);
  if (starts_as_comment(sql)) return sql;
  if (auto reason = check_single_statement(sql, engine)) {
    warnings.push_back(std::string(what) + ": generated statement needs review (" + *reason + ") — not emitted");
    return manual_review_comment(what, *reason);
  }
  return sql;
}

// Stores the text as given, without a check or an added semicolon.
void push_raw(std::vector<PlanStatement>& list, MigrationPhase phase, std::uint64_t rank, std::string text, bool code) {
  list.push_back(PlanStatement{phase, rank, std::move(text), code});
}

void push_up_statement(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                       std::string_view text) {
  push_raw(item.up, phase, rank, finish_statement(text, engine, item.summary, item.warnings));
}

void push_down_statement(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                         std::string_view text) {
  push_raw(item.down, phase, rank, finish_statement(text, engine, "revert " + item.summary, item.warnings));
}

// Returns false when there was no SQL to add, after leaving both a warning and a review comment.
bool push_up_result(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                    const StatementResult& result, std::string_view what) {
  if (result) {
    push_up_statement(item, engine, phase, rank, *result);
    return true;
  }
  item.warnings.push_back(std::string(what) + ": " + result.error() + " — not emitted");
  push_raw(item.up, phase, rank, manual_review_comment(what, result.error()));
  return false;
}

// A missing revert leaves only the comment, with no warning, and doesn't make the item manual.
void push_down_result(PlanItem& item, SqlEngine engine, MigrationPhase phase, std::uint64_t rank,
                      const StatementResult& result, std::string_view what) {
  if (result) {
    push_down_statement(item, engine, phase, rank, *result);
    return;
  }
  push_raw(item.down, phase, rank, manual_review_comment("revert " + std::string(what), result.error()));
}

}  // namespace pelmar
