// The settings a script Pelmar writes assumes of the session that replays
// it, written at its top as statements the engine's own client replays
// (psql, mysql), and the settings a PostgreSQL session of Pelmar states so
// that the texts it reads from the server (defaults, CHECKs, partition
// bounds, views, values read as text) come in the forms those scripts
// assume. One place for both, so a script never assumes a form its reads
// did not have.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class SqlEngine;

// The text forms of PostgreSQL that every script and every session share.
inline constexpr std::string_view kPgDateStyleOutput = "ISO";
inline constexpr std::string_view kPgIntervalStyle = "postgres";
// The sql_mode a MariaDB or MySQL script is written for.
inline constexpr std::string_view kMysqlScriptSqlMode =
    "NO_AUTO_VALUE_ON_ZERO,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION";

// The search_path a schema snapshot's PostgreSQL texts (defaults, CHECKs,
// bounds, indexes, views) are read under, and a migration made of them
// states and runs under: one path, so a database compares alike whatever
// path its database or role set.
inline constexpr std::string_view kPgSnapshotSearchPath = "public";

// What a script's text depends on beyond its fixed forms.
struct ScriptAssumptions {
  // PostgreSQL: the schemas, in order, that the server resolved names in
  // while the script's server-written texts (defaults, views, CHECKs) were
  // read; those texts leave a name unqualified when this path finds it.
  // None: every name the script holds is qualified.
  std::optional<std::vector<std::string>> pg_search_path;
};

// The script's first statements, one a line, each ending in ";\n", then an
// empty line; empty for an engine whose scripts assume nothing.
std::string script_assumption_lines(SqlEngine engine, const ScriptAssumptions& assumptions = {});

// The statements that make a PostgreSQL session write its texts in the
// forms above, run after anything the server, database or role set. The
// session's TimeZone is left alone (a user's tab shows and computes with
// it; every instant Pelmar writes carries its offset) and so is the order
// part of DateStyle, which decides how a user's own 01/02 reads.
const std::vector<std::string>& pg_text_form_statements();

}  // namespace pelmar
