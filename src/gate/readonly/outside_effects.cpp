/*
 * Judges whether the routines and relations a statement reaches keep its effects inside a read,
 * and words the refusal where they don't. A routine is tested by name against a sorted list of
 * outside effects, then against allow-lists of built-ins and extension routines, and last by
 * language and volatility; the first test that decides ends the judgement. Planning has a check of
 * its own, which applies that judgement to part of the routines and then looks at what their
 * bodies do. Relations are judged from plan JSON for PostgreSQL and from table type and engine for
 * MariaDB. The functions keep no state between calls, and an empty optional means that nothing was
 * found to object to.
 */
#include "gate/readonly/outside_effects.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace pelmar {
namespace {

// Both views point at string literals, which live as long as the program, so an effect can be
// handed out without a copy.
struct ListedRoutine {
  std::string_view name;
  std::string_view effect;  // completes "which …, so it isn't run as a read"
};

constexpr std::string_view kRemote = "runs statements over a second connection, outside this read-only transaction";
constexpr std::string_view kServerFile = "writes a file on the database server, which no rollback undoes";
constexpr std::string_view kAsText = "runs a statement given as text, which this check can't see into";
constexpr std::string_view kSessionLock = "takes or releases a session-level lock, which outlasts this transaction";
constexpr std::string_view kStatistics = "resets the server's statistics, which no rollback undoes";
constexpr std::string_view kSlot = "changes a replication slot, which no rollback undoes";
constexpr std::string_view kOrigin = "changes a replication origin, which no rollback undoes";
constexpr std::string_view kWal = "writes into the server's write-ahead log, which no rollback undoes";
constexpr std::string_view kBackup = "starts or stops a backup of the server";
constexpr std::string_view kRecovery = "pauses or resumes the server's recovery";
constexpr std::string_view kSequence = "advances a sequence, which no rollback undoes";
constexpr std::string_view kIndex = "changes an index in a way no rollback undoes";
constexpr std::string_view kBuffers = "loads a table into the server's shared buffers";
constexpr std::string_view kTransactionId =
    "gives this transaction an id of its own, which uses up one of the server's transaction ids and writes to its "
    "write-ahead log, which no rollback undoes";

// Sorted by name. Transactional effects (set_config, pg_notify, the
// transaction-level advisory locks) end with the rollback and are absent.
constexpr auto kListed = std::to_array<ListedRoutine>({
    {"autoprewarm_dump_now", kServerFile},
    {"autoprewarm_start_worker", kBuffers},
    {"brin_desummarize_range", kIndex},
    {"brin_summarize_new_values", kIndex},
    {"brin_summarize_range", kIndex},
    {"cursor_to_xml", kAsText},
    {"cursor_to_xmlschema", kAsText},
    {"dblink", kRemote},
    {"dblink_connect", kRemote},
    {"dblink_connect_u", kRemote},
    {"dblink_exec", kRemote},
    {"dblink_open", kRemote},
    {"dblink_send_query", kRemote},
    {"gin_clean_pending_list", kIndex},
    {"heap_force_freeze", "changes table pages in a way no rollback undoes"},
    {"heap_force_kill", "changes table pages in a way no rollback undoes"},
    {"lo_export", kServerFile},
    {"lo_import", "reads a server file into a new large object"},
    {"nextval", kSequence},
    {"pg_advisory_lock", kSessionLock},
    {"pg_advisory_lock_shared", kSessionLock},
    {"pg_advisory_unlock", kSessionLock},
    {"pg_advisory_unlock_all", kSessionLock},
    {"pg_advisory_unlock_shared", kSessionLock},
    {"pg_backup_start", kBackup},
    {"pg_backup_stop", kBackup},
    {"pg_cancel_backend", "cancels another session's statement"},
    {"pg_copy_logical_replication_slot", kSlot},
    {"pg_copy_physical_replication_slot", kSlot},
    {"pg_create_logical_replication_slot", kSlot},
    {"pg_create_physical_replication_slot", kSlot},
    {"pg_create_restore_point", kWal},
    {"pg_current_xact_id", kTransactionId},
    {"pg_drop_replication_slot", kSlot},
    {"pg_file_rename", kServerFile},
    {"pg_file_sync", kServerFile},
    {"pg_file_unlink", kServerFile},
    {"pg_file_write", kServerFile},
    {"pg_log_backend_memory_contexts", "writes into the server's log"},
    {"pg_logical_emit_message", kWal},
    {"pg_logical_slot_get_binary_changes", kSlot},
    {"pg_logical_slot_get_changes", kSlot},
    {"pg_prewarm", kBuffers},
    {"pg_promote", "promotes a standby server"},
    {"pg_reload_conf", "reloads the server's configuration"},
    {"pg_replication_origin_advance", kOrigin},
    {"pg_replication_origin_create", kOrigin},
    {"pg_replication_origin_drop", kOrigin},
    {"pg_replication_origin_session_reset", kOrigin},
    {"pg_replication_origin_session_setup", kOrigin},
    {"pg_replication_origin_xact_reset", kOrigin},
    {"pg_replication_origin_xact_setup", kOrigin},
    {"pg_replication_slot_advance", kSlot},
    {"pg_rotate_logfile", "rotates the server's log file"},
    {"pg_start_backup", kBackup},
    {"pg_stat_reset", kStatistics},
    {"pg_stat_reset_replication_slot", kStatistics},
    {"pg_stat_reset_shared", kStatistics},
    {"pg_stat_reset_single_function_counters", kStatistics},
    {"pg_stat_reset_single_table_counters", kStatistics},
    {"pg_stat_reset_slru", kStatistics},
    {"pg_stat_reset_subscription_stats", kStatistics},
    {"pg_stat_statements_reset", kStatistics},
    {"pg_stop_backup", kBackup},
    {"pg_switch_wal", kWal},
    {"pg_terminate_backend", "ends another server session, which no rollback undoes"},
    {"pg_truncate_visibility_map", "changes a table's visibility map in a way no rollback undoes"},
    {"pg_try_advisory_lock", kSessionLock},
    {"pg_try_advisory_lock_shared", kSessionLock},
    {"pg_wal_replay_pause", kRecovery},
    {"pg_wal_replay_resume", kRecovery},
    {"query_to_xml", kAsText},
    {"query_to_xml_and_xmlschema", kAsText},
    {"query_to_xmlschema", kAsText},
    {"setval", kSequence},
    {"txid_current", kTransactionId},
});

// The lookup is a binary search, so an entry out of place could be missed and its routine taken
// for one without an outside effect; this stops the build instead. A name sorts before the longer
// names it begins: "dblink_connect", then "dblink_connect_u".
static_assert(std::ranges::is_sorted(kListed, {}, &ListedRoutine::name));

// The included text becomes the initialiser of the array, so it may hold only string literals
// parted by commas, with comments if need be. The array's size follows from their number.
constexpr auto kAllowedBuiltIns = std::to_array<std::string_view>({
#include "gate/readonly/pg_built_in_allow_list.inc"
});

// A name out of order could be missed by the search, and an allowed built-in would then be
// refused.
static_assert(std::ranges::is_sorted(kAllowedBuiltIns));

constexpr auto kAllowedExtensionRoutines = std::to_array<ListedExtensionRoutine>({
#include "gate/readonly/pg_extension_allow_list.inc"
});

// The order is that of the joined key "extension|signature". In ASCII "|" comes after letters,
// digits and "_", so the entries of an extension "a_b" stand before those of "a", not after them.
static_assert(std::ranges::is_sorted(kAllowedExtensionRoutines, {}, &ListedExtensionRoutine::routine));

// Finds the entry whose key is exactly "extension|signature", or gives null. The signature is
// matched character by character, so another overload or another spelling of its types isn't
// found. The pointer leads into the constant array and stays valid; `entry` serves only for the
// search.
const ListedExtensionRoutine* listed_extension_routine(std::string_view extension, std::string_view signature) {
  std::string entry;
  entry.reserve(extension.size() + 1 + signature.size());
  entry.append(extension).append("|").append(signature);
  const auto found = std::ranges::lower_bound(kAllowedExtensionRoutines, std::string_view(entry), {},
                                              &ListedExtensionRoutine::routine);
  // lower_bound gives the first key not less than the one sought, which may be the end or a
  // different key, so both have to be ruled out, the end first.
  return found != kAllowedExtensionRoutines.end() && found->routine == entry ? &*found : nullptr;
}

// Written to follow ", which ", both directly after a routine's name and after "runs the code of
// the built-in …(), which ".
constexpr std::string_view kNotListed =
    "isn't on the list of built-in functions known to act only inside a read (it may run SQL text or a view's query "
    "that this check can't see, or act outside this read-only transaction)";

// Languages whose bodies are text the walk reads; C and internal code is
// judged by its name and volatility.
bool body_readable(std::string_view language) { return language == "sql" || language == "plpgsql"; }
bool compiled(std::string_view language) { return language == "c" || language == "internal"; }

// Yields only the effect part of a refusal. The signature is included because the list is kept by
// signature, so the reader sees which overload was looked up.
std::string extension_not_listed(const RoutineFacts& routine) {
  return "belongs to the extension " + routine.extension +
         " and isn't on the list of extension routines known to run "
         "no SQL text and act only inside a read (" +
         routine.signature + ")";
}

// Names of pg_catalog are shown bare, as people write them: ("pg_catalog", "nextval") gives
// "nextval()", while ("shop", "total") gives "shop.total()".
std::string shown_name(std::string_view schema, std::string_view name) {
  if (schema.empty() || schema == "pg_catalog") return std::string(name) + "()";
  return std::string(schema) + "." + std::string(name) + "()";
}

// Builds the whole sentence around an effect, which must therefore begin with a verb and end
// without a full stop. For nextval: "This statement calls nextval(), which advances a sequence,
// which no rollback undoes, so it isn't run as a read; run it on a writable connection." When
// `via` is set, it follows the name as " (through …)".
std::string refusal(const RoutineFacts& routine, std::string_view effect) {
  std::string text = "This statement calls " + shown_name(routine.schema, routine.name);
  if (!routine.via.empty()) text += " (through " + routine.via + ")";
  return text + ", which " + std::string(effect) + ", so it isn't run as a read; run it on a writable connection.";
}

// A function of the database's own in language internal runs a built-in's
// code under another name and declaration: it does what that built-in does.
std::optional<std::string> internal_code_refusal(const RoutineFacts& routine,
                                                 const std::vector<std::string>& built_ins) {
  // Must come before the plain empty case below, which would otherwise catch it too and give the
  // less exact reason.
  if (built_ins.empty() && routine.declared_unlike_its_code) {
    return refusal(routine,
                   "is internal code of this database's own that runs a built-in function's code over types that "
                   "code doesn't take (which can end the server's session), which no list of routines known to act "
                   "only inside a read has judged");
  }
  if (built_ins.empty()) {
    return refusal(routine,
                   "is internal code of this database's own that runs no built-in function's code, which no list of "
                   "routines known to act only inside a read has judged");
  }
  // More than one built-in may be given, and all of them must pass; the first that doesn't decides
  // the refusal. The effect list is asked before the allow-list because it gives the more exact
  // reason: code of nextval is refused for advancing a sequence, not for being unlisted.
  for (const std::string& built_in : built_ins) {
    const std::string runs = "runs the code of the built-in " + built_in + "(), which ";
    if (auto effect = built_in_outside_effect(built_in)) return refusal(routine, runs + std::string(*effect));
    if (!built_in_allowed(built_in)) return refusal(routine, runs + std::string(kNotListed));
  }
  return std::nullopt;
}

}  // namespace

// Matches the whole name and its case. "nextvalue" lands on the entry after "nextval", whose name
// differs, and so has no effect listed. An empty result says only that the name isn't on this
// list; for a built-in the allow-list still has to be asked.
std::optional<std::string_view> built_in_outside_effect(std::string_view name) {
  const auto found = std::ranges::lower_bound(kListed, name, {}, &ListedRoutine::name);
  if (found == kListed.end() || found->name != name) return std::nullopt;
  return found->effect;
}

bool built_in_allowed(std::string_view name) { return std::ranges::binary_search(kAllowedBuiltIns, name); }

// The span refers to a constant array of static lifetime, so callers may keep it.
std::span<const std::string_view> allowed_built_ins() { return kAllowedBuiltIns; }

bool extension_routine_allowed(std::string_view extension, std::string_view signature) {
  return listed_extension_routine(extension, signature) != nullptr;
}

// False covers two cases, a routine that isn't listed and a listed one that does more than
// compute; extension_routine_allowed tells them apart.
bool extension_routine_computes_only(std::string_view extension, std::string_view signature) {
  const ListedExtensionRoutine* listed = listed_extension_routine(extension, signature);
  return listed != nullptr && listed->computes_only;
}

std::span<const ListedExtensionRoutine> allowed_extension_routines() { return kAllowedExtensionRoutines; }

// The order of the tests matters. The name list comes first and holds for every routine, so a
// function named nextval in a user's schema is refused like the server's own, whatever its
// language or volatility.
std::optional<std::string> routine_outside_refusal(const RoutineFacts& routine) {
  // By name in any schema: an extension's copy (dblink, adminpack) is no
  // safer than the server's own.
  if (auto effect = built_in_outside_effect(routine.name)) return refusal(routine, *effect);
  // An allowed built-in that belongs to no extension passes all that follows, even if it is
  // VOLATILE: the later tests are for routines that aren't built in.
  if (routine.built_in && !built_in_allowed(routine.name)) return refusal(routine, kNotListed);
  // Declared volatility says nothing of what compiled code does.
  if (!routine.extension.empty()) {
    // For an extension's routine the list decides alone. Both ways return here, so neither its
    // language nor its volatility is looked at.
    if (extension_routine_allowed(routine.extension, routine.signature)) return std::nullopt;
    return refusal(routine, extension_not_listed(routine));
  }
  // A set `runs_code_of` is final as well, even with an empty list, which internal_code_refusal
  // refuses. When its built-ins all pass, the volatility test below is skipped.
  if (!routine.built_in && routine.runs_code_of) return internal_code_refusal(routine, *routine.runs_code_of);
  // Aggregates are "internal" with no code of their own; their parts are judged apart.
  if (!routine.built_in && routine.language == "c") {
    return refusal(routine, "is compiled code of this database's own (" + routine.language +
                                "), which no list of routines known to act only inside a read has judged");
  }
  // 'v' is the catalog's code for VOLATILE, which PostgreSQL also assumes when a function is
  // created without a volatility, so a function that only reads is refused here until it is
  // declared STABLE or IMMUTABLE.
  if (!routine.built_in && routine.volatility == 'v')
    return refusal(routine, "can change data outside this read-only transaction");
  return std::nullopt;
}

// Works in two passes: first what each routine is, then what the bodies do. A refusal from the
// first pass therefore wins even if an earlier routine in the span has a body the second pass
// would refuse.
std::optional<std::string> planning_refusal(std::span<const PlannedRoutine> routines) {
  for (const PlannedRoutine& routine : routines) {
    const RoutineFacts& facts = routine.facts;
    // A VOLATILE routine the statement names is reached here only when the
    // planner may inline it, and is refused as the plan's check would.
    // Compiled code of the database's own is folded as it is named, and
    // only the catalog says what it runs.
    if (routine.in_body || facts.volatility == 'v' || !facts.extension.empty() ||
        (!facts.built_in && compiled(facts.language))) {
      // The full judgement, allow-lists included. What is left for the other branch is named by
      // the statement itself, isn't volatile, belongs to no extension and isn't the database's own
      // compiled code; there only the list of outside effects is asked. An unlisted STABLE
      // built-in is thus refused here inside a body, but not when the statement names it directly.
      if (auto refused = routine_outside_refusal(facts)) return refused;
    } else if (auto effect = built_in_outside_effect(facts.name)) {
      return refusal(facts, *effect);
    }
  }
  for (const PlannedRoutine& routine : routines) {
    const RoutineFacts& facts = routine.facts;
    // The tests below concern bodies and languages, which matter only for routines that aren't
    // built in.
    if (facts.built_in) continue;
    // Stands before the body flags, so that a routine in, say, plpython3u is refused for its
    // language. Compiled code goes on, since the first pass has already judged it.
    if (!body_readable(facts.language) && !compiled(facts.language)) {
      return refusal(facts, "is written in " + facts.language + ", whose body this check can't follow");
    }
    if (routine.runs_built_sql) {
      return refusal(facts, "runs SQL text it builds as it runs (EXECUTE), which this check can't follow");
    }
    // Such a spelling hides a name from a comparison of plain text: U&"n\0065xtval" is nextval to
    // the server.
    if (routine.escaped_names) {
      return refusal(facts,
                     "spells a name with Unicode escapes (U&\"...\") in its body, which this check can't follow");
    }
    // Applies whatever volatility is declared: a function marked IMMUTABLE can be run while the
    // statement is planned, to fold its result into a constant.
    if (routine.writes) {
      return refusal(facts, "changes data or schema in its body, which planning the statement may run");
    }
  }
  return std::nullopt;
}

// `through` names the partition or child when the statement itself names only the parent: "This
// statement reads shop.log, whose partition or child table shop.log_old is a foreign table: …".
// Without it the sentence goes straight on: "reads shop.log, a foreign table: …".
std::string pg_far_relation_refusal(const FarRelation& relation) {
  std::string text =
      "This statement reads " + relation.schema + "." + relation.name +
      (relation.through.empty() ? ", " : ", whose partition or child table " + relation.through + " is ");
  // "f" is the catalog's relkind for a foreign table. Any other kind that arrives here is quoted
  // in the message as it is.
  if (relation.kind == "f") {
    return text +
           "a foreign table: its rows come from another server or a program, outside this session and transaction, "
           "where no check of this connection reaches, so it isn't read here; query a table that holds the rows, or "
           "run it on a writable connection that hides nothing.";
  }
  return text + "a relation of a kind this check doesn't know (relkind “" + relation.kind +
         "”), so it isn't read here; query an ordinary table or view, or run it on a writable connection that hides "
         "nothing.";
}

// Walks the output of EXPLAIN in JSON depth first and returns the first scan found, a node before
// its children. The output is an array of objects with a "Plan", and a node keeps its children in
// an array under "Plans", so one function that takes arrays and objects alike covers every level.
// Other JSON values end the walk with nothing.
std::optional<FarRelation> far_scan_of(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const nlohmann::json& item : value) {
      if (std::optional<FarRelation> found = far_scan_of(item)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (const auto type = value.find("Node Type"); type != value.end() && type->is_string() &&
                                                 is_one_of(type->get<std::string>(), {"Foreign Scan", "Custom Scan"})) {
    // A field may be absent: the plan gives "Schema" only when EXPLAIN is VERBOSE, and a join
    // pushed to the other server has no single relation name. The "?" keeps the scan reported
    // instead of losing it or throwing.
    const auto text = [&](std::string_view key) {
      const auto found = value.find(key);
      return found != value.end() && found->is_string() ? found->get<std::string>() : std::string("?");
    };
    return FarRelation{text("Schema"), text("Relation Name"), "f", ""};
  }
  // Only these two keys lead to further plan nodes; subplans and init plans are found under
  // "Plans" as well.
  for (std::string_view key : {"Plan", "Plans"}) {
    if (const auto child = value.find(key); child != value.end()) {
      if (std::optional<FarRelation> found = far_scan_of(*child)) return found;
    }
  }
  return std::nullopt;
}

// Both the type and the engine must be known ones, so anything new to this list counts as not
// local: a BASE TABLE on InnoDB gives true, the same type on CONNECT gives false.
bool mariadb_reads_stay_local(std::string_view table_type, std::string_view engine) {
  // Must precede the engine test: a view stores no rows and has no engine, so it would fail there.
  if (table_type == "VIEW") return true;
  if (!is_one_of(table_type, {"BASE TABLE", "SYSTEM VERSIONED", "SEQUENCE", "SYSTEM VIEW", "TEMPORARY"})) return false;
  // Compared as the server spells them.
  return is_one_of(engine, {"InnoDB", "Aria", "MyISAM", "MEMORY", "SEQUENCE", "PERFORMANCE_SCHEMA"});
}

// `type_known` tells what `relation.kind` holds: the table type when false, quoted as an unknown
// kind, and the engine when true.
std::string mariadb_far_table_refusal(const FarRelation& relation, bool type_known) {
  const std::string table = relation.schema + "." + relation.name;
  if (!type_known) {
    return "This statement reads " + table + ", a relation of a kind this check doesn't know (“" + relation.kind +
           "”), so it isn't read here; query a table that holds the rows, or run it on a writable connection that "
           "hides nothing.";
  }
  // An engine that wasn't given is shown as "unknown", which keeps the sentence whole.
  return "This statement reads " + table + ", a table of the " +
         (relation.kind.empty() ? std::string("unknown") : relation.kind) +
         " engine, whose rows may come from another server or a file, outside this session and transaction, where no "
         "check of this connection reaches, so it isn't read here; query a table that holds the rows (InnoDB, Aria, "
         "MyISAM or MEMORY), or run it on a writable connection that hides nothing.";
}

// `call` goes into the sentence as it stands, so the caller chooses how the name and its
// parentheses look.
std::string undescribed_call_refusal(std::string_view call) {
  return "This statement calls " + std::string(call) +
         ", which the server's catalog can't describe (it may have just been dropped, or this login can't read "
         "pg_proc), so it isn't run as a read; call only functions this login can see, or run it "
         "on a writable connection.";
}

std::string unconfirmed_calls_refusal() {
  return "The server couldn't confirm which functions this statement calls, so it isn't run as a "
         "read; send one plain SELECT, or run it on a writable connection.";
}

// Readability is tested first, so a routine with a hidden definition is refused even if it is
// declared READS SQL DATA.
std::optional<std::string> stored_routine_refusal(const StoredRoutineFacts& routine) {
  const std::string shown = routine.schema + "." + routine.name + "()";
  if (!routine.definition_readable) {
    return "This statement calls " + shown +
           ", whose definition this login can't read, so it isn't run as a read; run it on a "
           "writable connection, or ask for the routine's definition to be shown to this login.";
  }
  // Only these two declarations pass, compared in upper case as written. CONTAINS SQL, which a
  // routine gets when it declares nothing, is refused like MODIFIES SQL DATA, and the message
  // repeats the declaration found.
  if (routine.data_access == "READS SQL DATA" || routine.data_access == "NO SQL") return std::nullopt;
  return "This statement calls " + shown + ", which is declared " +
         (routine.data_access.empty() ? std::string("without READS SQL DATA") : routine.data_access) +
         " and can change data outside this read-only transaction, so it isn't run; run it on a writable connection, "
         "or declare the routine READS SQL DATA if it only reads.";
}

}  // namespace pelmar
