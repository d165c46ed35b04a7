// What may fill a hidden column, read with the rest of the policy catalog:
// the engine's statement whose rows index_hidden_feeds (gate/redact) judges.
// One statement a catalog version, set-wise: joins, no statement per
// relation or routine.
#pragma once

#include <string_view>

namespace pelmar {

enum class Engine;

// Empty on an engine whose code can't fill a column (SQL Server, Redis).
std::string_view hidden_feeds_sql(Engine engine);

// PostgreSQL's catalog, where a scan of every relation or trigger would
// find the few a read wants: every sequence as `s` (each has its row in
// pg_sequence), and the triggers of the database's own (oid, tgrelid,
// tgfoid), the internal ones left out: those of no constraint by the index
// on tgconstraint, which passes over the foreign keys' own, then the
// constraint triggers.
inline constexpr std::string_view kPgSequences =
    "pg_catalog.pg_sequence q JOIN pg_catalog.pg_class s ON s.oid = q.seqrelid";
inline constexpr std::string_view kPgOwnTriggers =
    "(SELECT t.oid, t.tgrelid, t.tgfoid FROM pg_catalog.pg_trigger t WHERE t.tgconstraint = 0 AND NOT t.tgisinternal "
    "UNION ALL SELECT t.oid, t.tgrelid, t.tgfoid FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_trigger t ON "
    "t.tgconstraint = k.oid WHERE k.contype = 't' AND NOT t.tgisinternal)";

}  // namespace pelmar
