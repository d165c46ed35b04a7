/*
 * Answers a request to explain one statement, either with the server's estimate or with a measured
 * plan that runs it. The text is checked first, and that check also yields whether ANALYZE was
 * asked for, which chooses the path. Estimates go through further guards and an audit record, and
 * use the tab's own session when it has one. Measured plans come from a function registered in the
 * app's state and are turned into rows here. Splitting off the EXPLAIN options, the PostgreSQL
 * ANALYZE check and the row conversion are also offered to other callers.
 */
#include "commands/explain_command.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_guards.hpp"
#include "conn_io/connection_store.hpp"
#include "dispatch/window_labels.hpp"
#include "drivers/mod/explain_options.hpp"
#include "records/query_records.hpp"
#include "sessions/session_lost.hpp"
#include "sessions/tab_sessions.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kAnalyzeChangesData =
    "EXPLAIN ANALYZE executes the statement, and this one changes data. Explain it without ANALYZE, or run it from "
    "the editor.";
constexpr std::string_view kOneStatement = "Explain one statement at a time: this text holds more than one.";
constexpr std::string_view kOnlyReads =
    "Only read statements can be explained here: this one changes data or schema. Run it from the editor (with its "
    "safety checks) instead.";

bool classifies_as_read(std::string_view sql, Engine engine) {
  return classify_sql(sql, engine) == StatementClass::read;
}

// Puts the keyword in front so that the classifier judges the text as an EXPLAIN: "analyze delete
// from t" is judged as "explain analyze delete from t".
std::string explain_of(std::string_view sql) { return "explain " + std::string(sql); }

// MySQL's leading ANALYZE word, in any case, followed by white space or the end.
std::optional<std::string_view> after_analyze_word(std::string_view text) {
  constexpr std::string_view kAnalyze = "analyze";
  // The length is tested first, so a text shorter than the word is turned away before the
  // comparison.
  if (text.size() < kAnalyze.size() || !equals_ignoring_ascii_case(text.substr(0, kAnalyze.size()), kAnalyze)) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(kAnalyze.size());
  // The word must end here: "analyzed" is not a match, "ANALYZE SELECT 1" leaves "SELECT 1", and
  // "analyze" alone leaves an empty view rather than no value. The view returned points into the
  // caller's text.
  if (!rest.empty() && !is_unicode_white_space(decode_utf8_at(rest, 0).scalar)) return std::nullopt;
  return trim_unicode_white_space(rest);
}

AppError refusal(std::string_view text) { return AppError::query(std::string(text)); }

// Whether the text asks for ANALYZE, once every check passed. Each text the
// checks judge is scanned once: "explain " and the text, the text, the
// statement inside it and "explain " and that statement. A bare statement is
// its own inner statement, so then two scans serve every check.
Result<bool> check_explain_request(std::string_view sql, Engine engine) {
  // Judged before the text is split, so an ANALYZE written in front of a data change gets the
  // message about ANALYZE rather than a more general one.
  const CodeFacts explained = code_facts_of(explain_of(sql), engine);
  if (explained.statement_class != StatementClass::read) return fail(refusal(kAnalyzeChangesData));
  // With no default ANALYZE passed in, the flag is true only when the text itself asks for it.
  auto split = split_explain_options(sql, engine, false);
  if (!split) return fail(std::move(split).error());
  auto& [statement, analyze] = *split;
  const bool bare = statement == sql;
  const CodeFacts given = code_facts_of(sql, engine);
  const CodeFacts inner = bare ? given : code_facts_of(statement, engine);
  // PostgreSQL's option list asks for ANALYZE where "explain " and the text need not show it.
  if (engine == Engine::postgres && analyze && inner.statement_class != StatementClass::read) {
    return fail(refusal(kAnalyzeChangesData));
  }
  // Both the whole text and the statement inside it are counted. A count of zero is refused with
  // the same message as a count of two.
  if (given.statement_count != 1 || inner.statement_count != 1) return fail(refusal(kOneStatement));
  // For a bare statement this would be the very text classified at the start, so that result is
  // reused.
  const StatementClass explained_inner = bare ? explained.statement_class : classify_sql(explain_of(statement), engine);
  // The statement must count as a read both by itself and behind the keyword; either verdict alone
  // is not enough.
  if (inner.statement_class != StatementClass::read || explained_inner != StatementClass::read) {
    return fail(refusal(kOnlyReads));
  }
  return analyze;
}

// Text that doesn't parse counts as not asking for buffers. No error is lost by this, since
// split_explain_options parsed the same text earlier and reported any failure.
bool buffers_option_on(std::string_view sql, Engine engine) {
  if (engine != Engine::postgres) return false;
  auto request = parse_explain_options(sql);
  return request && explain_option_on(request->options, "buffers");
}

// Finds the measuring function in the app's state, where it may be absent or empty; both cases
// give an internal error instead of a call through nothing. The function receives the text as the
// user wrote it, options included, not the split statement.
Result<RowsPage> measured_explain(AppHandle& app, const CallingWindow& window, const std::string& id,
                                  const std::string& sql, const std::optional<std::string>& tab_id, Engine engine) {
  const MeasuredExplain* measured = app.states().find<MeasuredExplain>();
  if (measured == nullptr || !measured->explain_analyze_body) {
    return fail(AppError::internal("pelmar: measured plans are not available in this build"));
  }
  auto plan = measured->explain_analyze_body(window, id, sql, tab_id, buffers_option_on(sql, engine), false, false);
  if (!plan) return fail(std::move(plan).error());
  return measured_plan_to_rows(*plan);
}

// The estimate on the tab's session, so that it sees what the tab's open
// transaction sees; the session then goes back as after a statement.
Result<RowsPage> explain_on_tab_session(AppHandle& app, TabSessions& sessions, std::unique_ptr<SqlSession> session,
                                        const std::string& key, const std::string& id, const std::string& tab_id,
                                        const std::string& sql) {
  Result<RowsPage> page = session->explain(sql);
  // The session is handed back whether the explain worked or not. The flag is true only when it
  // failed because the session was lost, so an ordinary SQL error doesn't count as a loss.
  settle_tab_session(app, sessions, std::move(session), key, id, tab_id, !page && is_session_lost(page.error()));
  return page;
}

Result<RowsPage> estimated_explain(AppHandle& app, const CallingWindow& window, const ConnectionConfig& profile,
                                   ConnectionRegistry& registry, TabSessions& sessions, const std::string& id,
                                   const std::string& sql, const std::optional<std::string>& tab_id) {
  // The guards run in order before any tab session is taken, so a refusal can return at once with
  // no session to give back.
  if (auto writable = ensure_writable(profile, "EXPLAIN " + sql); !writable) return fail(writable.error());
  auto connection = sql_connection(registry, window, id);
  if (!connection) return fail(std::move(connection).error());
  SqlDriver* driver = connection->driver;
  if (auto inside = ensure_planning_stays_inside(app.runtime(), profile, *driver, sql); !inside) {
    return fail(inside.error());
  }
  // Opened before the explain and required for it: if the record can't be started, the statement
  // is not sent.
  auto audit =
      audit_action(profile, app.states(), "explain_query", AuditClass::read, sql, std::nullopt, AuditActor::gui());
  if (!audit) return fail(std::move(audit).error());

  std::unique_ptr<SqlSession> session;
  std::string key;
  if (tab_id && !tab_id->empty()) {
    key = session_key(window, id, *tab_id);
    // Ownership moves here, and explain_on_tab_session must settle it again. A null result, like a
    // missing or empty tab id, sends the explain through the driver instead, outside any
    // transaction the tab has open.
    session = sessions.take_tab_session(key);
  }
  Result<RowsPage> page =
      session ? explain_on_tab_session(app, sessions, std::move(session), key, id, *tab_id, sql) : driver->explain(sql);
  // A failed explain records no row count, which keeps it apart from a plan of zero rows. The
  // record is finished in both cases.
  const std::optional<std::uint64_t> rows = page ? std::optional<std::uint64_t>(page->rows.size()) : std::nullopt;
  finish_audit_record(std::move(*audit), page, rows);
  return page;
}

Result<RowsPage> explain_query(std::string id, std::string sql, std::optional<std::string> tab_id, CallingWindow window,
                               AppHandle& app, ConnectionStore& store, ConnectionRegistry& registry,
                               TabSessions& sessions) {
  auto profile = load_connection_profile(store, id);
  if (!profile) return fail(std::move(profile).error());
  const Engine engine = profile->engine;
  // Nothing is sent to the server before this check passes, on either path.
  auto analyze = check_explain_request(sql, engine);
  if (!analyze) return fail(std::move(analyze).error());
  if (*analyze) return measured_explain(app, window, id, sql, tab_id, engine);
  return estimated_explain(app, window, *profile, registry, sessions, id, sql, tab_id);
}

}  // namespace

// Returns the statement without its EXPLAIN part, and whether to measure it. PostgreSQL options go
// through a parser that can fail; the other engines only have words stripped, which can't fail
// here. An ANALYZE in the text can switch measuring on but never off again when analyze_by_default
// is set.
Result<std::pair<std::string, bool>> split_explain_options(std::string_view sql, Engine engine,
                                                           bool analyze_by_default) {
  if (engine == Engine::postgres) {
    auto request = parse_explain_options(sql);
    if (!request) return fail(std::move(request).error());
    const bool analyze = analyze_by_default || explain_has_analyze(request->options);
    return std::pair{std::move(request->statement), analyze};
  }
  // This string must outlive the views taken from it below; the return copies the statement out
  // before it goes.
  const std::string stripped = strip_explain_keyword(sql);
  std::string_view statement = stripped;
  bool analyze = analyze_by_default;
  if (engine == Engine::mysql) {
    // Only MySQL looks for the bare word: once the keyword is stripped, "ANALYZE SELECT 1" gives
    // "SELECT 1" and true. For engines other than PostgreSQL and MySQL the flag stays at the
    // caller's default.
    if (auto rest = after_analyze_word(statement)) {
      statement = *rest;
      analyze = true;
    }
  }
  return std::pair{std::string(explain_statement_body(statement)), analyze};
}

// Refuses only the two together, ANALYZE and a statement that is not a read. Without ANALYZE a
// data change passes, because a plain EXPLAIN doesn't execute it.
Result<void> check_pg_analyze_allowed(const ExplainRequest& request) {
  if (explain_has_analyze(request.options) && !classifies_as_read(request.statement, Engine::postgres)) {
    return fail(AppError::query(std::string(kAnalyzeChangesData)));
  }
  return {};
}

RowsPage measured_plan_to_rows(const MeasuredPlan& measured) {
  RowsPage page;
  page.columns.push_back(ColumnBrief{"QUERY PLAN", "text"});
  page.query = measured.query;
  // Other formats stay whole in a single row, line breaks included; only the MySQL tree is cut
  // into a row per line.
  if (measured.format != PlanFormat::mysqlTree) {
    page.rows.push_back({nlohmann::json(measured.plan)});
    return page;
  }
  std::string_view rest = measured.plan;
  // A final line break adds no empty row, but a blank line inside the plan does: "a\r\n\nb\n"
  // gives "a", "" and "b". An empty plan gives no rows.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The carriage return is dropped only where a line break followed it; one at the very end of
    // the plan is kept.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    page.rows.push_back({nlohmann::json(std::string(line))});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return page;
}

CommandSpec explain_query_command() {
  using namespace command;
  // The entries must follow the order of explain_query's parameters, since each one supplies the
  // parameter at its position. The tab id is the one optional argument.
  return task("explain_query", &explain_query, arg<std::string>("id"), arg<std::string>("sql"),
              opt<std::string>("tabId"), window(), app(), state<ConnectionStore>("store"),
              state<ConnectionRegistry>("registry"), state<TabSessions>("sessions"));
}

}  // namespace pelmar
