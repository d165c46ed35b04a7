#include "ai/tools/assistant_read.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/tools/tool_call.hpp"
#include "drivers/mod/statement_runner.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/policy/result_json.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/read_tx/statement_plans.hpp"
#include "gate/readonly/read_start.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/result_masking.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kCellChars = 300;

std::string column_label(const Json& column) {
  const auto text = [&column](std::string_view key) {
    if (!column.is_object()) return std::string("?");
    const auto found = column.find(key);
    return found != column.end() && found->is_string() ? found->get<std::string>() : std::string("?");
  };
  return text("name") + " (" + text("type") + ")";
}

}  // namespace

Json clip_cell(const Json& value) {
  if (value.is_string()) return clip_chars(value.get_ref<const std::string&>(), kCellChars);
  return value;
}

std::vector<std::string> column_names_of(const std::vector<Json>& columns) {
  std::vector<std::string> names;
  for (const Json& column : columns) {
    if (column.is_string()) {
      names.push_back(column.get<std::string>());
    } else if (column.is_object() && column.contains("name") && column["name"].is_string()) {
      names.push_back(column["name"].get<std::string>());
    } else {
      names.emplace_back();
    }
  }
  return names;
}

ResultSet first_result_set(const Json& raw) {
  const Json* chosen = nullptr;
  if (raw.is_object() && raw.contains("columns")) {
    chosen = &raw;
  } else if (raw.is_object() && raw.contains("resultSets") && raw["resultSets"].is_array() &&
             !raw["resultSets"].empty()) {
    chosen = &raw["resultSets"][0];
  }
  ResultSet set;
  if (chosen == nullptr || !chosen->is_object()) return set;
  if (const auto columns = chosen->find("columns"); columns != chosen->end() && columns->is_array()) {
    set.columns = columns->get<std::vector<Json>>();
  }
  if (const auto rows = chosen->find("rows"); rows != chosen->end() && rows->is_array()) {
    for (const Json& row : *rows)
      set.rows.push_back(row.is_array() ? row.get<std::vector<Json>>() : std::vector<Json>());
  }
  if (const auto truncated = chosen->find("truncated"); truncated != chosen->end() && truncated->is_boolean()) {
    set.truncated = truncated->get<bool>();
  }
  return set;
}

std::string assistant_result_json(const ResultSet& set, std::uint64_t rows_to_show, const Json& raw,
                                  std::uint64_t elapsed_ms, const RedactionPolicy& policy) {
  Json labels = Json::array();
  for (const Json& column : set.columns) labels.push_back(column_label(column));
  std::vector<std::vector<Json>> shown;
  for (const auto& row : set.rows) {
    if (shown.size() >= rows_to_show) break;
    std::vector<Json> cells;
    for (const Json& cell : row) cells.push_back(clip_cell(cell));
    shown.push_back(std::move(cells));
  }
  const MaskingSummary summary = redact_result(policy, std::nullopt, column_names_of(set.columns), shown);
  const std::size_t shown_count = shown.size();
  Json answer{
      {"columns", std::move(labels)},
      {"elapsedMs", elapsed_ms},
      {"rowCount", set.truncated ? Json("more than " + std::to_string(set.rows.size())) : Json(set.rows.size())},
      {"rows", std::move(shown)},
      {"rowsShownToYou", shown_count}};
  if (raw.is_object()) {
    if (const auto messages = raw.find("messages");
        messages != raw.end() && messages->is_array() && !messages->empty()) {
      answer["messages"] = *messages;
      mask_notices(policy, answer["messages"]);
    }
    if (const auto affected = raw.find("affectedRows"); affected != raw.end()) answer["affectedRows"] = *affected;
  }
  if (auto note = masking_note(summary)) answer["redacted"] = *note;
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

StatementAnalysis assistant_read_analysis(const ToolContext& context, std::string_view sql) {
  return analyse_statement(trim_unicode_white_space(sql), context.connection.engine);
}

namespace {

// What the assistant may run: one statement that reads.
std::optional<AppError> refused_statement(std::string_view statement, Engine engine,
                                          const StatementAnalysis* analysis) {
  if (statement.empty()) return AppError::query("sql is empty");
  if (auto refused = check_read_start(statement, engine, analysis)) return AppError::query(std::move(*refused));
  const StatementClass statement_class =
      analysis != nullptr ? analysis->code.statement_class : classify_sql(statement, engine);
  if (statement_class != StatementClass::read) {
    return AppError::query(
        "This statement would change data or schema, and the assistant can only read. Use propose_sql to hand it to "
        "the user instead.");
  }
  return std::nullopt;
}

// One read of the assistant's, its gates in the order they judge: the
// hidden-column gate (where asked), the statement's own checks, the read
// gate, then the read. What fails after a statement was found to name a
// table with hidden columns is masked: the database's message could quote
// values.
class GatedRead {
 public:
  GatedRead(const ToolContext& context, SqlDriver& driver, std::string_view sql, std::uint64_t max_rows,
            const StatementAnalysis* analysis)
      : context_(context),
        driver_(driver),
        engine_(context.connection.engine),
        statement_(trim_unicode_white_space(sql)),
        max_rows_(max_rows),
        analysis_(analysis_for(analysis, engine_)) {}

  // MariaDB's gates read what the statement reaches on the session they are
  // given, so there all of them and the read are one read-only transaction;
  // elsewhere the gates plan on sessions of their own first.
  Result<AssistantRead> run(bool hidden_gate, StatementPlans* plans) {
    // Without the hidden-column gate, nothing waits on the text's own checks.
    if (!hidden_gate) {
      if (std::optional<AppError> refused = refused_statement(statement_, engine_, analysis_)) {
        return fail(std::move(*refused));
      }
      statement_checked_ = true;
    }
    if (engine_ == Engine::mysql) {
      Result<Json> raw = run_read_only(*context_.runtime, driver_, engine_, context_.read_limit, context_.stop,
                                       [&](SqlSession& session) -> Result<Json> {
                                         StatementPlans on_read;
                                         on_read.read_on(session);
                                         if (auto judged = judge(hidden_gate, on_read); !judged) {
                                           return fail(std::move(judged).error());
                                         }
                                         return read_result_json_on(session, driver_, engine_, statement_, max_rows_,
                                                                    analysis_, LastInTransaction::yes);
                                       });
      return answer(std::move(raw));
    }
    StatementPlans own;
    if (auto judged = judge(hidden_gate, plans != nullptr ? *plans : own); !judged) {
      return fail(std::move(judged).error());
    }
    return answer(read_only_result_json(*context_.runtime, driver_, engine_, context_.read_limit, statement_, max_rows_,
                                        context_.stop, analysis_));
  }

 private:
  Result<void> judge(bool hidden_gate, StatementPlans& plans) {
    if (hidden_gate) {
      Result<bool> hidden = policy_guard(*context_.runtime, context_.read_limit, *context_.policy_cache,
                                         context_.connection, context_.sql, statement_, &plans, analysis_);
      if (!hidden) return fail(std::move(hidden).error());
      names_hidden_ = *hidden;
    }
    if (!statement_checked_) {
      if (std::optional<AppError> refused = refused_statement(statement_, engine_, analysis_)) {
        return fail(std::move(*refused));
      }
    }
    started_ = std::chrono::steady_clock::now();
    return confirm_read_stays_inside(*context_.runtime, driver_, engine_, context_.read_limit, statement_, {}, &plans,
                                     analysis_);
  }

  Result<AssistantRead> answer(Result<Json> raw) {
    if (!raw) {
      if (names_hidden_) return fail(hidden_read_failure(std::move(raw).error()));
      return fail(std::move(raw).error());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    return AssistantRead{std::move(*raw), static_cast<std::uint64_t>(elapsed.count())};
  }

  const ToolContext& context_;
  SqlDriver& driver_;
  const Engine engine_;
  const std::string_view statement_;
  const std::uint64_t max_rows_;
  const StatementAnalysis* analysis_;
  bool names_hidden_ = false;  // as the hidden-column gate judged
  bool statement_checked_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

Result<AssistantRead> run_assistant_read(const ToolContext& context, SqlDriver& driver, std::string_view sql,
                                         std::uint64_t max_rows, StatementPlans* plans,
                                         const StatementAnalysis* analysis) {
  return GatedRead(context, driver, sql, max_rows, analysis).run(false, plans);
}

Result<AssistantRead> run_hidden_gated_read(const ToolContext& context, std::string_view sql, std::uint64_t max_rows) {
  const StatementAnalysis analysis = assistant_read_analysis(context, sql);
  return GatedRead(context, *context.sql, sql, max_rows, &analysis).run(true, nullptr);
}

AppError hidden_read_failure(AppError error) {
  if (is_read_only_protocol_refusal(error)) return error;
  return hide_db_message(error);
}

}  // namespace pelmar
