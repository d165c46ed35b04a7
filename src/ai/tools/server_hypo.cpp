/*
 * Tells whether an index that doesn't exist would change a query's plan, by planning the query
 * with and without it in one PostgreSQL session. hypothetical_index_tool drives the work: it turns
 * the query into an EXPLAIN, resolves the table and columns, builds the index definition and hands
 * both texts to plan_with_hypothetical_index inside a read_server callback. The outcome returns as
 * a variant whose failure cases are dealt with first, leaving a pair of plans to compare by index
 * name and total cost. Within the session the order is fixed: plain plan, index, second plan,
 * reset.
 */
#include <array>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/assistant_read.hpp"
#include "ai/tools/server_tool_args.hpp"
#include "ai/tools/server_tool_frame.hpp"
#include "ai/tools/server_tools.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/agent_statement.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/outside_effects_gate.hpp"
#include "gate/readonly/read_start.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/table_structure.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// The method goes into the index definition unquoted, so this list is what limits it. Entries are
// lowercase because the argument is lowercased before the look-up.
constexpr std::array<std::string_view, 6> kIndexMethods = {"btree", "hash", "gin", "gist", "brin", "spgist"};
// The error message spells this limit out as 8, so change both together.
constexpr std::size_t kMostIndexColumns = 8;
// Applies to each plan separately, and only in the text result; the table rows are built from the
// full plans.
constexpr std::size_t kPlanChars = 10000;

// Both plans are newline-joined text. index_name stays empty when the create call returns no row
// or a null name, and verdict then reports the index as not used.
struct Planned {
  std::string before;
  std::optional<std::string> index_name;
  std::string after;
};
// A case of its own rather than an AppError, so that the tool can answer with how to install the
// extension.
struct ExtensionMissing {};
// Kept apart from ordinary failures because the caller must also end the session, which it can do
// only when backend_id is set.
struct ResetFailed {
  std::string message;
  std::optional<std::string> backend_id;
};
using HypoOutcome = std::variant<Planned, ExtensionMissing, ResetFailed, AppError>;

// EXPLAIN in text format returns one row per plan line. The flag, rather than text.empty(),
// decides on the separator, so an empty first line still keeps its newline; null cells are
// skipped.
std::string join_lines(const std::vector<ResultRow>& rows) {
  std::string text;
  bool first = true;
  for (const ResultRow& row : rows) {
    const auto line = json_as_text(cell_at(row, 0));
    if (!line) continue;
    text += (first ? "" : "\n") + *line;
    first = false;
  }
  return text;
}

// Runs inside the read-only transaction; the hypothetical index lives only in
// this session and is always reset before the session goes back.
HypoOutcome plan_with_hypothetical_index(SqlSession& session, const std::string& plan, const std::string& definition) {
  auto installed = catalog_rows(session, "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'hypopg')");
  if (!installed) return std::move(installed).error();
  if (installed->empty() || !json_as_bool(cell_at(installed->front(), 0))) return ExtensionMissing{};
  // The plain plan has to come first: once the hypothetical index exists, later plans in this
  // session may use it.
  auto before = catalog_rows(session, plan);
  if (!before) return std::move(before).error();
  // In PostgreSQL a failed statement aborts the transaction and later ones are refused. The
  // savepoint gives a way back, so that hypopg_reset() can still run after a failed create or
  // second plan.
  auto savepoint = catalog_rows(session, "SAVEPOINT pelmar_hypo");
  if (!savepoint) return std::move(savepoint).error();
  Planned planned{join_lines(*before), std::nullopt, {}};
  std::optional<AppError> failure;
  auto created = catalog_rows(session, "SELECT indexname::text FROM hypopg_create_index($1)", {ParamValue(definition)});
  if (created) {
    if (!created->empty()) planned.index_name = json_as_text(cell_at(created->front(), 0));
    auto after = catalog_rows(session, plan);
    if (after) {
      planned.after = join_lines(*after);
    } else {
      failure = std::move(after).error();
    }
  } else {
    failure = std::move(created).error();
  }
  // The result can be ignored: if the rollback fails, the transaction stays aborted, the reset
  // below fails as well and that is reported.
  if (failure) (void)catalog_rows(session, "ROLLBACK TO SAVEPOINT pelmar_hypo");
  auto reset = catalog_rows(session, "SELECT hypopg_reset()");
  // Takes precedence over an earlier planning failure, whose message is dropped, because a session
  // that may still hold the index matters more.
  if (!reset) return ResetFailed{reset.error().message, session.backend_id()};
  if (failure) return std::move(*failure);
  return planned;
}

std::string verdict(const Planned& planned) {
  // The empty-name test is needed because find("") returns 0, which would count as a match in any
  // plan.
  const bool used = planned.index_name && !planned.index_name->empty() &&
                    planned.after.find(*planned.index_name) != std::string::npos;
  const std::optional<double> before = plan_total_cost(planned.before);
  const std::optional<double> after = plan_total_cost(planned.after);
  if (used && before && after) {
    // With costs of 200.00 before and 50.00 after, the share is 25%. A zero cost before would
    // divide by zero, so it reports 100%.
    const double share = *before > 0 ? *after / *before * 100.0 : 100.0;
    return fmt::format("The planner WOULD use it: estimated total cost {:.2f} → {:.2f} ({:.0f}% of before).", *before,
                       *after, share);
  }
  if (used) return "The planner WOULD use it.";
  if (before) return fmt::format("The planner would NOT use it (estimated total cost stays about {:.2f}).", *before);
  return "The planner would NOT use it.";
}

// Splits on \n and drops one \r from the end of each line, so "a\r\nb" gives "a" and "b". Empty
// text gives no lines at all.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  // The <= lets a final newline produce a last empty line: for "a\n" the second pass starts at 2,
  // which equals the size.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Returns the cleaned statement and the EXPLAIN built from it: "SELECT 1;;" gives "SELECT 1" and
// "EXPLAIN (FORMAT TEXT, COSTS TRUE) SELECT 1". The first is for policy checks, masking and
// display, the second is what gets sent. Without ANALYZE, PostgreSQL plans the query but doesn't
// execute it.
Result<std::pair<std::string, std::string>> explain_plan_text(std::string_view sql, Engine engine) {
  std::string_view statement = trim_unicode_white_space(sql);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  const StatementAnalysis analysis = analyse_statement(statement, engine);
  if (auto refused = check_read_start(statement, engine, &analysis)) return fail(AppError::query(std::move(*refused)));
  // Takes the whole leading word, digits and underscores included, so that with_x isn't mistaken
  // for WITH.
  std::size_t word_end = 0;
  while (word_end < statement.size() &&
         (is_ascii_letter(statement[word_end]) || is_ascii_digit(statement[word_end]) || statement[word_end] == '_')) {
    ++word_end;
  }
  const std::string word = ascii_lowered(statement.substr(0, word_end));
  if (word != "select" && word != "with" && word != "values" && word != "table") {
    return fail(AppError::query(
        "Give the query itself (SELECT or WITH …), without EXPLAIN or its options: it is only planned, never run."));
  }
  // The statement must class as a read both on its own and with EXPLAIN in front, the form in
  // which it is sent.
  if (analysis.code.statement_class != StatementClass::read ||
      classify_sql("explain " + std::string(statement), engine) != StatementClass::read) {
    return fail(
        AppError::query("Only read statements can be planned here. Hand changes to the user with propose_sql."));
  }
  return std::pair{std::string(statement), fmt::format("EXPLAIN (FORMAT TEXT, COSTS TRUE) {}", statement)};
}

// Reads the top node's total cost, the figure after the dots on the first line: "Seq Scan on t
// (cost=0.00..35.50 rows=10 width=4)" gives 35.5. Returns nullopt when the line doesn't have that
// shape, and verdict then leaves the figures out.
std::optional<double> plan_total_cost(std::string_view plan) {
  if (plan.empty()) return std::nullopt;
  const std::string_view first = plan.substr(0, plan.find('\n'));
  const std::size_t cost = first.find("cost=");
  if (cost == std::string_view::npos) return std::nullopt;
  const std::string_view rest = first.substr(cost + 5);
  const std::size_t dots = rest.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view total = rest.substr(dots + 2);
  total = total.substr(0, total.find(".."));
  std::size_t length = 0;
  while (length < total.size() && (is_ascii_digit(total[length]) || total[length] == '.')) ++length;
  if (length == 0) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(total.data(), total.data() + length, value);
  // The whole run must be one number: for "1.2.3" parsing stops after 1.2, short of the end, so
  // there is no value.
  if (error != std::errc() || end != total.data() + length) return std::nullopt;
  return value;
}

// Arguments, policy and names are checked before the planning session is used, so a bad request
// ends without creating a hypothetical index.
Result<ToolCallResult> hypothetical_index_tool(const ToolContext& context, const Json& arguments) {
  const Engine engine = context.connection.engine;
  if (engine != Engine::postgres) {
    return fail(AppError::query(
        fmt::format("Hypothetical indexes need PostgreSQL with hypopg; this is {}. Compare plans with explain_query "
                    "instead.",
                    engine_display_name(engine))));
  }
  auto args = parse_tool_args<HypoArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto statements = explain_plan_text(args->sql, engine);
  if (!statements) return fail(std::move(statements).error());
  const auto& [planned_sql, plan_sql] = *statements;
  // Used twice, for the query and for the index columns, since an index may name a column that the
  // query never mentions. A true result means hidden data is touched.
  const auto guard = [&context](std::string_view sql) {
    return policy_guard(*context.runtime, context.read_limit, *context.policy_cache, context.connection, context.sql,
                        sql);
  };
  auto hidden = guard(planned_sql);
  if (!hidden) return fail(std::move(hidden).error());
  bool touches_hidden = *hidden;
  SqlDriver& driver = *context.sql;
  auto table = resolve_table_arg(driver, arguments);
  if (!table) return fail(std::move(table).error());
  auto structure = agent_table_columns(driver, *table);
  if (!structure) return fail(std::move(structure).error());
  if (args->columns.empty() || args->columns.size() > kMostIndexColumns) {
    return fail(AppError::query("give 1 to 8 index columns"));
  }
  std::vector<std::string> columns;
  for (const std::string& requested : args->columns) {
    const StructColumn* found = find_table_column(*structure, trim_unicode_white_space(requested));
    if (found == nullptr) {
      return fail(
          AppError::query(fmt::format("{} has no column “{}” (describe_table lists them)", table->name, requested)));
    }
    // Keeps the catalog's spelling rather than the caller's, because a quoted identifier in
    // PostgreSQL is case-sensitive. The requested order is kept too, as it matters in a
    // multicolumn index.
    columns.push_back(found->name);
  }
  const std::string method = unicode_lower(trim_unicode_white_space(args->using_method.value_or("btree")));
  if (std::ranges::find(kIndexMethods, method) == kIndexMethods.end()) {
    return fail(
        AppError::query(fmt::format("unknown index method “{}” (one of {})", method, fmt::join(kIndexMethods, ", "))));
  }
  const QuoteIdent quote = dialect_for(driver.engine()).quote_ident;
  const std::string quoted_table = qualify_name(*table, quote);
  std::string quoted_columns;
  for (const std::string& column : columns) quoted_columns += (quoted_columns.empty() ? "" : ", ") + quote(column);
  auto columns_hidden = guard(fmt::format("SELECT {} FROM {}", quoted_columns, quoted_table));
  if (!columns_hidden) return fail(std::move(columns_hidden).error());
  touches_hidden = touches_hidden || *columns_hidden;
  // No index name is given; the name to look for in the plan is the one hypopg_create_index
  // returns.
  const std::string definition = fmt::format("CREATE INDEX ON {} USING {} ({})", quoted_table, method, quoted_columns);
  auto outcome = read_server(context, [&](SqlSession& session) -> Result<HypoOutcome> {
    // Planning folds and inlines routines: the read-only gate judges them first, as explain_query's does.
    if (auto inside =
            confirm_planning_stays_inside(*context.runtime, driver, context.read_limit, planned_sql, &session);
        !inside) {
      return fail(std::move(inside).error());
    }
    return plan_with_hypothetical_index(session, plan_sql, definition);
  });
  // Database errors can quote names or values, so both failure paths below go through this. It
  // changes the error only when either guard call reported hidden data.
  const auto hide = [touches_hidden](AppError error) {
    return touches_hidden ? hidden_read_failure(std::move(error)) : std::move(error);
  };
  if (!outcome) return fail(hide(std::move(outcome).error()));
  if (std::holds_alternative<ExtensionMissing>(*outcome)) {
    return fail(AppError::query(
        "The hypopg extension isn't installed in this database, so hypothetical indexes can't be planned. It comes "
        "with the server package (e.g. postgresql-16-hypopg) plus CREATE EXTENSION hypopg — propose that to the user, "
        "or compare plans with explain_query."));
  }
  if (const auto* reset = std::get_if<ResetFailed>(&*outcome)) {
    // Ending the backend discards the hypothetical index with it, so no later query can be planned
    // against it.
    if (reset->backend_id) (void)driver.terminate_backend(*reset->backend_id);
    return fail(AppError::query(
        fmt::format("The hypothetical index couldn't be reset ({}), so that database session was ended. Try again.",
                    reset->message)));
  }
  if (auto* failed = std::get_if<AppError>(&*outcome)) return fail(hide(std::move(*failed)));
  // The other three alternatives have returned by now, so this get can't throw.
  Planned planned = std::get<Planned>(*outcome);
  // Masking comes before the verdict, the text and the rows are built, so all three draw on the
  // masked plans.
  if (policy_hides_anything(redaction_policy_from_profile(context.connection.assistant))) {
    planned.before = masked_plan_text(planned_sql, planned.before);
    planned.after = masked_plan_text(planned_sql, planned.after);
  }
  const std::string said = verdict(planned);
  ToolCallResult result;
  result.text = fmt::format(
      "Hypothetical {} index on {} ({}) — nothing was created, the statement was only planned (estimated, not "
      "run).\n{}\n\nPlan without the index:\n{}\n\nPlan with the hypothetical index:\n{}\n\nTo create it, propose "
      "CREATE INDEX CONCURRENTLY … with propose_sql (it doesn't block writes) and say how large the table is.",
      method, quoted_table, quoted_columns, said, clip_chars(planned.before, kPlanChars),
      clip_chars(planned.after, kPlanChars));
  const std::vector<std::string> before = text_lines(planned.before);
  const std::vector<std::string> after = text_lines(planned.after);
  Json rows = Json::array();
  // Pairs the plans by line position, not by matching nodes, and pads the shorter one: 3 lines
  // against 2 give 3 rows, the last with an empty right cell.
  for (std::size_t at = 0; at < std::max(before.size(), after.size()); ++at) {
    rows.push_back(Json::array({at < before.size() ? before[at] : "", at < after.size() ? after[at] : ""}));
  }
  std::string names;
  for (const std::string& column : columns) names += (names.empty() ? "" : ", ") + column;
  result.ui =
      Json{{"kind", "table"},
           {"sql", planned_sql},
           {"plan", true},
           {"truncated", false},
           {"analyzed", false},
           {"columns",
            Json::array({report_column("without the index", "text"),
                         report_column(fmt::format("with a hypothetical {} index ({})", method, names), "text")})},
           {"rows", std::move(rows)},
           {"messages", Json::array({said})}};
  return result;
}

}  // namespace pelmar
