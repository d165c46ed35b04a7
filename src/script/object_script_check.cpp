/*
 * Cuts a script into statements, bounds their number and classifies each in turn, stopping at the
 * first refusal. The classifier looks only at a statement's opening words: the verb must be a
 * known one, and after it the first word found in either object list decides. Words in neither
 * list, such as OR REPLACE or a DEFINER clause, are passed over. The lists are lower case and
 * compared exactly, so they depend on statement_words giving lower-case words.
 */
#include "script/object_script_check.hpp"

#include <algorithm>
#include <array>

#include "records/connection_config.hpp"
#include "script/statement_words.hpp"
#include "sql_text/script_split.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// The verb counts as one of these, so the object word has to be among the 23 words after it.
constexpr std::size_t kClassifiedWords = 24;

constexpr std::array<std::string_view, 4> kLeadingVerbs = {"create", "alter", "drop", "comment"};

// MATERIALIZED is accepted by itself, before VIEW is reached.
constexpr std::array<std::string_view, 9> kCodeObjectWords = {
    "view", "proc", "type", "event", "domain", "trigger", "function", "procedure", "materialized"};

// These count only when they come before a code-object word. Modifiers are listed too, so CREATE
// TEMPORARY VIEW stops at TEMPORARY. The array's size is written out: an extra word without a
// higher count doesn't compile, and a count too high leaves empty entries.
constexpr std::array<std::string_view, 60> kRefusedObjectWords = {
    "table",       "index",      "database",   "schema",      "user",         "role",       "login",     "sequence",
    "extension",   "server",     "tablespace", "publication", "subscription", "policy",     "rule",      "aggregate",
    "operator",    "cast",       "collation",  "conversion",  "language",     "statistics", "synonym",   "assembly",
    "certificate", "key",        "partition",  "owned",       "default",      "privileges", "temporary", "temp",
    "unique",      "logfile",    "resource",   "spatial",     "fulltext",     "group",      "foreign",   "unlogged",
    "global",      "local",      "recursive",  "column",      "large",        "access",     "transform", "wrapper",
    "mapping",     "credential", "endpoint",   "queue",       "route",        "service",    "contract",  "message",
    "audit",       "workload",   "external",   "instance"};

constexpr std::array<std::string_view, 7> kAllowedSetOptions = {"nocount",
                                                                "ansi_nulls",
                                                                "arithabort",
                                                                "ansi_padding",
                                                                "ansi_warnings",
                                                                "quoted_identifier",
                                                                "concat_null_yields_null"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Takes exactly three words, such as "set nocount on". SET with several options in one statement
// has more and is refused, even if each option is listed.
std::optional<std::string> classify_set(const std::vector<std::string>& words) {
  if (words.size() == 3 && listed(kAllowedSetOptions, words[1]) && (words[2] == "on" || words[2] == "off")) {
    return std::nullopt;
  }
  return std::string("only SET ANSI_NULLS / QUOTED_IDENTIFIER \u2026 ON|OFF may come with a definition");
}

std::string not_naming_an_object(std::string_view verb) {
  return "a " + ascii_uppered(verb) + " statement that doesn't name a view, routine, trigger, event or type";
}

}  // namespace

// A returned text means refusal and an empty optional means accepted, so a true result is the bad
// case.
std::optional<std::string> classify_object_statement(std::string_view statement, Engine engine) {
  const std::vector<std::string> words = statement_words(statement, kClassifiedWords);
  if (words.empty()) return std::string("an empty statement");
  const std::string& verb = words.front();
  // SET gets its own rule on SQL Server alone; on other engines it fails the verb check below.
  if (engine == Engine::mssql && verb == "set") return classify_set(words);
  if (!listed(kLeadingVerbs, verb)) return ascii_uppered(verb) + " statements aren't part of a code-object definition";
  // CREATE FUNCTION f() RETURNS TABLE passes because FUNCTION is met first and ends the scan;
  // ALTER TABLE t stops at TABLE.
  for (std::size_t index = 1; index < words.size(); ++index) {
    if (listed(kCodeObjectWords, words[index])) return std::nullopt;
    if (listed(kRefusedObjectWords, words[index])) {
      return ascii_uppered(verb) + " " + ascii_uppered(words[index]) + " isn't a code-object change";
    }
  }
  // Reached when the words run out with no listed one, as for a bare DROP.
  return not_naming_an_object(verb);
}

// Hands back the very pieces that were classified, so they needn't be split again, perhaps
// differently.
Result<std::vector<std::string>> check_object_script(std::string_view text, Engine engine) {
  std::vector<std::string> statements = split_sql_statements(text, engine);
  if (statements.empty()) return fail(AppError::query("There is nothing to apply."));
  // The count is checked before any statement is classified, so a script that is too long gets
  // this message whatever it holds. The message spells out the limit, so it has to change together
  // with kMaxObjectScriptStatements.
  if (statements.size() > kMaxObjectScriptStatements) {
    return fail(AppError::query("Apply runs at most 20 statements; run longer scripts from the editor."));
  }
  for (std::size_t index = 0; index < statements.size(); ++index) {
    // One refused statement refuses the whole script, including the good ones before it. The
    // position in the message counts from 1.
    if (auto reason = classify_object_statement(statements[index], engine)) {
      return fail(AppError::query(
          "Apply only runs the definition of code objects (CREATE / ALTER / DROP of views, routines, triggers, "
          "events, types). Statement " +
          std::to_string(index + 1) + " of " + std::to_string(statements.size()) + ": " + *reason +
          ". Use Run (the editor's own run) for anything else."));
    }
  }
  return statements;
}

}  // namespace pelmar
