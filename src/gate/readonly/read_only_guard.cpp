/*
 * Decides whether a statement may run on a read-only connection, judging one StatementAnalysis by
 * its class, then by lists of words with outside effects, then by words that would make the
 * session read-write. The forms that take SQL text analyse it once and hand over to the forms that
 * take an analysis, so both answer alike. An empty optional means no objection; a value is the
 * refusal or the word behind it. The lists are constants chosen by engine, and nothing is kept
 * between calls. The two transaction predicates at the end work on TextFacts alone and play no
 * part in check_read_only.
 */
#include "gate/readonly/read_only_guard.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "records/connection_config.hpp"
#include "text/text.hpp"

namespace pelmar {

AppError read_only_refusal() { return AppError::query(std::string(kReadOnlyRefusal)); }

namespace {

using WordList = std::initializer_list<std::string_view>;

// Stands in for the name in the refusal: an escaped identifier can spell a function without its
// letters appearing in the text, so no word list could match it.
constexpr std::string_view kUnicodeEscapedName = "U&\"…\" (a Unicode-escaped name)";

// XA COMMIT and XA ROLLBACK finish a transaction another session prepared,
// and XA PREPARE keeps this one's locks past the session; CACHE INDEX
// reassigns a table's key cache until restart. MySQL's locking service and
// replication functions act on the server as GET_LOCK does.
const WordList kMysqlRefused = {"get_lock",
                                "release_lock",
                                "release_all_locks",
                                "sys_exec",
                                "sys_eval",
                                "xa",
                                "cache",
                                "service_get_read_locks",
                                "service_get_write_locks",
                                "service_release_locks",
                                "group_replication_set_as_primary",
                                "group_replication_switch_to_single_primary_mode",
                                "group_replication_switch_to_multi_primary_mode",
                                "group_replication_set_write_concurrency",
                                "group_replication_set_communication_protocol",
                                "group_replication_enable_member_action",
                                "group_replication_disable_member_action",
                                "group_replication_reset_member_actions"};
const WordList kMysqlRefusedPrefixes = {"asynchronous_connection_failover_"};
// Entries are lower case because the words they meet are lower-cased. Names such as nextval and
// lowrite match none of the prefixes below, so these entries alone catch them.
const WordList kPostgresRefused = {
    "set_config", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_promote",
    "pg_switch_wal", "pg_create_restore_point", "pg_notify", "pg_logical_emit_message", "pg_advisory_lock",
    "pg_advisory_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared", "pg_advisory_xact_lock",
    "pg_advisory_xact_lock_shared", "pg_try_advisory_xact_lock", "pg_try_advisory_xact_lock_shared", "dblink",
    "dblink_exec", "dblink_connect", "dblink_connect_u", "dblink_send_query", "dblink_open", "lo_import", "lo_export",
    "lo_unlink", "lo_put", "lo_create", "lo_creat", "lo_from_bytea", "lowrite", "lo_open", "lo_truncate",
    "pg_file_write", "pg_file_unlink", "pg_file_rename", "nextval", "setval", "query_to_xml",
    "query_to_xml_and_xmlschema", "query_to_xmlschema", "cursor_to_xml", "cursor_to_xmlschema", "table_to_xml",
    "pg_import_system_collations", "pg_replication_origin_create", "pg_stat_statements_reset",
    "pg_log_backend_memory_contexts",
    // A read-only transaction lets these through: CHECKPOINT and LISTEN act
    // past it, PREPARE TRANSACTION keeps its locks past the session, and
    // COMMIT or ROLLBACK PREPARED finishes another session's transaction.
    "checkpoint", "listen", "prepare", "prepared",
    // Index, heap and shared-buffer changes that no rollback undoes.
    "brin_summarize_new_values", "brin_summarize_range", "brin_desummarize_range", "gin_clean_pending_list",
    "heap_force_kill", "heap_force_freeze", "pg_truncate_visibility_map", "pg_prewarm"};
// One prefix covers a whole family: pg_stat_reset also catches pg_stat_reset_shared, while
// pg_stat_activity doesn't begin with it and passes.
const WordList kPostgresRefusedPrefixes = {
    "lo_",         "dblink",          "pg_stat_reset", "pg_create_",  "pg_drop_",     "pg_copy_",    "pg_replication_",
    "pg_wal_",     "pg_xlog_",        "pg_backup_",    "pg_start_",   "pg_stop_",     "pg_file_",    "pg_log_",
    "pg_advisory", "pg_try_advisory", "pg_terminate",  "pg_cancel",   "pg_reload",    "pg_rotate",   "pg_promote",
    "pg_switch",   "pg_import",       "pg_notify",     "pg_logical_", "pg_sequence_", "autoprewarm_"};
const WordList kSqliteRefused = {"load_extension", "writefile", "fts3_tokenizer"};
// CHECKPOINT and the Service Broker statements (RECEIVE takes messages off a
// queue; BEGIN DIALOG, SEND and END CONVERSATION) may stand inside IF,
// WHILE or BEGIN ... END, where no first word gives them away.
const WordList kMssqlRefused = {"openrowset", "opendatasource", "openquery",    "openxml",
                                "checkpoint", "receive",        "conversation", "dialog"};
// Extended stored procedures of SQL Server carry this prefix, and they run code outside the query.
const WordList kMssqlRefusedPrefixes = {"xp_"};
const WordList kNone = {};

const WordList kMysqlSwitches = {"transaction_read_only", "tx_read_only"};
// The word characteristics is enough for a candidate, as SET SESSION CHARACTERISTICS AS
// TRANSACTION sets the mode of later transactions.
const WordList kPostgresSwitches = {"default_transaction_read_only", "transaction_read_only", "characteristics"};
const WordList kSqliteSwitches = {"query_only"};

// A word equal to the prefix counts too. substr stops at the end of the word, so a shorter word
// such as "xp" compares unequal to "xp_" and nothing is read past its end.
bool starts_with_one_of(std::string_view word, WordList prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; });
}

// Copying a WordList copies no elements, only a view of its array. That is valid here because the
// lists have static lifetime; a list built inside the function would dangle.
WordList refused_words(Engine engine) {
  switch (engine) {
    case Engine::mysql: return kMysqlRefused;
    case Engine::postgres: return kPostgresRefused;
    case Engine::sqlite: return kSqliteRefused;
    case Engine::mssql: return kMssqlRefused;
    case Engine::redis: break;
  }
  return kNone;
}

WordList refused_prefixes(Engine engine) {
  if (engine == Engine::postgres) return kPostgresRefusedPrefixes;
  if (engine == Engine::mssql) return kMssqlRefusedPrefixes;
  if (engine == Engine::mysql) return kMysqlRefusedPrefixes;
  return kNone;
}

// SQL Server and Redis have no such settings here, and read_only_escape answers for them before it
// asks.
WordList switch_settings(Engine engine) {
  switch (engine) {
    case Engine::mysql: return kMysqlSwitches;
    case Engine::postgres: return kPostgresSwitches;
    case Engine::sqlite: return kSqliteSwitches;
    case Engine::mssql:
    case Engine::redis: break;
  }
  return kNone;
}

// Names a possible switch without judging it; read_only_escape decides whether it stands. The
// settings are tried in list order, so the first one listed is reported, not the first in the
// text.
std::optional<std::string> switch_candidate(const TextFacts& text, Engine engine) {
  for (std::string_view setting : switch_settings(engine)) {
    if (text.contains(setting)) return std::string(setting);
  }
  // The words may stand apart and in any order. "SELECT 1 -- read write transaction" on MySQL
  // becomes a candidate here and is let through later because it only selects.
  if (engine != Engine::sqlite && text.contains("read") && text.contains("write") &&
      text.contains_any({"transaction", "begin", "start", "characteristics"})) {
    return "READ WRITE";
  }
  // Both statements put settings back to their defaults, the read-only one among them. A text with
  // both words reports RESET ALL.
  if (engine == Engine::postgres && text.contains("all")) {
    if (text.contains("reset")) return "RESET ALL";
    if (text.contains("discard")) return "DISCARD ALL";
  }
  return std::nullopt;
}

bool opens_transaction(std::string_view word) {
  const auto entry = transaction_word(word);
  return entry && entry->kind == TransactionWordKind::opens;
}

}  // namespace

std::optional<std::string> check_read_only(const StatementAnalysis& analysis) {
  // Tests for read rather than for the writing classes, so a class added later is refused until it
  // is allowed here.
  if (analysis.code.statement_class != StatementClass::read) return std::string(kReadOnlyRefusal);
  // A text classed as a read can still call functions that act outside it, so its words are
  // checked as well.
  if (auto construct = refused_constructs(analysis)) {
    return fmt::format(
        "This connection is read-only, and “{}” has effects outside a read (sessions, locks, sequences, settings, "
        "files or remote servers), so the statement is blocked. The name counts even inside a string or comment.",
        *construct);
  }
  if (auto word = read_only_escape(analysis)) {
    return fmt::format(
        "This connection is read-only, and this statement would switch the session back to read-write (“{}”), so it "
        "is blocked. The word counts even inside a string or comment.",
        *word);
  }
  return std::nullopt;
}

std::optional<std::string> check_read_only_sql(std::string_view sql, Engine engine) {
  return check_read_only(analyse_statement(sql, engine));
}

// The outer loop runs over the text, so the answer is the first match in text order: nextval
// before set_config gives nextval, although set_config comes first in the list.
std::optional<std::string> refused_constructs(const StatementAnalysis& analysis) {
  const Engine engine = analysis.engine;
  if (engine == Engine::redis) return std::nullopt;
  // Comes before the word loop, so the marker is reported even when a refused word stands earlier
  // in the text.
  if (engine == Engine::postgres && analysis.text.spells_unicode_escape) return std::string(kUnicodeEscapedName);
  const WordList whole = refused_words(engine);
  const WordList prefixes = refused_prefixes(engine);
  for (const std::string& word : analysis.text.words) {
    if (is_one_of(word, whole) || starts_with_one_of(word, prefixes)) return word;
  }
  return std::nullopt;
}

std::optional<std::string> refused_constructs(std::string_view sql, Engine engine) {
  return refused_constructs(analyse_statement(sql, engine));
}

std::optional<std::string> read_only_escape(const StatementAnalysis& analysis) {
  const Engine engine = analysis.engine;
  if (engine == Engine::mssql || engine == Engine::redis) return std::nullopt;
  std::optional<std::string> candidate = switch_candidate(analysis.text, engine);
  if (!candidate) return std::nullopt;
  // These words can change a setting, so they make the candidate stand even in a plain SELECT:
  // 'reset all' in a PostgreSQL string gives RESET ALL.
  if (analysis.text.contains_any({"set", "reset", "pragma", "discard"})) return candidate;
  // Without such a word, a text that only shows or selects passes, as SHOW transaction_read_only
  // does. A MySQL executable comment in the SELECT makes the candidate stand.
  if (!analysis.code.only_shows_or_selects) return candidate;
  return std::nullopt;
}

std::optional<std::string> read_only_escape(std::string_view sql, Engine engine) {
  return read_only_escape(analyse_statement(sql, engine));
}

// Semicolons at the end don't count: "BEGIN;" is false, while "SELECT 'a;b', 'start'" is true
// because strings are not told apart.
bool batch_starts_transaction(const TextFacts& text) {
  return text.has_inner_semicolon && std::ranges::any_of(text.words, opens_transaction);
}

bool starts_read_write_transaction(const TextFacts& text) {
  // The empty test must come first, as front() on an empty word list is undefined.
  if (text.words.empty() || !opens_transaction(text.words.front())) return false;
  // A write anywhere outweighs READ ONLY, so "BEGIN READ ONLY, READ WRITE" counts as read-write,
  // and so does a bare BEGIN.
  return !(text.contains("read") && text.contains("only") && !text.contains("write"));
}

}  // namespace pelmar
