/*
 * Turns an agent's explain request into one for an estimated plan, words the refusals, and masks
 * what the server prints besides rows. agent_explain splits by engine: PostgreSQL options are
 * parsed and sorted by two lists, other engines' text is peeled word by word, and an option
 * neither path knows is refused. mask_notices and mask_plan_rows change their argument in place.
 * Plan masking compares literals with the statement text, so callers must pass the statement the
 * plan belongs to. No state is kept between calls.
 */
#include "gate/policy/agent_statement.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "drivers/mod/explain_options.hpp"
#include "gate/redact/error_masking.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/policy_catalog.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/connection_config.hpp"
#include "sql_text/statement_analysis.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// PostgreSQL options that only shape the plan; the ones that need the
// statement to run are left out, any other is refused.
constexpr auto kKeptOptions = std::to_array<std::string_view>({"format", "verbose", "costs", "settings", "summary"});
// Checked before kKeptOptions in postgres_explain: a name found here is dropped without an error,
// while a name in neither list refuses the whole request.
constexpr auto kRunningOptions =
    std::to_array<std::string_view>({"analyze", "analyse", "buffers", "timing", "wal", "serialize", "memory"});
// First words of a statement MariaDB and SQL Server explain.
constexpr auto kStatementWords = std::to_array<std::string_view>(
    {"select", "with", "insert", "update", "delete", "replace", "values", "table", "("});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  // The match is exact and the lists are in lower case, so a word must be lowered before it is
  // looked up.
  return std::ranges::find(list, word) != list.end();
}

AppError unreadable_options_error(Engine engine) {
  switch (engine) {
    case Engine::postgres:
      return AppError::query(
          "On a connection with hidden columns, explain takes the statement alone or with the options FORMAT, "
          "VERBOSE, COSTS, SETTINGS and SUMMARY; send the statement without the others.");
    case Engine::mysql:
      return AppError::query(
          "On a connection with hidden columns, explain takes the statement alone or after FORMAT=JSON; send the "
          "statement without other options.");
    // These engines keep no option at all, so they share the general message after the switch.
    case Engine::sqlite:
    case Engine::mssql:
    case Engine::redis: break;
  }
  return AppError::query(
      "On a connection with hidden columns, explain takes the statement alone; send it without options.");
}

// MariaDB's one plan option: "FORMAT=JSON" (any case, spaces around "=")
// before the statement. The rest of the text, or none when it doesn't start so.
std::optional<std::string_view> after_json_format(std::string_view statement) {
  const auto after_word = [](std::string_view text, std::string_view word) -> std::optional<std::string_view> {
    text = trim_unicode_white_space(text);
    if (text.size() < word.size() || ascii_lowered(text.substr(0, word.size())) != word) return std::nullopt;
    text.remove_prefix(word.size());
    // A word must end where it matched: in "FORMAT=JSONX" the byte after "json" is X, so nothing
    // matches. The test applies only when the word itself ends in a word byte, which lets "=" be
    // followed directly by "json".
    if (!text.empty() && is_ascii_word_byte(word.back()) && is_ascii_word_byte(text.front())) return std::nullopt;
    return text;
  };
  // Each step starts from what the last one left and trims it first, so "format = json select 1"
  // passes through "= json select 1" and "json select 1" to "select 1".
  std::optional<std::string_view> rest = after_word(statement, "format");
  if (rest) rest = after_word(*rest, "=");
  if (rest) rest = after_word(*rest, "json");
  if (!rest) return std::nullopt;
  return trim_unicode_white_space(*rest);
}

Result<AgentExplain> postgres_explain(std::string_view sql) {
  Result<ExplainRequest> request = parse_explain_options(sql);
  if (!request) return fail(std::move(request).error());
  AgentExplain explain{request->statement, {}, false};
  std::string kept;
  for (const ExplainOption& option : request->options) {
    if (listed(kRunningOptions, option.name)) {
      // The flag rises only for an option that is switched on: "ANALYZE false" is dropped too, but
      // nothing was lost that the agent must be told about.
      explain.analyze_dropped = explain.analyze_dropped || explain_option_on({option}, option.name);
      continue;
    }
    if (!listed(kKeptOptions, option.name)) return fail(unreadable_options_error(Engine::postgres));
    // Options are written back as name and value in their order, so a bare VERBOSE, parsed as
    // true, comes out as "verbose true".
    kept += (kept.empty() ? "" : ", ") + option.name + " " + option.value;
  }
  // With no option kept the plan text is the bare statement, without EXPLAIN; "(analyze, format
  // json)" leaves "EXPLAIN (format json) " before it.
  explain.plan_text = kept.empty() ? explain.statement : "EXPLAIN (" + kept + ") " + explain.statement;
  return explain;
}

// Peels prefixes in a fixed order: EXPLAIN, SQLite's QUERY PLAN, ANALYZE, then MariaDB's
// FORMAT=JSON. The first word is read again after each cut, because the final check judges the
// word that is left. So "EXPLAIN ANALYZE FORMAT=JSON SELECT 1" reaches it as "select".
Result<AgentExplain> textual_explain(std::string_view sql, Engine engine) {
  std::string statement(explain_statement_body(strip_explain_keyword(sql)));
  AgentExplain explain;
  std::string word = ascii_lowered(first_word(statement));
  // SQLite's driver asks for the query plan itself.
  if (engine == Engine::sqlite && word == "query") {
    const std::string_view rest = trim_unicode_white_space(std::string_view(statement).substr(word.size()));
    if (ascii_lowered(first_word(rest)) == "plan") {
      // The 4 is the length of "plan". The view points into statement, so the shorter text is
      // built as a new string before it replaces the old one; rest must not be used afterwards.
      statement = std::string(trim_unicode_white_space(rest.substr(4)));
      word = ascii_lowered(first_word(statement));
    }
  }
  if (word == "analyze" || word == "analyse") {
    statement = std::string(trim_unicode_white_space(std::string_view(statement).substr(word.size())));
    explain.analyze_dropped = true;
    word = ascii_lowered(first_word(statement));
  }
  bool json_plan = false;
  if (engine == Engine::mysql) {
    if (std::optional<std::string_view> rest = after_json_format(statement)) {
      statement = std::string(*rest);
      word = ascii_lowered(first_word(statement));
      json_plan = true;
    }
  }
  // An option that wasn't peeled is still the first word here, such as "extended", or "format" on
  // SQLite, and is refused because it begins no known statement. An opening parenthesis is tested
  // on the text itself.
  if (!statement.starts_with('(') && !listed(kStatementWords, word)) return fail(unreadable_options_error(engine));
  explain.statement = statement;
  // The option is written back in one spelling, whatever case and spacing the agent used.
  explain.plan_text = json_plan ? "FORMAT=JSON " + statement : statement;
  return explain;
}

}  // namespace

bool policy_hides_anything(const RedactionPolicy& policy) {
  // Either setting is enough: a policy without patterns still hides values when only the schema
  // and numbers are shared.
  return !policy.redact.empty() || policy.data_mode == DataMode::schema_and_numbers;
}

Result<AgentExplain> agent_explain(std::string_view sql, Engine engine) {
  if (engine == Engine::postgres) return postgres_explain(sql);
  return textual_explain(sql, engine);
}

std::optional<AppError> subquery_explain_refusal(Engine engine, std::string_view statement, bool names_hidden_table) {
  if (engine != Engine::mysql && engine != Engine::mssql) return std::nullopt;
  if (!names_hidden_table) return std::nullopt;
  const TextFacts facts = text_facts_of(statement);
  // Counts the word SELECT rather than parsing, so the second branch of a UNION counts like a
  // subquery.
  if (std::ranges::count(facts.words, std::string("select")) < 2) return std::nullopt;
  return AppError::query(
      "MariaDB and SQL Server run some subqueries while they plan, so on a connection with hidden columns a statement "
      "with a subquery over a table that has hidden columns isn't explained; explain the outer query on its own, or "
      "run the statement with the query tool.");
}

std::optional<AppError> explain_through_query_refusal(std::string_view sql) {
  // A prefix test on the first word, so "explain(analyze)" is caught however the word is split,
  // while a column called explain later in the text isn't.
  if (ascii_lowered(first_word(trim_unicode_white_space(sql))).starts_with("explain")) {
    return AppError::query(
        "On a connection with hidden columns, plans come from the explain tool: call explain with the statement "
        "itself (there the plan is estimated, never run, and masked like a result).");
  }
  return std::nullopt;
}

AppError change_refusal(const AppError& refusal, const RedactionPolicy& policy, const PolicyCatalog* catalog,
                        std::string_view sql) {
  // Only a refusal of the query itself gets the advice; an error of another kind would not be
  // cured by rewriting the statement.
  if (refusal.kind != ErrorKind::queryError) return refusal;
  // Table names are compared in lower case. Without a catalog this is false, and the redact
  // patterns alone decide below.
  const bool names_table = catalog != nullptr && std::ranges::any_of(alphanumeric_runs(sql, "_$"), [&](auto run) {
                             return catalog->tables_with_hidden.contains(unicode_lower(run));
                           });
  if (!names_table && !mentions_hidden_column(policy, catalog, sql)) return refusal;
  return AppError::query(refusal.message +
                         " The change doesn't run either: write it naming only visible columns in SET, WHERE and "
                         "RETURNING (a table with hidden columns can't be named at all), or leave it to the user.");
}

std::string analyze_dropped_note() {
  return "ANALYZE was left out: this connection hides columns from the assistant, and running the statement could "
         "print their values, so this is the estimated plan.";
}

// Scans the words of the raw text, string literals included, so 'card_x' counts under the pattern
// card*. A word must match a pattern before the catalog is asked, and the catalog can only clear
// it: a relation name is let off unless a hidden column has the same name.
bool mentions_hidden_column(const RedactionPolicy& policy, const PolicyCatalog* catalog, std::string_view sql) {
  if (policy.redact.empty()) return false;
  return std::ranges::any_of(alphanumeric_runs(sql, "_$"), [&](std::string_view run) {
    if (!matches_any_pattern(policy.redact, run)) return false;
    if (catalog == nullptr) return true;
    const std::string name = unicode_lower(run);
    // A relation whose name matches a pattern hides nothing by its name.
    return !catalog->relations.contains(name) || catalog->hidden_columns.contains(name);
  });
}

void mask_notices(const RedactionPolicy& policy, nlohmann::json& messages) {
  if (!policy_hides_anything(policy) || !messages.is_array() || messages.empty()) return;
  // Read before the assignment below replaces the list, since the message reports how many notices
  // there were.
  const std::size_t count = messages.size();
  messages = nlohmann::json::array(
      {std::string(kRedacted) + ": the server sent " + std::to_string(count) + (count == 1 ? " notice" : " notices") +
       " while running this statement; none is shown, because this connection hides columns from the assistant "
       "and a notice can quote their values."});
}

// Copies the text byte by byte and looks up each quoted literal, quotes included, in the
// statement. One found there tells the agent nothing new and stays; any other is replaced, and
// text outside quotes is unchanged.
std::string masked_plan_text(std::string_view statement, std::string_view text) {
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '\'') {
      shown += text[at++];
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size()) {
      // A doubled quote is an escaped one inside the literal, so both bytes are skipped; this test
      // must come before the one for a closing quote, or 'it''s' would be split in two.
      if (text[end] == '\'' && end + 1 < text.size() && text[end + 1] == '\'') {
        end += 2;
      } else if (text[end] == '\'') {
        break;
      } else {
        ++end;
      }
    }
    // An open quote to the end is a literal too.
    const std::string_view literal = text.substr(at, std::min(end + 1, text.size()) - at);
    // The replacement brings its own pair of quotes, so a literal cut off at the end of the text
    // comes out closed.
    shown +=
        statement.find(literal) != std::string_view::npos ? std::string(literal) : "'" + std::string(kRedacted) + "'";
    at += literal.size();
  }
  return shown;
}

namespace {

// A plan in JSON form holds its expressions in nested members.
void mask_plan_value(std::string_view statement, nlohmann::json& value) {
  if (value.is_string()) {
    // The masked text is a new string, complete before it is assigned, so reading from the value
    // being replaced does no harm.
    value = masked_plan_text(statement, value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    // Iterating over an object visits its values, so member names stay as they are, as do numbers,
    // booleans and nulls.
    for (nlohmann::json& item : value) mask_plan_value(statement, item);
  }
}

}  // namespace

void mask_plan_rows(std::string_view statement, std::vector<std::vector<nlohmann::json>>& rows) {
  for (std::vector<nlohmann::json>& row : rows) {
    for (nlohmann::json& cell : row) mask_plan_value(statement, cell);
  }
}

}  // namespace pelmar
