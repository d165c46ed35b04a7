// The code objects of the session's current database: listing, CREATE
// texts, recorded dependencies and a case-insensitive search of bodies.
// MySQL records little about dependencies, so the replies say what is
// missing in a note.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/secrets/secret_masking.hpp"
#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mysql/my_dependency_notes.hpp"
#include "drivers/mysql/my_session.hpp"
#include "records/definition_match.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_assumptions.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Answers questions about the code objects of the session's database from information_schema,
// mysql.proc and SHOW CREATE. A batch of definitions reads the views, routines and events once per
// catalogue and rebuilds each CREATE text in memory; a rebuilding helper that can't vouch for an
// exact match answers none, and the object then goes through its own SHOW CREATE. A
// ScriptModeScope has to be open before those reads, because they check the session's sql_mode.
// Listing, dependencies and search run as separate catalogue queries without that scope.
constexpr std::array<std::int64_t, 5> kMissingObjectErrors = {1146, 1305, 1356, 1360, 1539};
// The upper bound do_search_definitions puts on the caller's limit, whatever was asked for.
constexpr std::uint64_t kMaxSearchRows = 500;

// The object word that follows SHOW CREATE, and the label of the result column that holds the
// text. Both views point at string literals, so a ShowForm can be copied and kept freely.
struct ShowForm {
  std::string_view keyword;
  std::string_view column;
};

// The column labels have to match what the server prints, since finished_definition finds the text
// by label. A kind that falls to the default has no definition: shown_definition then answers none
// without asking the server.
std::optional<ShowForm> show_form(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table: return ShowForm{"TABLE", "Create Table"};
    case ObjectKind::view: return ShowForm{"VIEW", "Create View"};
    case ObjectKind::function: return ShowForm{"FUNCTION", "Create Function"};
    case ObjectKind::procedure: return ShowForm{"PROCEDURE", "Create Procedure"};
    case ObjectKind::trigger: return ShowForm{"TRIGGER", "SQL Original Statement"};
    case ObjectKind::event: return ShowForm{"EVENT", "Create Event"};
    default: return std::nullopt;
  }
}

// A CREATE text as the snapshot keeps it: ending in one semicolon.
std::optional<std::string> finished_text(std::string text) {
  // A text of nothing but white space counts as no definition, so a lone semicolon is not handed
  // out as one.
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  // The end is trimmed before the semicolon is added, so that it follows the last word: "CREATE
  // VIEW v AS SELECT 1" with a line break after it becomes "CREATE VIEW v AS SELECT 1;".
  std::string trimmed(trim_unicode_white_space_end(text));
  if (trimmed.ends_with(';')) return text;
  return trimmed + ";";
}

// Takes the text out of the first row of a SHOW CREATE answer. No row, or a NULL where the text
// should be, gives none rather than a failure.
std::optional<std::string> finished_definition(const CatalogResult& result, std::string_view column) {
  if (result.rows.empty()) return std::nullopt;
  // The text is the second column for tables and views, so that is the position used when no label
  // matches. Triggers need the search by label: their row starts with the name and the sql_mode,
  // which puts the text at index 2.
  std::size_t index = 1;
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (equals_ignoring_ascii_case(result.columns[i], column)) {
      index = i;
      break;
    }
  }
  auto text = json_as_text(cell_at(result.rows.front(), index));
  if (!text) return std::nullopt;
  return finished_text(std::move(*text));
}

// What information_schema.VIEWS holds of a view: enough to rebuild the text
// SHOW CREATE VIEW prints, where that text can be rebuilt exactly.
struct ViewRecord {
  std::string definition;
  std::string check_option;
  std::string definer;
  std::string security;
  std::string algorithm;
  // SHOW CREATE VIEW drops the database's name from columns only of views it
  // can merge (and resolve today); those the server calls updatable.
  bool updatable;
};

// Where the next token of a printed view body ends: a quoted string or
// identifier as a whole, else one byte.
std::size_t token_end(std::string_view text, std::size_t at) {
  // The caller must pass a position inside the text. For 'it''s' starting at 0 the doubled quote
  // at 3 and 4 is stepped over and the answer is 7, one past the closing quote.
  const char quote = text[at];
  if (quote != '\'' && quote != '"' && quote != '`') return at + 1;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // A backslash escapes the next byte in a string but is an ordinary character inside backticks,
    // so it is skipped over only for the two string quotes.
    if (quote != '`' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  // The quote never closes; compact_view_body takes this as a text it can't read and gives up.
  return std::string::npos;
}

// A nested query: SHOW CREATE VIEW then keeps the database's name on
// columns, in ways not worth rebuilding.
bool opens_query(std::string_view rest) {
  // Further opening parentheses are skipped as well, so "((select" is still seen as a nested
  // query.
  const auto start = rest.find_first_not_of(" \n\t(");
  if (start == std::string_view::npos) return false;
  // Six bytes are enough for the longest words tested, and only the start is compared. A longer
  // name such as "within" also counts as a query, which costs no more than one SHOW CREATE VIEW.
  const std::string word = ascii_lowered(rest.substr(start, 6));
  return word.starts_with("select") || word.starts_with("with") || word.starts_with("values") ||
         word.starts_with("table");
}

// SHOW CREATE VIEW, run in the view's own database, prints the body without
// the database's name before names when every name is of that database;
// information_schema always prints it. The body is rebuilt only where every
// qualified name starts with the database's name and that name appears
// nowhere else (an alias or CTE so named would be misread), and no query is
// nested; anything else is left to SHOW CREATE VIEW.
std::optional<std::string> compact_view_body(std::string_view body, std::string_view database) {
  // Walks the body token by token. With the database `shop`, "select `shop`.`t`.`id` AS `id` from
  // `shop`.`t`" becomes "select `t`.`id` AS `id` from `t`". String literals are single tokens, so
  // a database name inside one is copied unchanged.
  const std::string prefix = quote_ident_backtick(database);
  std::string out;
  out.reserve(body.size());
  // True while the next identifier continues a qualified name whose start was already accepted. It
  // is what tells the `t` in `shop`.`t`.`id` from a `t` that opens a name of its own.
  bool after_dot = false;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = token_end(body, at);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view token = body.substr(at, end - at);
    const bool qualifies = end < body.size() && body[end] == '.';
    if (token.front() == '`') {
      if (token == prefix) {
        // The database's name is accepted only as the first part of a qualified name. As an alias
        // (AS `shop`) or a later part (`t`.`shop`) its meaning is unclear, so the whole body is
        // given up.
        if (!qualifies || after_dot) return std::nullopt;
        // Jumps over the name and its dot, so neither reaches the output; the flag lets the table
        // name that follows be qualified in turn.
        at = end + 1;
        after_dot = true;
        continue;
      }
      // A qualified name that starts with something else, such as `t`.`id` or `other`.`t`, breaks
      // the assumption that each one starts with this database.
      if (qualifies && !after_dot) return std::nullopt;
      // A quoted name directly before a parenthesis reads as a call of a stored function, and its
      // printed form is not rebuilt here.
      if (end < body.size() && body[end] == '(') return std::nullopt;
    } else if (token == "(" && opens_query(body.substr(end))) {
      return std::nullopt;
    } else if (token == ".") {
      after_dot = true;
      out.push_back('.');
      at = end;
      continue;
    }
    // The flag survives an identifier only when another dot follows it. After the last part of a
    // name it drops, so the next identifier has to qualify itself again.
    after_dot = after_dot && qualifies;
    out.append(token);
    at = end;
  }
  return out;
}

// `user@host` as SHOW CREATE prints it; a definer it might print otherwise
// (a role, a quote or a second @ in it) is left to SHOW CREATE VIEW.
std::optional<std::string> quoted_definer(std::string_view definer) {
  const auto at = definer.find('@');
  // Exactly one @ is accepted, and not in first place. app@% becomes `app`@`%`, while a role such
  // as "admin", which has no @, gives none.
  if (at == std::string_view::npos || at == 0 || definer.find('@', at + 1) != std::string_view::npos ||
      definer.find_first_of("`'\"\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return quote_ident_backtick(definer.substr(0, at)) + "@" + quote_ident_backtick(definer.substr(at + 1));
}

// Puts the record together in the clause order SHOW CREATE VIEW uses. None means that the exact
// text is in doubt, not that the view is missing, and the caller then asks the server.
std::optional<std::string> rebuilt_view_text(const std::string& name, const ViewRecord& view,
                                             std::string_view database) {
  // The values are copied into the statement as they stand, so each has to be one of the known
  // words. A NULL in the catalogue was read as an empty text and fails here too.
  const bool known_check =
      view.check_option == "NONE" || view.check_option == "LOCAL" || view.check_option == "CASCADED";
  const bool known_security = view.security == "DEFINER" || view.security == "INVOKER";
  const bool known_algorithm =
      view.algorithm == "UNDEFINED" || view.algorithm == "MERGE" || view.algorithm == "TEMPTABLE";
  if (!view.updatable || !known_check || !known_security || !known_algorithm || view.definition.empty()) {
    return std::nullopt;
  }
  const auto definer = quoted_definer(view.definer);
  const auto body = compact_view_body(view.definition, database);
  if (!definer || !body) return std::nullopt;
  std::string text = "CREATE ALGORITHM=" + view.algorithm + " DEFINER=" + *definer + " SQL SECURITY " + view.security +
                     " VIEW " + quote_ident_backtick(name) + " AS " + *body;
  // NONE is the default and SHOW CREATE VIEW prints no clause for it; CASCADED gives " WITH
  // CASCADED CHECK OPTION".
  if (view.check_option != "NONE") text += " WITH " + view.check_option + " CHECK OPTION";
  return text;
}

// The views of the session's database in one read, by name; empty where the
// server's mode would make SHOW CREATE VIEW print otherwise.
Result<std::map<std::string, ViewRecord>> current_views(SqlSession& session, std::string& database) {
  auto rows = catalog_rows(session,
                           "SELECT CAST(DATABASE() AS CHAR), CAST(@@sql_mode AS CHAR), CAST(TABLE_NAME AS CHAR), "
                           "CAST(VIEW_DEFINITION AS CHAR), CAST(CHECK_OPTION AS CHAR), CAST(DEFINER AS CHAR), "
                           "CAST(SECURITY_TYPE AS CHAR), CAST(ALGORITHM AS CHAR), IS_UPDATABLE = 'YES' FROM "
                           "information_schema.VIEWS "
                           "WHERE TABLE_SCHEMA = DATABASE()");
  if (!rows) return fail(std::move(rows).error());
  std::map<std::string, ViewRecord> views;
  for (const auto& row : *rows) {
    auto text = [&](std::size_t index) { return json_as_text(cell_at(row, index)).value_or(""); };
    // Each row carries the same database name, so the out parameter is set as soon as there is one
    // view and stays as the caller left it when there are none.
    database = text(0);
    // Under ANSI_QUOTES the server prints identifiers in double quotes instead of backticks, which
    // the rebuilt texts would not match. An empty map sends each view to SHOW CREATE VIEW.
    if (text(1).find("ANSI_QUOTES") != std::string::npos) return std::map<std::string, ViewRecord>{};
    // The fields are filled by position: the order of the SELECT list, of these indexes and of the
    // members of ViewRecord must change together. Most are strings, so a swap would still compile.
    views.emplace(text(2), ViewRecord{text(3), text(4), text(5), text(6), text(7), text(8) == "1"});
  }
  return views;
}

// What mysql.proc holds of a routine: enough to rebuild the text SHOW
// CREATE FUNCTION or PROCEDURE prints, where that text can be rebuilt.
struct RoutineRecord {
  std::string params;
  std::string returns;
  std::string body;
  std::string definer;
  std::string data_access;
  bool deterministic = false;
  std::string security;
  std::string comment;
  // The sql_mode stored with the routine when it was created, which can differ from the mode of
  // the session reading it.
  std::string mode;
  std::string client_charset;
  std::string aggregate;
};

// A comment SHOW CREATE prints with its quotes doubled and nothing else
// escaped; any other is left to SHOW CREATE.
bool plain_comment(std::string_view comment) {
  // Control characters and backslashes fail the test because SHOW CREATE would escape them. Where
  // char is signed, the bytes of a non-ASCII character compare below the space, so such a comment
  // goes to SHOW CREATE as well. An empty comment passes.
  return std::ranges::all_of(comment, [](char c) { return c >= ' ' && c != '\\' && c != 0x7f; });
}

// Prepares a text for a single-quoted literal: it's becomes it''s. Backslashes are left alone, so
// the callers test the text with plain_comment first.
std::string doubled_quotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted;
}

// Builds the lines between the signature and the body, each indented by four spaces and ended by a
// line break. The defaults CONTAINS SQL and SQL SECURITY DEFINER print nothing, so a routine with
// only defaults gives an empty text, which is different from none. An unknown value gives none.
std::optional<std::string> routine_characteristics(const RoutineRecord& routine) {
  std::string lines;
  if (routine.data_access == "NO_SQL") {
    lines += "    NO SQL\n";
  } else if (routine.data_access == "READS_SQL_DATA") {
    lines += "    READS SQL DATA\n";
  } else if (routine.data_access == "MODIFIES_SQL_DATA") {
    lines += "    MODIFIES SQL DATA\n";
  } else if (routine.data_access != "CONTAINS_SQL") {
    return std::nullopt;
  }
  if (routine.deterministic) lines += "    DETERMINISTIC\n";
  if (routine.security == "INVOKER") {
    lines += "    SQL SECURITY INVOKER\n";
  } else if (routine.security != "DEFINER") {
    return std::nullopt;
  }
  if (!routine.comment.empty()) {
    if (!plain_comment(routine.comment)) return std::nullopt;
    lines += "    COMMENT '" + doubled_quotes(routine.comment) + "'\n";
  }
  return lines;
}

std::optional<std::string> rebuilt_routine_text(const std::string& name, ObjectKind kind,
                                                const RoutineRecord& routine) {
  const bool utf8_client =
      routine.client_charset == "utf8mb3" || routine.client_charset == "utf8mb4" || routine.client_charset == "utf8";
  // Any of these could make the server print the routine differently from the stored parts:
  // another client character set, an aggregate function, or a body written under ANSI_QUOTES. An
  // empty body means there is nothing to rebuild.
  if (!utf8_client || routine.aggregate != "NONE" || routine.mode.find("ANSI_QUOTES") != std::string::npos ||
      routine.body.empty()) {
    return std::nullopt;
  }
  const auto definer = quoted_definer(routine.definer);
  const auto characteristics = routine_characteristics(routine);
  if (!definer || !characteristics) return std::nullopt;
  // A function f with parameter list "a INT", returning int and marked deterministic, gives
  // "CREATE DEFINER=`app`@`%` FUNCTION `f`(a INT) RETURNS int", then the line "    DETERMINISTIC",
  // then the body. The parameter list, return type and body go in as stored, without quoting.
  std::string text = "CREATE DEFINER=" + *definer;
  if (kind == ObjectKind::function) {
    text += " FUNCTION " + quote_ident_backtick(name) + "(" + routine.params + ") RETURNS " + routine.returns;
  } else {
    text += " PROCEDURE " + quote_ident_backtick(name) + "(" + routine.params + ")";
  }
  return text + "\n" + *characteristics + routine.body;
}

// The routines of the session's database in one read, by kind and name;
// empty where mysql.proc can't be read (a server or user without it) or the
// session's mode would make SHOW CREATE print otherwise.
std::map<std::pair<ObjectKind, std::string>, RoutineRecord> current_routines(SqlSession& session,
                                                                             std::string& database) {
  auto rows = catalog_rows(
      session,
      "SELECT CAST(@@sql_mode AS CHAR), CAST(type AS CHAR), CAST(name AS CHAR), CONVERT(param_list USING utf8mb4), "
      "CONVERT(returns USING utf8mb4), CONVERT(body USING utf8mb4), CAST(definer AS CHAR), CAST(sql_data_access AS "
      "CHAR), is_deterministic = 'YES', CAST(security_type AS CHAR), CAST(comment AS CHAR), CAST(sql_mode AS CHAR), "
      "CAST(character_set_client AS CHAR), CAST(aggregate AS CHAR), CAST(DATABASE() AS CHAR) FROM mysql.proc WHERE "
      "db = DATABASE()");
  std::map<std::pair<ObjectKind, std::string>, RoutineRecord> routines;
  // A failed read is not passed on, unlike in current_views and current_events: without mysql.proc
  // each routine can still be read by its own SHOW CREATE.
  if (!rows) return routines;
  for (const auto& row : *rows) {
    auto text = [&](std::size_t index) { return json_as_text(cell_at(row, index)).value_or(""); };
    if (text(0).find("ANSI_QUOTES") != std::string::npos) return {};
    database = text(14);
    const std::string type = text(1);
    if (type != "FUNCTION" && type != "PROCEDURE") continue;
    // A function and a procedure may share a name in one database, so the kind is part of the key.
    // The record is filled by position and must keep the order of the SELECT list.
    routines.emplace(std::pair(type == "FUNCTION" ? ObjectKind::function : ObjectKind::procedure, text(2)),
                     RoutineRecord{text(3), text(4), text(5), text(6), text(7), text(8) == "1", text(9), text(10),
                                   text(11), text(12), text(13)});
  }
  return routines;
}

// What information_schema.EVENTS holds of an event, as SHOW CREATE EVENT
// prints it: both give its times in the event's own zone.
struct EventRecord {
  std::string definer;
  std::string type;
  // Set for a one-time event; a recurring one has NULL here, which is read as empty. The interval,
  // start and end fields are the recurring event's counterpart.
  std::string execute_at;
  std::string interval_value;
  std::string interval_field;
  std::string starts;
  std::string ends;
  std::string status;
  std::string on_completion;
  std::string comment;
  std::string client_charset;
  std::string body;
};

// A one-time event without its time fails the second test too and gives none. A recurring one with
// value 1, field DAY and neither start nor end gives "EVERY 1 DAY"; the bounds are added only when
// they are set.
std::optional<std::string> event_schedule(const EventRecord& event) {
  if (event.type == "ONE TIME" && !event.execute_at.empty()) return "AT '" + event.execute_at + "'";
  if (event.type != "RECURRING" || event.interval_value.empty() || event.interval_field.empty()) return std::nullopt;
  std::string schedule = "EVERY " + event.interval_value + " " + event.interval_field;
  if (!event.starts.empty()) schedule += " STARTS '" + event.starts + "'";
  if (!event.ends.empty()) schedule += " ENDS '" + event.ends + "'";
  return schedule;
}

std::optional<std::string> rebuilt_event_text(const std::string& name, const EventRecord& event) {
  const bool utf8_client =
      event.client_charset == "utf8mb3" || event.client_charset == "utf8mb4" || event.client_charset == "utf8";
  if (!utf8_client || event.body.empty() || !plain_comment(event.comment) ||
      (event.on_completion != "PRESERVE" && event.on_completion != "NOT PRESERVE")) {
    return std::nullopt;
  }
  // The catalogue's words for the status differ from those of the statement. A status other than
  // these three leaves the text empty, and that sends the event to SHOW CREATE EVENT.
  std::string status;
  if (event.status == "ENABLED") status = "ENABLE";
  if (event.status == "DISABLED") status = "DISABLE";
  if (event.status == "SLAVESIDE_DISABLED") status = "DISABLE ON SLAVE";
  const auto definer = quoted_definer(event.definer);
  const auto schedule = event_schedule(event);
  if (status.empty() || !definer || !schedule) return std::nullopt;
  std::string text = "CREATE DEFINER=" + *definer + " EVENT " + quote_ident_backtick(name) + " ON SCHEDULE " +
                     *schedule + " ON COMPLETION " + event.on_completion + " " + status;
  if (!event.comment.empty()) text += " COMMENT '" + doubled_quotes(event.comment) + "'";
  return text + " DO " + event.body;
}

// The events of the session's database in one read, by name; empty where
// the session's mode would make SHOW CREATE print otherwise.
Result<std::map<std::string, EventRecord>> current_events(SqlSession& session, std::string& database) {
  auto rows = catalog_rows(
      session,
      "SELECT CAST(@@sql_mode AS CHAR), CAST(DATABASE() AS CHAR), CAST(EVENT_NAME AS CHAR), CAST(DEFINER AS CHAR), "
      "CAST(EVENT_TYPE AS CHAR), CAST(EXECUTE_AT AS CHAR), CAST(INTERVAL_VALUE AS CHAR), CAST(INTERVAL_FIELD AS "
      "CHAR), CAST(STARTS AS CHAR), CAST(ENDS AS CHAR), CAST(STATUS AS CHAR), CAST(ON_COMPLETION AS CHAR), "
      "CAST(EVENT_COMMENT AS CHAR), CAST(CHARACTER_SET_CLIENT AS CHAR), "
      "CAST(EVENT_DEFINITION AS CHAR) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()");
  if (!rows) return fail(std::move(rows).error());
  std::map<std::string, EventRecord> events;
  for (const auto& row : *rows) {
    auto text = [&](std::size_t index) { return json_as_text(cell_at(row, index)).value_or(""); };
    // The same check as for views: the mode is the session's at this moment, so it can still be
    // ANSI_QUOTES when ScriptModeScope failed to switch it.
    if (text(0).find("ANSI_QUOTES") != std::string::npos) return std::map<std::string, EventRecord>{};
    database = text(1);
    events.emplace(text(2), EventRecord{text(3), text(4), text(5), text(6), text(7), text(8), text(9), text(10),
                                        text(11), text(12), text(13), text(14)});
  }
  return events;
}

// Compares with each ref already in the list instead of using a set, which keeps the refs in the
// order in which the queries gave them.
void add_unique(std::vector<DependencyRef>& list, DependencyRef ref) {
  if (std::ranges::find(list, ref) == list.end()) list.push_back(std::move(ref));
}

// Rows of (schema, name, …) become refs of `kind`; `via` reads the row.
template <class Via>
void add_refs(std::vector<DependencyRef>& list, const std::vector<ResultRow>& rows, ObjectKind kind, Via via) {
  for (const auto& row : rows) {
    auto name = json_as_text(cell_at(row, 1));
    // A row without a name can't be shown as an object and is left out; a missing schema is kept
    // as none.
    if (!name) continue;
    add_unique(list, DependencyRef{DbObject{json_as_text(cell_at(row, 0)), std::move(*name), kind}, via(row)});
  }
}

// Reads the third column, so a query whose rows go through this must select the constraint's name
// after schema and table.
std::string foreign_key_via(const ResultRow& row) {
  return "foreign key " + json_as_text(cell_at(row, 2)).value_or("");
}

// Adds the views that read the given table or view. VIEW_TABLE_USAGE gives the recorded answer;
// when that query fails, for whatever reason, the definitions of the current database's views are
// searched for the name instead.
Result<void> add_reading_views(SqlSession& session, const std::string& name, ObjectDependencies& deps) {
  auto usage = catalog_rows(session,
                            "SELECT CAST(VIEW_SCHEMA AS CHAR), CAST(VIEW_NAME AS CHAR) FROM "
                            "information_schema.VIEW_TABLE_USAGE WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                            {name});
  if (usage) {
    add_refs(deps.referenced_by, *usage, ObjectKind::view, [](const ResultRow&) { return "reads it"; });
    return {};
  }
  auto views = catalog_rows(session,
                            "SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR), CAST(VIEW_DEFINITION AS "
                            "CHAR) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()");
  if (!views) return fail(std::move(views).error());
  for (const auto& row : *views) {
    auto view = json_as_text(cell_at(row, 1));
    const auto definition = json_as_text(cell_at(row, 2));
    // The word search would find a view's own name too, so the view itself is skipped. A match
    // shows that the word occurs, not that the object is read, which is why the ref says that it
    // was named in the definition.
    if (!view || !definition || *view == name || !mentions_word(*definition, name)) continue;
    add_unique(deps.referenced_by,
               DependencyRef{DbObject{json_as_text(cell_at(row, 0)), std::move(*view), ObjectKind::view},
                             "reads it (named in its definition)"});
  }
  return {};
}

// Collects foreign keys in both directions, then triggers, then reading views, and stops at the
// first query that fails. KEY_COLUMN_USAGE has one row per key column, so DISTINCT folds a
// two-column key into one ref. A key from a table to itself is left out.
Result<void> table_dependencies(SqlSession& session, const std::string& name, ObjectDependencies& deps) {
  auto out = catalog_rows(session,
                          "SELECT DISTINCT CAST(REFERENCED_TABLE_SCHEMA AS CHAR), CAST(REFERENCED_TABLE_NAME AS CHAR), "
                          "CAST(CONSTRAINT_NAME AS CHAR) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA "
                          "= DATABASE() AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT NULL AND "
                          "REFERENCED_TABLE_NAME <> TABLE_NAME",
                          {name});
  if (!out) return fail(std::move(out).error());
  add_refs(deps.depends_on, *out, ObjectKind::table, foreign_key_via);
  auto in = catalog_rows(session,
                         "SELECT DISTINCT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR), CAST(CONSTRAINT_NAME "
                         "AS CHAR) FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA = "
                         "DATABASE() AND REFERENCED_TABLE_NAME = ? AND TABLE_NAME <> REFERENCED_TABLE_NAME",
                         {name});
  if (!in) return fail(std::move(in).error());
  add_refs(deps.referenced_by, *in, ObjectKind::table, foreign_key_via);
  auto triggers = catalog_rows(session,
                               "SELECT CAST(TRIGGER_SCHEMA AS CHAR), CAST(TRIGGER_NAME AS CHAR) FROM "
                               "information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = DATABASE() AND "
                               "EVENT_OBJECT_TABLE = ?",
                               {name});
  if (!triggers) return fail(std::move(triggers).error());
  add_refs(deps.referenced_by, *triggers, ObjectKind::trigger, [](const ResultRow&) { return "trigger on it"; });
  return add_reading_views(session, name, deps);
}

// `views` must hold lower-cased names, as do_object_dependencies fills it, because the lookup
// lower-cases the name it searches for.
Result<void> view_dependencies(SqlSession& session, const std::string& name, const std::set<std::string>& views,
                               ObjectDependencies& deps) {
  if (auto readers = add_reading_views(session, name, deps); !readers) return readers;
  auto reads = catalog_rows(session,
                            "SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR) FROM "
                            "information_schema.VIEW_TABLE_USAGE WHERE VIEW_SCHEMA = DATABASE() AND VIEW_NAME = ?",
                            {name});
  // Without the usage table there is no recorded list of what the view reads. The call still
  // succeeds, with the readers found so far and a note that says so.
  if (!reads) {
    deps.note = std::string(kMyViewUsageNote);
    return {};
  }
  for (const auto& row : *reads) {
    auto read = json_as_text(cell_at(row, 1));
    if (!read) continue;
    const ObjectKind kind = views.contains(unicode_lower(*read)) ? ObjectKind::view : ObjectKind::table;
    add_unique(deps.depends_on,
               DependencyRef{DbObject{json_as_text(cell_at(row, 0)), std::move(*read), kind}, "reads it"});
  }
  return {};
}

// Needs five parameters in this order: the search text once for each of the four SELECTs, then the
// row limit. The SELECTs must keep the same six columns, since UNION ALL matches them by position.
std::string search_sql() {
  auto match = [](std::string_view column) {
    // LOCATE looks for the text literally, so % and _ are not wildcards as they would be in LIKE.
    // Both sides are converted to one character set and a case-insensitive collation. A NULL
    // definition makes the comparison NULL and the row drops out.
    return "LOCATE(CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci, CONVERT(" + std::string(column) +
           " USING utf8mb4) COLLATE utf8mb4_general_ci) > 0";
  };
  return "SELECT CAST(ROUTINE_SCHEMA AS CHAR), CAST(ROUTINE_NAME AS CHAR), CAST(LOWER(ROUTINE_TYPE) AS CHAR), "
         "CAST(NULL AS CHAR), CAST(NULL AS CHAR), CAST(ROUTINE_DEFINITION AS CHAR) FROM information_schema.ROUTINES "
         "WHERE ROUTINE_SCHEMA = DATABASE() AND " +
         match("ROUTINE_DEFINITION") +
         " UNION ALL SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR), 'view', NULL, NULL, "
         "CAST(VIEW_DEFINITION AS CHAR) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND " +
         match("VIEW_DEFINITION") +
         " UNION ALL SELECT CAST(TRIGGER_SCHEMA AS CHAR), CAST(TRIGGER_NAME AS CHAR), 'trigger', "
         "CAST(EVENT_OBJECT_TABLE AS CHAR), NULL, CAST(ACTION_STATEMENT AS CHAR) FROM information_schema.TRIGGERS "
         "WHERE TRIGGER_SCHEMA = DATABASE() AND " +
         match("ACTION_STATEMENT") +
         " UNION ALL SELECT CAST(EVENT_SCHEMA AS CHAR), CAST(EVENT_NAME AS CHAR), 'event', NULL, NULL, "
         "CAST(EVENT_DEFINITION AS CHAR) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND " +
         match("EVENT_DEFINITION") + " ORDER BY 3, 1, 2 LIMIT ?";
}

}  // namespace

// The four SELECTs give schema, name, kind, a trigger's table and a NULL, in that order, sorted by
// kind, schema and name. Anything in TABLES that isn't a plain VIEW is listed as a table.
Result<std::vector<DbObject>> MysqlSession::do_list_objects() {
  auto rows = catalog_rows(
      *this,
      "SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR), IF(TABLE_TYPE = 'VIEW', 'view', 'table'), "
      "CAST(NULL AS CHAR), CAST(NULL AS CHAR) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() UNION "
      "ALL SELECT CAST(ROUTINE_SCHEMA AS CHAR), CAST(ROUTINE_NAME AS CHAR), CAST(LOWER(ROUTINE_TYPE) AS CHAR), NULL, "
      "NULL FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() UNION ALL SELECT CAST(TRIGGER_SCHEMA "
      "AS CHAR), CAST(TRIGGER_NAME AS CHAR), 'trigger', CAST(EVENT_OBJECT_TABLE AS CHAR), NULL FROM "
      "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() UNION ALL SELECT CAST(EVENT_SCHEMA AS CHAR), "
      "CAST(EVENT_NAME AS CHAR), 'event', NULL, NULL FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() "
      "ORDER BY 3, 1, 2");
  if (!rows) return fail(std::move(rows).error());
  return collect_db_objects(*rows);
}

namespace {

// The session's own sql_mode, put back once the texts the server prints are
// read under the scripts' one; a session whose mode can't be put back is
// not handed out again.
class ScriptModeScope {
 public:
  explicit ScriptModeScope(MysqlConnection& connection) : connection_(connection) {
    // One SET saves the old mode and assigns the new one, the save standing first. Scopes must not
    // nest on a connection: both use the same user variable, so the inner one would overwrite the
    // session's own mode with the scripts' mode. If the statement fails, the reads go on under the
    // session's own mode.
    switched_ = static_cast<bool>(connection_.exec("SET @pelmar_own_mode = @@SESSION.sql_mode, SESSION sql_mode = '" +
                                                   std::string(kMysqlScriptSqlMode) + "'"));
  }
  ~ScriptModeScope() {
    // A destructor can't report a failure, so a mode that wasn't restored marks the connection as
    // not to be reused. Nothing is restored when the switch itself had failed, since the variable
    // may then hold no mode.
    if (switched_ && !connection_.exec("SET SESSION sql_mode = @pelmar_own_mode")) connection_.discard();
  }
  ScriptModeScope(const ScriptModeScope&) = delete;
  ScriptModeScope& operator=(const ScriptModeScope&) = delete;

 private:
  MysqlConnection& connection_;
  bool switched_ = false;
};

// Has three outcomes: the text, none for an object that is missing or has no SHOW CREATE form, and
// a failure for any other error. The caller must hold a ScriptModeScope so that the text is
// printed under the scripts' mode.
Result<std::optional<std::string>> shown_definition(SqlSession& session, const DbObject& object) {
  const auto form = show_form(object.kind);
  if (!form) return std::optional<std::string>{};
  std::string name = quote_ident_backtick(object.name);
  if (object.schema && !object.schema->empty()) name = quote_ident_backtick(*object.schema) + "." + name;
  auto shown = catalog_query(session, "SHOW CREATE " + std::string(form->keyword) + " " + name);
  if (!shown) {
    const auto number = mysql_error_number(shown.error());
    // An error number from the list means that there is no definition to show, so it becomes none.
    // A lost connection or an error not listed is still passed on.
    if (number && std::ranges::find(kMissingObjectErrors, *number) != kMissingObjectErrors.end()) {
      return std::optional<std::string>{};
    }
    return fail(std::move(shown).error());
  }
  return finished_definition(*shown, form->column);
}

}  // namespace

Result<std::optional<std::string>> MysqlSession::do_object_definition(const DbObject& object) {
  const ScriptModeScope scope(connection());
  return shown_definition(*this, object);
}

// Answers one entry per object, in the order given, with none for an object without a definition.
// A catalogue is read only if the list has an object of its kind; tables and triggers go through
// SHOW CREATE one by one. A failure drops the whole list.
Result<std::vector<std::optional<std::string>>> MysqlSession::do_object_definitions(
    const std::vector<DbObject>& objects) {
  const ScriptModeScope scope(connection());
  std::map<std::string, ViewRecord> views;
  // Shared by the three reads, which set it to the current database along with their first record.
  // If it stays empty the maps are empty too, so no object can be matched against it by mistake.
  std::string database;
  if (std::ranges::any_of(objects, [](const DbObject& object) { return object.kind == ObjectKind::view; })) {
    auto read = current_views(*this, database);
    if (!read) return fail(std::move(read).error());
    views = std::move(*read);
  }
  std::map<std::pair<ObjectKind, std::string>, RoutineRecord> routines;
  const auto is_routine = [](const DbObject& object) {
    return object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
  };
  if (std::ranges::any_of(objects, is_routine)) {
    routines = current_routines(*this, database);
  }
  std::map<std::string, EventRecord> events;
  if (std::ranges::any_of(objects, [](const DbObject& object) { return object.kind == ObjectKind::event; })) {
    auto read = current_events(*this, database);
    if (!read) return fail(std::move(read).error());
    events = std::move(*read);
  }
  std::vector<std::optional<std::string>> definitions;
  definitions.reserve(objects.size());
  for (const DbObject& object : objects) {
    const auto view = object.kind == ObjectKind::view ? views.find(object.name) : views.end();
    // The maps hold the current database only. An object of another schema may have the same name
    // as one in them, so it must not take that one's text.
    const bool here = !object.schema || object.schema->empty() || *object.schema == database;
    const auto routine = is_routine(object) ? routines.find({object.kind, object.name}) : routines.end();
    const auto event = object.kind == ObjectKind::event ? events.find(object.name) : events.end();
    if (event != events.end() && here) {
      // None here isn't the end: the object falls through to SHOW CREATE below. An object has one
      // kind, so at most one of the three iterators points at a record.
      if (auto text = rebuilt_event_text(object.name, event->second)) {
        definitions.push_back(finished_text(std::move(*text)));
        continue;
      }
    }
    if (routine != routines.end() && here) {
      if (auto text = rebuilt_routine_text(object.name, object.kind, routine->second)) {
        definitions.push_back(finished_text(std::move(*text)));
        continue;
      }
    }
    if (view != views.end() && here) {
      if (auto text = rebuilt_view_text(object.name, view->second, database)) {
        definitions.push_back(finished_text(std::move(*text)));
        continue;
      }
    }
    // Calls shown_definition and not do_object_definition, which would open a second
    // ScriptModeScope inside this one and lose the session's own mode.
    auto definition = shown_definition(*this, object);
    if (!definition) return fail(std::move(definition).error());
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

Result<ObjectDependencies> MysqlSession::do_object_dependencies(const DbObject& object) {
  auto view_rows = catalog_rows(
      *this, "SELECT CAST(TABLE_NAME AS CHAR) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()");
  if (!view_rows) return fail(std::move(view_rows).error());
  // Kept in lower case so that view_dependencies can tell a view from a table whatever case the
  // usage rows print the name in.
  std::set<std::string> views;
  for (const auto& row : *view_rows) {
    if (auto name = json_as_text(cell_at(row, 0))) views.insert(unicode_lower(*name));
  }
  ObjectDependencies deps;
  // A trigger's one recorded dependency is the table it fires on. What its body reads or writes
  // isn't looked up, and the note goes with the answer for that reason.
  if (object.kind == ObjectKind::trigger) {
    auto table = catalog_rows(*this,
                              "SELECT CAST(EVENT_OBJECT_SCHEMA AS CHAR), CAST(EVENT_OBJECT_TABLE AS CHAR) FROM "
                              "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME = ?",
                              {object.name});
    if (!table) return fail(std::move(table).error());
    add_refs(deps.depends_on, *table, ObjectKind::table, [](const ResultRow&) { return "fires on it"; });
    deps.note = std::string(kMyTriggerNote);
    return deps;
  }
  // For routines and events no dependency is looked up, so the lists stay empty and the note
  // explains it.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view) {
    deps.note = std::string(kMyRoutineNote);
    return deps;
  }
  auto read = object.kind == ObjectKind::table ? table_dependencies(*this, object.name, deps)
                                               : view_dependencies(*this, object.name, views, deps);
  if (!read) return fail(std::move(read).error());
  // view_dependencies may already have set a more specific note, which must not be overwritten.
  if (!deps.note) deps.note = std::string(kMyTableReadersNote);
  return deps;
}

Result<std::vector<DefinitionMatch>> MysqlSession::do_search_definitions(std::string_view text, std::uint64_t limit) {
  // Keeps the limit between 1 and kMaxSearchRows: 0 becomes 1, 20 stays 20 and 1000 becomes 500.
  // The clamp comes before the cast, so a huge unsigned limit can't turn negative.
  const auto row_limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxSearchRows));
  const std::string search(text);
  auto rows = catalog_rows(*this, search_sql(), {search, search, search, search, row_limit});
  if (!rows) return fail(std::move(rows).error());
  return collect_definition_matches(*rows, text, mask_secrets);
}

}  // namespace pelmar
