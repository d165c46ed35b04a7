/*
 * Builds the JSON list of server tools that the assistant is offered for one engine. Each entry
 * goes through tool_spec with a name, a description addressed to the assistant, an object of
 * arguments and a list of argument names. Control runs straight down one function, and the engine
 * decides which entries are appended: Redis gets none, SQLite misses the two about sessions and
 * query statistics, and PostgreSQL gains one. Nothing is kept between calls, so each call returns
 * a fresh list.
 */
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_catalogue.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

// Makes the schema of one argument from a JSON type name such as string, integer or boolean. An
// array also needs an items entry, which this can't express, so the `columns` argument of
// hypothetical_index is written out by hand.
Json property(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

// Shared by get_ddl and get_dependencies.
Json object_name_properties() {
  // An edit here changes the arguments of both tools, so the wording has to suit tables as well as
  // routines.
  return Json{{"name", property("string",
                                "Object name, optionally schema-qualified (schema.name); a routine may carry its "
                                "argument types, e.g. add(integer, integer)")},
              {"schema", property("string", "Schema, when not part of `name`")},
              {"kind", property("string",
                                "table, view, materialized view, function, procedure, trigger, sequence, event or "
                                "synonym (when the name is ambiguous)")}};
}

}  // namespace

// Entries are appended in a fixed order. SQLite ends with 7 tools, PostgreSQL with 10 and the
// remaining SQL engines with 9.
Json server_tool_list(Engine engine) {
  // Starts as an explicit array because a default Json is null, and Redis returns the list before
  // anything is pushed.
  Json list = Json::array();
  if (engine == Engine::redis) return list;
  // The tool takes no arguments. Json::object() says so with an empty object, where a plain {}
  // would give null.
  list.push_back(tool_spec(
      "server_info",
      "The server's version, uptime, database sizes and the settings changed from their defaults (PostgreSQL "
      "pg_settings, MySQL variables, SQL Server sys.configurations, SQLite pragmas). Use it for health checks and "
      "before giving tuning advice.",
      Json::object(), {}));
  // SQLite is an embedded library with no server sessions to list, and the statistics named for
  // top_queries belong to PostgreSQL, MySQL and SQL Server.
  if (engine != Engine::sqlite) {
    list.push_back(tool_spec(
        "sessions_and_locks",
        "The server's sessions with what each is running, how long, what it waits on, who blocks it, and the age of "
        "its open transaction — plus a blocking tree (who is blocking whom). Use it for \"what's running\", \"who is "
        "blocking\", \"why is this hanging\". Idle sessions are left out unless include_idle. You can't end sessions: "
        "propose the terminate / KILL statement with propose_sql and point the user to the Activity tab.",
        Json{{"include_idle", property("boolean", "Also list idle sessions with no open transaction (default false)")}},
        {}));
    // The range and default are only prose in this list. Changing the limit means changing this
    // text too.
    list.push_back(tool_spec(
        "top_queries",
        "The most expensive statements by total time from the engine's statement statistics (PostgreSQL "
        "pg_stat_statements, MySQL performance_schema digests, SQL Server plan cache), with calls, total and mean "
        "time and rows. Says so when the statistics aren't collected.",
        Json{{"limit", property("integer", "How many (1-50, default 10)")}}, {}));
  }
  // The closing list is empty because a call without `table` is valid and asks about every table.
  list.push_back(tool_spec(
      "table_stats",
      "Size (table, indexes, total), row estimate and maintenance figures (dead rows, last vacuum / analyze, "
      "sequential vs index scans) of every table, largest first — or of one table with each index's size and use. "
      "Use it for space, bloat and unused-index questions.",
      Json{{"table", property("string", "One table (optionally schema.table); omit for every table")},
           {"schema", property("string", "Schema, when not part of `table`")}},
      {}));
  list.push_back(tool_spec("list_routines",
                           "List the code objects of the database: functions, procedures, triggers (and the table "
                           "each is on) and events. Read one with get_ddl.",
                           Json{{"query", property("string", "Only names containing this text (case-insensitive)")}},
                           {}));
  list.push_back(tool_spec(
      "get_ddl",
      "The engine's own definition of an object: CREATE TABLE with keys, indexes and triggers (MySQL SHOW CREATE "
      "TABLE, SQLite's stored SQL, PostgreSQL and SQL Server scripted from the catalog), or the CREATE text of a "
      "view, materialized view, function, procedure, trigger, sequence, event or synonym. Call it before proposing "
      "any ALTER, rebuild or replacement.",
      object_name_properties(), {"name"}));
  // The description stresses literal matching because names such as order_id contain _, which LIKE
  // would take as any one character.
  list.push_back(tool_spec(
      "find_references",
      "Find the views, routines and triggers whose definition contains a text (case-insensitive, literal — % and _ "
      "are not wildcards), with the matching lines. Any words may be searched for, including UPDATE, EXEC or sp_ "
      "names: the text is passed as a bound parameter, not run. One line at most; text hidden as a secret is not "
      "searchable.",
      Json{{"term", property("string", "The text to look for, e.g. a table or column name")},
           {"limit", property("integer", "Most objects to return (default 50, max 200)")}},
      {"term"}));
  list.push_back(tool_spec(
      "get_dependencies",
      "What an object depends on and what depends on it: foreign keys, views reading a table, triggers on it, "
      "routines that use it (where the engine records it — otherwise the result says to use find_references).",
      object_name_properties(), {"name"}));
  list.push_back(tool_spec(
      "profile_column",
      "Profile one column: rows, NULLs (count and %), distinct values, min / max, quartiles and the 5th / 95th "
      "percentiles (numbers and dates), and the 10 most frequent values with their counts. On production "
      "connections it reads a sample (TABLESAMPLE where the engine has it, else the first 100,000 rows) and says so.",
      Json{{"table", property("string", "Table, optionally schema-qualified")},
           {"schema", property("string", "Schema, when not part of `table`")},
           {"column", property("string", "The column")}},
      {"table", "column"}));
  // hypopg is a PostgreSQL extension, so other engines aren't offered this tool.
  // hypothetical_index_tool checks the engine again for itself.
  if (engine == Engine::postgres) {
    // The methods named under `using` are the same six as kIndexMethods in server_hypo.cpp, and
    // btree is the default there too. Keep the two in step, or the assistant will suggest a method
    // that the tool refuses.
    list.push_back(tool_spec(
        "hypothetical_index",
        "PostgreSQL with the hypopg extension: would an index help this query? Plans the read statement (estimated, "
        "never run) without and with a hypothetical index on the given columns, and reports the costs and whether "
        "the planner would use it. Nothing is created. Without hypopg the result says how to install it.",
        Json{{"sql", property("string", "The read statement to plan")},
             {"table", property("string", "Table the index is on (optionally schema.table)")},
             {"schema", property("string", "Schema, when not part of `table`")},
             {"columns",
              Json{{"description", "Index columns, in order"}, {"items", Json{{"type", "string"}}}, {"type", "array"}}},
             {"using", property("string", "btree (default), hash, gin, gist, brin or spgist")}},
        {"sql", "table", "columns"}));
  }
  return list;
}

}  // namespace pelmar
