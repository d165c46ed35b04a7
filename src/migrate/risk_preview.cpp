/*
 * Answers a preview request with one line per risk note of the selected plan items, adding a count
 * where the note has a check and a target is connected. The command looks up the kept diff for the
 * calling window's owner, takes the target's driver, and hands both to preview_risks. That
 * function screens each check's SQL before run_check executes it read-only, and risk_count_of
 * turns the JSON result into a number. A check that is refused, fails or gives no number puts an
 * error on its own line and leaves the other lines alone, whereas a missing diff or connection
 * fails the whole command.
 */
#include "migrate/risk_preview.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "commands/command_guards.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/window_labels.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "migrate/diff_store.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kNotPlainRead = "the check isn't a plain read, so it wasn't run";
constexpr std::string_view kNotACount = "not a count";

// Text is trimmed first, so " 7 " gives 7. from_chars takes a minus but not a plus, hence the plus
// is dropped by hand; a lone sign leaves no digits and gives none. Digits beyond 64 bits, such as
// 9223372036854775808, make from_chars report an error and also give none.
std::optional<std::int64_t> parse_count_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The count, or the line's error.
Expected<std::int64_t, std::string> run_check(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                              const std::string& check, std::chrono::nanoseconds limit) {
  // A failure here, the time limit included, is reduced to its message, which the caller places on
  // the risk's line.
  auto result = run_read_only(runtime, driver, engine, limit,
                              [&check](SqlSession& session) { return result_sets_to_json(session, check, 1); });
  if (!result) return Unexpected<std::string>(result.error().message);
  auto count = risk_count_of(*result);
  if (!count) return Unexpected<std::string>(std::string(kNotACount));
  return *count;
}

Result<RiskPreviewReply> diff_preview_risks(std::string diff_id, std::vector<std::string> selected,
                                            CallingWindow window, AppHandle& app, ConnectionRegistry& registry,
                                            DiffResults& results) {
  // The diff is looked up under the owner of the calling window, so another owner's diff id is
  // answered as if the diff were gone.
  auto diff = find_kept_diff(results, owner_label(window.label), diff_id);
  if (!diff) return fail(std::move(diff).error());
  SqlDriver* driver = nullptr;
  // Declared outside the block because driver is a raw pointer obtained through this handle, which
  // has to stay held until preview_risks returns.
  ConnectionRegistry::Handle held;
  // A diff without a target was made against a baseline: driver stays null and the notes go out
  // uncounted.
  if (diff->target) {
    auto connection = get_connection(registry, scoped_key(window, *diff->target));
    if (!connection) return fail(std::move(connection).error());
    held = std::move(*connection);
    driver = held->sql();
    if (driver == nullptr) return fail(AppError::query("schema diff needs SQL connections"));
  }
  return preview_risks(app.runtime(), driver, diff->engine, diff->items, selected, kRiskCheckLimit);
}

}  // namespace

// Takes both result shapes: rows at the top level, or a resultSets array, of which only the first
// set is read. A missing key, an empty array or a value of the wrong type at any level gives none
// instead of throwing.
std::optional<std::int64_t> risk_count_of(const nlohmann::json& result) {
  const nlohmann::json* set = &result;
  if (!result.contains("rows")) {
    const auto sets = result.find("resultSets");
    if (sets == result.end() || !sets->is_array() || sets->empty()) return std::nullopt;
    set = &sets->front();
  }
  const auto rows = set->find("rows");
  if (rows == set->end() || !rows->is_array() || rows->empty()) return std::nullopt;
  const nlohmann::json& row = rows->front();
  if (!row.is_array() || row.empty()) return std::nullopt;
  const nlohmann::json& cell = row.front();
  if (cell.is_number_integer()) {
    // JSON keeps large positive integers as unsigned. Without this test 9223372036854775808 would
    // convert to a negative count.
    if (cell.is_number_unsigned() && cell.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return cell.get<std::int64_t>();
  }
  // Counts may arrive as text. Fractions, booleans and null fall through to none.
  if (cell.is_string()) return parse_count_text(cell.get<std::string>());
  return std::nullopt;
}

RiskPreviewReply preview_risks(TaskRuntime& runtime, SqlDriver* driver, SqlEngine engine,
                               const std::vector<PlanItem>& items, const std::vector<std::string>& selected,
                               std::chrono::nanoseconds check_limit) {
  const Engine connection_engine = dialect_for(engine).engine;
  RiskPreviewReply reply;
  reply.counted = driver != nullptr;
  reply.suggestion = RiskPreviewReply::kSuggestion;
  // Lines follow the plan's order, not the order of the selected ids. An id listed twice adds
  // nothing, and an id that matches no item is ignored.
  for (const PlanItem& item : items) {
    if (std::ranges::find(selected, item.id) == selected.end()) continue;
    for (const PlanRisk& risk : item.risks) {
      ApplyItemResult line{item.id, item.summary, risk.text, risk.check_label, std::nullopt, std::nullopt};
      if (driver != nullptr && risk.check) {
        // Both tests come before run_check in the chain, so SQL that either one rejects never
        // reaches the driver. A risk without a check skips the chain and keeps both count and
        // error empty.
        if (classify_sql(*risk.check, connection_engine) != StatementClass::read ||
            refused_constructs(*risk.check, connection_engine)) {
          line.error = std::string(kNotPlainRead);
        } else if (auto count = run_check(runtime, *driver, connection_engine, *risk.check, check_limit)) {
          line.count = *count;
        } else {
          line.error = count.error();
        }
      }
      reply.risks.push_back(std::move(line));
    }
  }
  return reply;
}

CommandSpec diff_preview_risks_command() {
  using namespace command;
  // The arguments are listed in the parameter order of diff_preview_risks; the two have to change
  // together.
  return task("diff_preview_risks", &diff_preview_risks, arg<std::string>("diffId"),
              arg<std::vector<std::string>>("selected"), window(), app(), state<ConnectionRegistry>("registry"),
              state<DiffResults>("results"));
}

}  // namespace pelmar
