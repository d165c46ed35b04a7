/*
 * Turns a model's SQL suggestion into a card the user can review and run, without executing
 * anything itself. The arguments are parsed and checked into one Proposal, which is then rendered
 * twice: as a JSON card for the UI and as plain text telling the model what was shown. The first
 * failed check ends the call with an error, so no card is built from a half-checked proposal. Step
 * order matters, because the numbering in messages, the joined script and the card's step list all
 * follow it. The tool description at the end gives the model the same rules that the checks
 * enforce.
 */
#include "ai/tools/propose_sql.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "ai/tools/tool_catalogue.hpp"
#include "gate/readonly/read_only_guard.hpp"
#include "gate/readonly/read_start.hpp"
#include "gate/readonly/statement_label.hpp"
#include "records/propose_args.hpp"
#include "records/record_io.hpp"
#include "records/room_records.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/transaction_control.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Inclusive limit: 20 steps pass, 21 are refused before any step is looked at.
constexpr std::size_t kMaxSteps = 20;

// One checked step. The class is settled in two stages: step_class picks it from the statement,
// then check_proposal may raise it to ddl when the SQL acts outside the transaction.
struct Step {
  std::string title;  // for the card
  std::string sql;    // trimmed
  StatementClass statement_class = StatementClass::read;
  std::optional<std::int64_t> expected_rows;
};

// Filled in by check_proposal, with step_class also writing to it, then read by model_text and
// card_of. Those two expect a finished proposal with at least one step.
struct Proposal {
  ConnectionSummary target;
  std::vector<Step> steps;
  StatementClass overall = StatementClass::read;
  // Starts true and is cleared when a plain proposal contains transaction control. It says nothing
  // about reads; run_propose_sql combines it with the overall class to get the final answer.
  bool guardable_so_far = true;
  // Fragments without a capital or a final full stop, since model_text joins them with "; " and
  // adds the stop.
  std::vector<std::string> notes;
  std::optional<std::string> rollback;
  std::optional<std::string> verify;
  std::map<std::string, std::string> params;
  std::string script;
};

// Shared error kind for the checks here, so a refused argument reaches the caller as a query error
// with a message the model can act on.
AppError refusal(std::string message) { return AppError::query(std::move(message)); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Treats a missing value and one made of white space alike, so a model that sends "" for an
// optional field gets the same result as one that omits it.
bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_white_space(*text).empty(); }

ConnectionSummary summary_of(const ConnectionConfig& connection) {
  return {connection.id, connection.name, connection.engine, connection.is_production, connection.read_only};
}

// A missing or blank name means the conversation's own connection. Ids must match exactly, names
// match without regard to ASCII case. The result is empty when nothing matches, and the caller
// turns that into a refusal.
std::optional<ConnectionSummary> resolve_target(const ToolContext& context, const std::optional<std::string>& given) {
  const std::string wanted = given ? trimmed(*given) : std::string();
  if (wanted.empty()) return summary_of(context.connection);
  const auto matches = [&wanted](const ConnectionConfig& connection) {
    return connection.id == wanted || equals_ignoring_ascii_case(connection.name, wanted);
  };
  // Tested before the added connections, so if two share a name, the conversation's own one wins.
  if (matches(context.connection)) return summary_of(context.connection);
  for (const AddedConnection& added : context.added) {
    if (matches(added.config)) return summary_of(added.config);
  }
  return std::nullopt;
}

// Verb phrases made to fit inside the refusal sentences, as in "this one reads only". ddl takes
// the default branch, and so would any class added later without a case of its own.
std::string_view class_description(StatementClass value) {
  switch (value) {
    case StatementClass::read: return "reads only";
    case StatementClass::write: return "writes rows";
    case StatementClass::delete_: return "deletes rows";
    default: return "changes schema";
  }
}

// Changes just the bytes a to z, so multi-byte UTF-8 characters stay intact and the result doesn't
// depend on the locale.
std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& byte : upper) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return upper;
}

bool is_param_name(std::string_view name) {
  const auto letter = [](char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); };
  // The empty test must come first because name[0] is read right after it. A digit can't lead:
  // "_1" passes, "1a" doesn't.
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) return false;
  return std::ranges::all_of(
      name, [&letter](char byte) { return letter(byte) || (byte >= '0' && byte <= '9') || byte == '_'; });
}

// Normalises names and flattens values to text. One bad name or value rejects the whole set.
Result<std::map<std::string, std::string>> clean_params(const std::map<std::string, Json>& given) {
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : given) {
    // Accepts the name with its placeholder marker, so ":cutoff" and "@cutoff" both become
    // "cutoff". Space after the marker isn't trimmed, so ": cutoff" fails the name test.
    std::string_view name = trim_unicode_white_space(key);
    while (!name.empty() && (name.front() == '@' || name.front() == ':')) name.remove_prefix(1);
    if (!is_param_name(name)) {
      return fail(
          refusal(fmt::format("Parameter “{}”: names are letters, digits and _ (used as :name in the SQL).", key)));
    }
    // Stays empty for null, which makes null and "" the same in the result.
    std::string text;
    if (value.is_array() || value.is_object()) {
      return fail(refusal(fmt::format("Parameter “{}”: give a text, number, boolean or null value.", key)));
    }
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else if (!value.is_null()) {
      // What is left here is a number, and dump writes it in JSON form: 5 gives "5", 1.5 gives
      // "1.5".
      text = value.dump();
    }
    // Two keys can reduce to one name, and the later in map order overwrites the earlier. With
    // ":id" = 1 and "id" = 2, ":" sorts before "i", so the result is "2".
    params[std::string(name)] = std::move(text);
  }
  return params;
}

// One step's class; `guarded` refuses transaction control, plain mode only
// marks the proposal.
Result<StatementClass> step_class(const std::string& sql, std::size_t number, Engine engine, bool guarded,
                                  Proposal& proposal) {
  // Looked at before the classes, so a step such as BEGIN plus a DELETE gets the message about
  // transactions instead of one about mixed classes.
  if (auto word = is_transaction_control(sql, engine)) {
    if (guarded) {
      return fail(
          refusal(fmt::format("Step {} contains transaction control (“{}”). Leave BEGIN / COMMIT / "
                              "ROLLBACK out: Run guarded opens the transaction and the user commits or "
                              "rolls back.",
                              number, upper_ascii(*word))));
    }
    // The SQL is still shown, but the guarded run opens its own transaction, so the card must not
    // offer it for this text.
    proposal.guardable_so_far = false;
    return classify_sql(sql, engine);
  }
  // Plain mode takes one class for the whole text and doesn't refuse mixtures.
  if (!guarded) return classify_sql(sql, engine);
  const std::vector<StatementClass> classes = statement_classes(sql, engine);
  if (classes.size() >= 2) {
    std::string described;
    // Builds the list for the message: write and delete_ give "writes rows and deletes rows".
    for (const StatementClass value : classes) {
      described += (described.empty() ? "" : " and ") + std::string(class_description(value));
    }
    return fail(refusal(
        fmt::format("Step {} mixes {} — one risk class per step: split it into separate steps.", number, described)));
  }
  // Text for which no class is reported counts as a read.
  return classes.empty() ? StatementClass::read : classes.front();
}

// Checks run from the target to the steps, then the rollback, verify query and parameters. The
// target comes first because its engine decides how all later SQL is analysed.
Result<Proposal> check_proposal(const ToolContext& context, const ProposeArgs& args) {
  Proposal proposal;
  auto target = resolve_target(context, args.target_connection);
  if (!target) return fail(refusal("target_connection must be this chat's connection."));
  proposal.target = std::move(*target);
  const Engine engine = proposal.target.engine;
  if (engine == Engine::redis) return fail(refusal("This is a Redis connection: propose_sql hands over SQL."));

  // Both input forms end up in this list so that a single loop checks them. Non-empty steps win
  // and sql is then ignored; an empty steps array falls back to sql.
  std::vector<StepArg> working;
  const bool from_steps = args.steps && !args.steps->empty();
  if (from_steps) {
    if (args.steps->size() > kMaxSteps) {
      return fail(refusal(fmt::format("At most {} steps — split the change into several proposals.", kMaxSteps)));
    }
    working = *args.steps;
  } else {
    if (is_blank(args.sql)) return fail(refusal("Give `sql`, or `steps` for a multi-step change."));
    working.push_back(StepArg{std::nullopt, trimmed(*args.sql), std::nullopt});
  }
  // Presence is what counts here, not content: sending rollback_sql or verify_sql turns the strict
  // rules on even for a single statement.
  const bool guarded = from_steps || args.rollback_sql || args.verify_sql;
  const bool several = working.size() >= 2;

  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t index = 0; index < working.size(); ++index) {
    const std::size_t number = index + 1;
    const StepArg& given = working[index];
    Step step;
    step.sql = trimmed(given.sql);
    if (step.sql.empty()) return fail(refusal(fmt::format("Step {} has no SQL.", number)));
    auto found = step_class(step.sql, number, engine, guarded, proposal);
    if (!found) return fail(std::move(found).error());
    step.statement_class = *found;
    // The second search runs just when the first finds nothing, so a step yields at most one such
    // note.
    auto outside = refused_constructs(step.sql, engine);
    if (!outside) outside = read_only_escape(step.sql, engine);
    if (outside) {
      proposal.notes.push_back(
          fmt::format("step {} calls “{}”, which acts outside the transaction (a ROLLBACK does "
                      "not undo it), so it is classed as ddl, not read",
                      number, *outside));
      // Set before changes_rows is computed, so a step raised to ddl can't carry expected_rows,
      // and the proposal as a whole can't pass as a read.
      step.statement_class = StatementClass::ddl;
    }
    const bool changes_rows =
        step.statement_class == StatementClass::write || step.statement_class == StatementClass::delete_;
    // Zero is a valid expectation. The notes below apply to steps without a count, and a ddl step
    // with one has already been refused, so the MySQL warning can't be skipped that way.
    if (given.expected_rows) {
      if (*given.expected_rows < 0) {
        return fail(refusal(fmt::format("Step {}: expected_rows can't be negative.", number)));
      }
      if (!changes_rows) {
        return fail(
            refusal(fmt::format("Step {}: expected_rows is for steps that insert, update or delete rows; "
                                "this one {}.",
                                number, class_description(step.statement_class))));
      }
    } else if (several && changes_rows) {
      proposal.notes.push_back(
          fmt::format("step {} has no expected_rows, so a guarded run can't check how many rows it touched", number));
    } else if (several && engine == Engine::mysql && step.statement_class == StatementClass::ddl) {
      proposal.notes.push_back(fmt::format(
          "on MySQL step {} (DDL) commits implicitly — earlier steps are committed with it and can't be rolled back",
          number));
    }
    // Compares by the enum's declared order, so reordering StatementClass would change which class
    // represents the whole proposal.
    proposal.overall = std::max(proposal.overall, step.statement_class);
    const std::string title = given.title ? trimmed(*given.title) : std::string();
    step.title = title.empty() ? fmt::format("Step {}", number) : title;
    step.expected_rows = given.expected_rows;
    // Takes the title as given, not the "Step 2" fallback, so an untitled step gets a number on
    // the card but no comment line in the script. A lone step gets no comment line either.
    pairs.emplace_back(several ? title : std::string(), step.sql);
    proposal.steps.push_back(std::move(step));
  }

  if (!is_blank(args.rollback_sql)) proposal.rollback = trimmed(*args.rollback_sql);
  if (!is_blank(args.verify_sql)) {
    std::string verify = trimmed(*args.verify_sql);
    const StatementAnalysis analysis = analyse_statement(verify, engine);
    // Rejects anything not classed as a read, then check_read_start applies its own test and
    // supplies its own error.
    if (analysis.code.statement_class != StatementClass::read) {
      return fail(refusal("verify_sql must be one read-only query (SELECT …) that shows the change worked."));
    }
    if (auto refused = check_read_start(verify, engine, &analysis)) return fail(verify_sql_error(*refused));
    proposal.verify = std::move(verify);
  }
  if (args.params) {
    auto params = clean_params(*args.params);
    if (!params) return fail(std::move(params).error());
    proposal.params = std::move(*params);
  }
  // Without steps there is exactly one entry, so front() is valid and the user's text keeps its
  // own semicolons.
  proposal.script = from_steps ? proposal_script(pairs, engine) : proposal.steps.front().sql;
  return proposal;
}

// Absent optional values are written as null, so every key is present whatever the proposal holds.
// The rollback's class is worked out here, not in check_proposal.
Json card_of(const ProposeArgs& args, const Proposal& proposal, bool guardable) {
  Json steps = Json::array();
  for (const Step& step : proposal.steps) {
    steps.push_back(Json{{"title", step.title},
                         {"sql", step.sql},
                         {"class", statement_class_name(step.statement_class)},
                         {"expectedRows", step.expected_rows ? Json(*step.expected_rows) : Json(nullptr)}});
  }
  Json params = nullptr;
  if (!proposal.params.empty()) params = Json(proposal.params);
  return Json{
      {"kind", "sql"},
      {"title", args.title},
      {"sql", proposal.script},
      {"explanation", args.explanation ? Json(*args.explanation) : Json(nullptr)},
      {"class", statement_class_name(proposal.overall)},
      {"steps", std::move(steps)},
      {"rollbackSql", proposal.rollback ? Json(*proposal.rollback) : Json(nullptr)},
      {"rollbackClass",
       proposal.rollback ? Json(check_proposed_statement(proposal.target.engine, *proposal.rollback)) : Json(nullptr)},
      {"verifySql", proposal.verify ? Json(*proposal.verify) : Json(nullptr)},
      {"params", std::move(params)},
      {"target", record::to_json_value(proposal.target)},
      {"guardable", guardable}};
}

// Text for the model, not the user. It states that nothing has run and lists what is missing, so
// the model can call again with a fuller proposal.
std::string model_text(const ToolContext& context, const Proposal& proposal) {
  const std::size_t count = proposal.steps.size();
  std::string classes;
  for (const Step& step : proposal.steps) {
    classes += (classes.empty() ? "" : ", ") + std::string(statement_class_name(step.statement_class));
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "Shown to the user as a SQL card{} on “{}” ({}{}): {} step{} ({}).", count >= 2 ? " with a stepper" : "",
      proposal.target.name, engine_display_name(proposal.target.engine),
      proposal.target.is_production ? ", production" : "", count, count == 1 ? "" : "s", classes));
  lines.emplace_back(
      "It has not been run; the user can insert it in their editor, open it in a new tab, or — for a change — run it "
      "guarded (BEGIN, each step under the safety rails with its row count checked, the verify query, then their own "
      "COMMIT or ROLLBACK).");
  if (proposal.target.id != context.connection.id) {
    lines.push_back(
        fmt::format("It targets another connection than this conversation's (“{}”).", context.connection.name));
  }
  // Missing rollback and verify queries are mentioned for changes alone; a read needs neither.
  const bool changes = proposal.overall != StatementClass::read;
  if (changes && !proposal.rollback) lines.emplace_back("No rollback_sql was given — add one for migrations.");
  if (changes && !proposal.verify) {
    lines.emplace_back("No verify_sql was given — add a read-only check for migrations.");
  }
  if (!proposal.notes.empty()) lines.push_back(fmt::format("Note: {}.", fmt::join(proposal.notes, "; ")));
  if (changes && proposal.target.read_only) {
    lines.push_back(
        fmt::format("“{}” is a read-only connection: the user can't run this change there.", proposal.target.name));
  }
  return fmt::format("{}", fmt::join(lines, " "));
}

}  // namespace

// Joins (title, SQL) pairs into one script. An empty title means no comment line above that step.
std::string proposal_script(const std::vector<std::pair<std::string, std::string>>& pairs, Engine engine) {
  const bool mssql = engine == Engine::mssql;
  std::string script;
  for (const auto& [title, sql] : pairs) {
    // Removes trailing semicolons and the space between them, so "DELETE FROM t; ;" becomes
    // "DELETE FROM t" and gets exactly one back, or none on SQL Server.
    std::string_view body = trim_unicode_white_space(sql);
    while (!body.empty() && body.back() == ';') body = trim_unicode_white_space_end(body.substr(0, body.size() - 1));
    std::string text = mssql ? std::string(body) : fmt::format("{};", body);
    if (!title.empty()) {
      std::string line = title;
      // A line break would end the "--" comment and leave the rest of the title to be read as SQL.
      std::ranges::replace(line, '\n', ' ');
      text = fmt::format("-- {}\n{}", line, text);
    }
    // GO is a batch separator understood by SQL Server client tools, not a statement, and has to
    // stand on its own line.
    if (!script.empty()) script += mssql ? "\nGO\n" : "\n\n";
    script += text;
  }
  return script;
}

Result<ToolCallResult> run_propose_sql(const ToolContext& context, const Json& arguments) {
  auto args = record::read_value<ProposeArgs>(arguments);
  if (!args) return fail(AppError::query("invalid arguments: " + args.error()));
  auto proposal = check_proposal(context, *args);
  if (!proposal) return fail(std::move(proposal).error());
  // A proposal of reads has nothing to commit or roll back, so it is never offered as guarded.
  const bool guardable = proposal->overall != StatementClass::read && proposal->guardable_so_far;
  ToolCallResult result;
  result.text = model_text(context, *proposal);
  result.ui = card_of(*args, *proposal, guardable);
  return result;
}

Json propose_sql_tool() {
  const Json step_items{
      {"properties", Json{{"expected_rows",
                           tool_argument("integer",
                                         "Rows an UPDATE / DELETE / INSERT step should affect (count them first with "
                                         "run_query)")},
                          {"sql", tool_argument("string", "The step's statement(s), all of one class")},
                          {"title", tool_argument("string", "What this step does")}}},
      {"required", Json::array({"sql"})},
      {"type", "object"}};
  Json steps = tool_argument("array", "Ordered steps of a change, each of one risk class");
  // tool_argument is given just a type and a description, so the schema of the array's elements is
  // attached separately.
  steps["items"] = step_items;
  return tool_spec(
      "propose_sql",
      "Hand the user SQL to review and run themselves — for anything that changes data or schema (INSERT, UPDATE, "
      "DELETE, MERGE, CREATE, ALTER, DROP, GRANT, …), for ending sessions, and for finished queries the user asked "
      "you to write. It is shown as a card (\"Open in editor\", and for changes \"Run guarded\"); it is NOT executed. "
      "Never claim the change was made. For a migration or any multi-statement change, give `steps` instead of `sql`: "
      "one risk class per step (a step is only reads, only inserts/updates, only deletes, or only DDL — never mixed, "
      "never BEGIN/COMMIT, which the guarded run adds), with `expected_rows` on every UPDATE / DELETE step (the "
      "guarded run rolls back when the count differs). Add `rollback_sql` (how to undo it after a commit) and "
      "`verify_sql` (one read-only query that shows the change worked). `params` gives values for :name "
      "placeholders. Proposals are for this chat's connection.",
      Json{
          {"title", tool_argument("string", "Short title, e.g. \"Archive inactive customers\"")},
          {"sql",
           tool_argument("string", "The full statement(s) — for a single change or a query; use steps for migrations")},
          {"explanation",
           tool_argument("string",
                         "What it does, what it locks and for how long, and what to check before running it")},
          {"steps", std::move(steps)},
          {"rollback_sql", tool_argument("string", "How to undo the change after it was committed")},
          {"verify_sql", tool_argument("string",
                                       "One read-only query that checks the result (run inside the guarded transaction "
                                       "before the user commits)")},
          {"params", tool_argument("object", "Values for :name placeholders, e.g. {\"cutoff\": \"2026-01-01\"}")},
          {"target_connection",
           tool_argument("string", "Leave it out: proposals are for this chat's connection (the only allowed value)")}},
      {"title"});
}

}  // namespace pelmar
