/*
 * Answers list_grants in one of three ways, chosen by the arguments: the grants on a table, the
 * grants of one principal, or the list of roles and users. Each way reads through grants_read, so
 * the catalog queries run inside the read-only runner with the turn's limit and stop signal. The
 * records are then written twice, as lines of text for the model and as cells for the panel, and
 * grants_answer puts the two together. A failed read ends the call with its own error, so there is
 * no partial answer.
 */
#include "ai/tools/grants_tool.hpp"

#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "drivers/catalog/table_resolution.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "records/server_records.hpp"
#include "roles/grant_listings.hpp"
#include "sql_text/text_helpers.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kTextChars = 20000;

// The order of the columns is the order of the cells in each row from grant_report_rows; change
// one and the other has to follow.
Json grant_columns() {
  return Json::array({text_column_spec("principal"), text_column_spec("privilege"), text_column_spec("object"),
                      text_column_spec("why")});
}

// The list returned for the loop lives until the loop ends, so its cells can be moved out instead
// of copied.
Json grant_report_rows(const std::vector<GrantRow>& rows) {
  Json report_rows = Json::array();
  for (std::vector<std::string>& cells : describe_denied_grant(rows)) report_rows.push_back(std::move(cells));
  return report_rows;
}

// Only the text is clipped. The panel gets every row, and its own "text" stays null because the
// rows carry the content.
ToolCallResult grants_answer(const std::string& text, std::string title, Json columns, Json rows) {
  ToolCallResult result;
  result.text = clip_chars(text, kTextChars);
  result.ui = Json{{"columns", std::move(columns)}, {"kind", "report"},  {"rows", std::move(rows)}, {"text", nullptr},
                   {"title", std::move(title)},     {"truncated", false}};
  return result;
}

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Hands the engine to the callback along with the session, so each caller writes only the query it
// needs. The return type follows the callback's, which is why one helper serves three different
// records.
template <class Read>
auto grants_read(const ToolContext& context, SqlDriver& driver, Read&& read) {
  const Engine engine = context.connection.engine;
  return run_read_only(*context.runtime, driver, engine, context.read_limit, context.stop,
                       [&read, engine](SqlSession& session) { return read(session, engine); });
}

// The name is resolved first, so an unknown table fails before the grants are read. The title and
// text use the name from the reply, not the one the model typed.
Result<ToolCallResult> table_grants(const ToolContext& context, SqlDriver& driver, const Json& arguments) {
  auto table = resolve_table_arg(driver, arguments);
  if (!table) return fail(std::move(table).error());
  auto reply = grants_read(context, driver, [&table](SqlSession& session, Engine engine) {
    return read_object_grants(session, engine, *table);
  });
  if (!reply) return fail(std::move(reply).error());
  const std::string text =
      "Grants on " + reply->table + ":\n" + joined(describe_grant_row(reply->rows)) + "\n" + joined(reply->notes);
  return grants_answer(text, "Who can access " + reply->table, grant_columns(), grant_report_rows(reply->rows));
}

Result<ToolCallResult> principal_grants(const ToolContext& context, SqlDriver& driver, const std::string& name) {
  auto reply = grants_read(context, driver, [&name](SqlSession& session, Engine engine) {
    return read_principal_grants(session, engine, name);
  });
  if (!reply) return fail(std::move(reply).error());
  const Principal& principal = reply->principal;
  // A principal without memberships reads "member of: nothing" instead of ending in an empty list,
  // for example "app (role; member of: nothing):".
  const std::string membership =
      principal.member_of.empty() ? "nothing" : fmt::format("{}", fmt::join(principal.member_of, ", "));
  const std::string text = principal.name + " (" + principal.kind + "; member of: " + membership + "):\n" +
                           joined(principal_grant_lines(reply->rows)) + "\n" + joined(reply->statements) + "\n" +
                           joined(reply->notes);
  return grants_answer(text, "What " + principal.name + " can do", grant_columns(), grant_report_rows(reply->rows));
}

Result<ToolCallResult> roles_and_users(const ToolContext& context, SqlDriver& driver) {
  auto principals =
      grants_read(context, driver, [](SqlSession& session, Engine engine) { return read_principals(session, engine); });
  if (!principals) return fail(std::move(principals).error());
  Json rows = Json::array();
  for (const PrincipalCells& cells : describe_grant_rows(*principals)) {
    // Same order as the columns below: name, kind, login, superuser, member of. The two in the
    // middle are declared as bool there, so they must stay JSON booleans.
    rows.push_back(Json::array({cells.name, cells.kind, cells.can_login, cells.superuser, cells.member_of}));
  }
  const Json columns =
      Json::array({text_column_spec("name"), text_column_spec("kind"), Json{{"name", "login"}, {"type", "bool"}},
                   Json{{"name", "superuser"}, {"type", "bool"}}, text_column_spec("member of")});
  return grants_answer(joined(describe_principal_row(*principals)), "Roles and users", columns, std::move(rows));
}

// Points into `arguments`, so the pointer is good only as long as they are. Null covers both a
// missing key and a value that isn't a string; the caller treats the two alike.
const std::string* text_member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found != arguments.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// A row with SELECT, public.orders and owner gives "SELECT on public.orders: owner".
std::vector<std::string> principal_grant_lines(const std::vector<GrantRow>& rows) {
  std::vector<std::string> lines;
  for (const GrantRow& row : rows) lines.push_back(row.privilege + " on " + row.object + ": " + row.via);
  return lines;
}

// The table wins when both arguments are given, and the principal is then ignored. Empty strings
// count as not given, and a principal of blanks only is trimmed to nothing and also falls through,
// so {"table": "", "principal": " "} lists the roles and users.
Result<ToolCallResult> run_list_grants(const ToolContext& context, SqlDriver& driver, const Json& arguments) {
  if (const std::string* table = text_member(arguments, "table"); table != nullptr && !table->empty()) {
    return table_grants(context, driver, arguments);
  }
  if (const std::string* principal = text_member(arguments, "principal"); principal != nullptr) {
    const std::string name(trim_unicode_white_space(*principal));
    if (!name.empty()) return principal_grants(context, driver, name);
  }
  return roles_and_users(context, driver);
}

// The empty last argument means nothing is required, which matches the fallback in
// run_list_grants: a call without arguments is valid.
Json list_grants_tool() {
  return tool_spec(
      "list_grants",
      "Who can do what: with `table`, every role / user that holds each table privilege (SELECT, INSERT, UPDATE, "
      "DELETE, …) on it and why (granted directly, through which role, owner, superuser, a server-wide or "
      "database-wide grant, a DENY on SQL Server). With `principal`, everything that role or user can do. Without "
      "either, the roles and users with their memberships. Read from the catalog in a read-only transaction. To "
      "change grants, hand the GRANT / REVOKE over with propose_sql — never run it.",
      Json{{"table", tool_argument("string", "A table, optionally schema-qualified")},
           {"schema", tool_argument("string", "Schema, when not part of `table`")},
           {"principal", tool_argument("string", "A role or user name (MySQL: user@host)")}},
      {});
}

}  // namespace pelmar
