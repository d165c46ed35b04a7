// Tables, views and triggers of a SQLite session, their stored definitions
// and the search through them: SQLite keeps every definition as text in
// sqlite_master.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/sqlite/sqlite_catalog.hpp"
#include "records/definition_match.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Upper bound for the rows of one definition search, whatever limit the caller asks for.
constexpr std::uint64_t kMaxSearchObjects = 500;

// The columns are read by position, so NULL fills the places SQLite has no value for, and only
// triggers name their table. In LIKE the underscore matches any one character and ASCII case is
// ignored, so a name such as sqlitedata is left out too.
constexpr std::string_view kObjectListing =
    "SELECT NULL, name, type, CASE WHEN type = 'trigger' THEN tbl_name END, NULL FROM sqlite_master WHERE type IN "
    "('table', 'view', 'trigger') AND name NOT LIKE 'sqlite_%' ORDER BY type, name";
// instr looks for the text literally, so % and _ in it are ordinary characters. lower folds ASCII
// letters only. A row whose sql is NULL fails the comparison and drops out.
constexpr std::string_view kDefinitionSearch =
    "SELECT NULL, name, type, CASE WHEN type = 'trigger' THEN tbl_name END, NULL, sql FROM sqlite_master WHERE type "
    "IN ('table', 'view', 'trigger') AND name NOT LIKE 'sqlite_%' AND instr(lower(sql), lower(?)) > 0 ORDER BY type, "
    "name LIMIT ?";

// The words are those of sqlite_master's type column. No value means a kind that has no definition
// here, which callers answer with "none" rather than an error.
std::optional<std::string_view> type_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table: return "table";
    case ObjectKind::view: return "view";
    case ObjectKind::trigger: return "trigger";
    default: return std::nullopt;
  }
}

// Trailing white space and semicolons go, then exactly one ";" ends it.
std::string with_one_terminator(std::string_view text) {
  // White space goes first, as it would hide the semicolons from ends_with: "SELECT 1;; " becomes
  // "SELECT 1;".
  text = trim_unicode_white_space_end(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(text) + ";";
}

// None for a blank text.
std::optional<std::string> shown_definition(const std::optional<std::string>& text) {
  if (!text || trim_unicode_white_space(*text).empty()) return std::nullopt;
  return with_one_terminator(*text);
}

}  // namespace

Result<std::vector<DbObject>> sqlite_list_objects(SqlSession& session) {
  Result<std::vector<ResultRow>> rows = catalog_rows(session, kObjectListing);
  if (!rows) return fail(std::move(rows).error());
  return collect_db_objects(*rows);
}

// An error means that the query failed. An unsupported kind, an unknown name and a stored text
// that is NULL or blank all succeed with no value.
Result<std::optional<std::string>> sqlite_object_definition(SqlSession& session, const DbObject& object) {
  const std::optional<std::string_view> type = type_word(object.kind);
  if (!type) return std::optional<std::string>{};
  // The name is bound, so quotes in it need no escaping. NOCASE matches as SQLite compares object
  // names, ignoring ASCII case.
  Result<std::vector<ResultRow>> rows =
      catalog_rows(session, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ? COLLATE NOCASE",
                   {ParamValue{std::string(*type)}, ParamValue{object.name}});
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<std::string>{};
  return shown_definition(json_as_text(cell_at(rows->front(), 0)));
}

// Reads the definitions with one query instead of one per object. The answer has one entry per
// object in the same order, empty where there is no definition, so callers can pair the two by
// index.
Result<std::vector<std::optional<std::string>>> sqlite_object_definitions(SqlSession& session,
                                                                          const std::vector<DbObject>& objects) {
  // Only the types asked for: a snapshot asks for views and triggers, and every table's text would be read too.
  std::vector<std::string_view> asked;
  for (const DbObject& object : objects) {
    const std::optional<std::string_view> type = type_word(object.kind);
    if (type && std::find(asked.begin(), asked.end(), *type) == asked.end()) asked.push_back(*type);
  }
  // Without this return the query would hold one placeholder and no value for it.
  if (asked.empty()) return std::vector<std::optional<std::string>>(objects.size());
  std::string sql = "SELECT type, name, sql FROM sqlite_master WHERE type IN (?";
  // Starts at 1 because the text above already holds the first placeholder: two types give "IN (?,
  // ?)".
  for (std::size_t more = 1; more < asked.size(); ++more) sql += ", ?";
  sql += ")";
  std::vector<ParamValue> types;
  for (const std::string_view type : asked) types.emplace_back(std::string(type));
  Result<std::vector<ResultRow>> rows = catalog_rows(session, sql, types);
  if (!rows) return fail(std::move(rows).error());
  // The first of each type and name in the table's order, the name matched
  // as NOCASE matches it: ASCII letters in either case.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> texts;
  for (const ResultRow& row : *rows) {
    // try_emplace keeps the entry already there, so a later row with the same key changes nothing.
    // The name is lowered here and in the lookup below; both must fold alike or objects would not
    // be found.
    texts.try_emplace({json_as_text(cell_at(row, 0)).value_or(""), ascii_lowered(text_or_empty(row, 1))},
                      json_as_text(cell_at(row, 2)));
  }
  std::vector<std::optional<std::string>> definitions;
  definitions.reserve(objects.size());
  for (const DbObject& object : objects) {
    const std::optional<std::string_view> type = type_word(object.kind);
    // A kind without a type word takes the same path as a name that was not found. The lookup
    // removes nothing, so an object listed twice gets its text twice.
    const auto found = type ? texts.find({std::string(*type), ascii_lowered(object.name)}) : texts.end();
    definitions.push_back(found == texts.end() ? std::nullopt : shown_definition(found->second));
  }
  return definitions;
}

Result<std::vector<DefinitionMatch>> sqlite_search_definitions(SqlSession& session, std::string_view text,
                                                               std::uint64_t limit) {
  // A limit of 0 becomes 1 and 10000 becomes 500. Clamping comes before the cast: a huge unsigned
  // value could turn negative, and SQLite takes a negative LIMIT as no limit.
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchObjects));
  Result<std::vector<ResultRow>> rows =
      catalog_rows(session, kDefinitionSearch, {ParamValue{std::string(text)}, ParamValue{clamped}});
  if (!rows) return fail(std::move(rows).error());
  return collect_definition_matches(*rows, text, mask_secrets);
}

}  // namespace pelmar
