/*
 * Decides whether a statement may be explained, and builds the text that goes to the engine after
 * the word EXPLAIN. Estimated plans go through explain_inner_statement, which looks for an ANALYZE
 * hidden in the text, and measured plans go through check_explain_analyze, which rules out
 * engines, servers, connections and statements in that order. Both classify the statement with
 * "explain " put in front, the position it will run in. On Postgres both end in pg_explain_text,
 * so the options are written in one parenthesised list.
 */
#include "ai/tools/explain_checks.hpp"

#include <algorithm>

#include "ai/tools/tool_call.hpp"
#include "commands/explain_command.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/mod/server_products.hpp"
#include "gate/readonly/read_start.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kChangesData =
    "EXPLAIN ANALYZE would execute this statement, and it changes data. Explain it without ANALYZE.";
constexpr std::string_view kTimeWithRunQuery = "time the query with run_query (elapsedMs).";

// True from 8.0.18 on. 8.0.17 fails on the patch number, 8.1.0 passes on the minor number although
// its patch is 0, and 5.7.44 and 9.0.0 are settled by the major number alone.
bool mysql_measures(const ServerVersion& version) {
  const VersionNumbers numbers = parse_version(version);
  if (numbers.major != 8) return numbers.major > 8;
  return numbers.minor > 0 || numbers.patch >= 18;
}

}  // namespace

std::string pg_explain_text(std::vector<ExplainOption> options, std::string_view statement) {
  // A format the caller named is kept, as a second one would contradict it. Without one, "format
  // text" goes last: {analyze true, costs off} becomes "(analyze true, costs off, format text)
  // ...".
  if (std::ranges::none_of(options, [](const ExplainOption& option) { return option.name == "format"; })) {
    options.push_back({"format", "text"});
  }
  std::string joined;
  for (const ExplainOption& option : options) {
    joined += (joined.empty() ? "" : ", ") + option.name + " " + option.value;
  }
  return "(" + joined + ") " + std::string(statement);
}

Result<std::string> explain_inner_statement(std::string_view sql, Engine engine) {
  // The prefix makes a leading ANALYZE count as part of an EXPLAIN: "DELETE FROM t" passes because
  // it would only be planned, while "ANALYZE DELETE FROM t" would be executed and is refused.
  if (classify_sql("explain " + std::string(sql), engine) != StatementClass::read) {
    return fail(AppError::query(std::string(kChangesData)));
  }
  // Only Postgres text is taken apart into options and statement; on the other engines it is
  // returned unchanged, a trailing semicolon included.
  if (engine != Engine::postgres) return std::string(sql);
  auto request = parse_explain_options(sql);
  if (!request) return fail(std::move(request).error());
  if (auto allowed = check_pg_analyze_allowed(*request); !allowed) return fail(std::move(allowed).error());
  return pg_explain_text(std::move(request->options), request->statement);
}

Result<std::string> check_explain_analyze(const ToolContext& context, std::string_view sql,
                                          const StatementAnalysis* analysis) {
  const Engine engine = context.connection.engine;
  // An analysis made for another engine must not decide anything here, since the same text can
  // read differently there. The pointer may be null after this, and the code below allows for it.
  analysis = analysis_for(analysis, engine);
  switch (engine) {
    case Engine::sqlite:
      return fail(
          AppError::query("SQLite has no EXPLAIN ANALYZE. Explain it without analyze (EXPLAIN QUERY PLAN), and " +
                          std::string(kTimeWithRunQuery)));
    case Engine::redis:
    case Engine::mssql:
      return fail(AppError::query("Measured plans (analyze) aren't available on " +
                                  std::string(engine == Engine::redis ? "Redis" : "SQL Server") +
                                  " yet. Explain it without analyze (estimated plan), and " +
                                  std::string(kTimeWithRunQuery)));
    case Engine::mysql:
      // An unknown version is no reason to refuse: the statement goes on to the remaining checks,
      // and the server itself answers whether it can measure.
      if (context.server_version && !context.server_version->version.empty()) {
        if (context.server_version->product == "MariaDB") {
          return fail(AppError::query(
              "MariaDB has no EXPLAIN ANALYZE the assistant can run. Explain it without analyze (estimated plan), "
              "and " +
              std::string(kTimeWithRunQuery)));
        }
        if (!mysql_measures(*context.server_version)) {
          return fail(AppError::query(
              "EXPLAIN ANALYZE needs MySQL 8.0.18 or later, and this server is " + context.server_version->display +
              ". Explain it without analyze (estimated plan), and " + std::string(kTimeWithRunQuery)));
        }
      }
      break;
    case Engine::postgres: break;
  }
  // Asked after the engine checks, so nobody is pointed to a setting that couldn't help, as on
  // SQLite.
  if (!context.analyze_allowed) {
    return fail(AppError::query(
        "EXPLAIN ANALYZE runs the statement, and this is a production connection where the user hasn't allowed that "
        "(Settings → Assistant → “Allow EXPLAIN ANALYZE on production”). Explain it without analyze (estimated plan) "
        "instead."));
  }
  if (auto refused = check_read_start(sql, engine, analysis)) return fail(AppError::query(std::move(*refused)));
  const StatementClass statement_class =
      analysis != nullptr ? analysis->code.statement_class : classify_sql(sql, engine);
  // Both readings must be a read: the statement alone, because ANALYZE executes it, and the
  // statement behind "explain ", because that is how it is sent.
  if (statement_class != StatementClass::read ||
      classify_sql("explain " + std::string(sql), engine) != StatementClass::read) {
    return fail(AppError::query(
        "ANALYZE runs the statement, and only read statements may be run: this one changes data or schema. Explain "
        "it without analyze, or hand it to the user with propose_sql."));
  }
  if (engine == Engine::postgres) return pg_explain_text({{"analyze", "true"}, {"buffers", "true"}}, sql);
  return "ANALYZE " + std::string(sql);
}

}  // namespace pelmar
