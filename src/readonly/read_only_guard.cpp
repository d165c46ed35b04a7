/*
 * Decides whether a text may run on a read-only connection by three checks in turn: its class, the
 * refused names in it, and phrases that would make the session read-write again. The last two work
 * on the lower-cased words from sql_words, so list entries must be lower case and made only of
 * letters, digits and "_". The lists are chosen by engine. Two further functions use the same
 * words to tell whether a text opens a transaction.
 */
#include "readonly/read_only_guard.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "records/connection_config.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

AppError read_only_refusal() { return AppError::query(std::string(kReadOnlyRefusal)); }

namespace {

using WordList = std::initializer_list<std::string_view>;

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
// These match whole words only: "nextval" is refused, a column named nextval_log is not.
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
// These match any word that begins with them, so even a column named lo_total is refused. "dblink"
// has no underscore and covers both dblink itself and dblink_exec. Names such as lowrite and
// setval fit no prefix and depend on the list above.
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
const WordList kMssqlRefusedPrefixes = {"xp_"};
const WordList kNone = {};

// Finding one of these words only makes a text a candidate; read_only_escape decides whether it is
// refused.
const WordList kMysqlSwitches = {"transaction_read_only", "tx_read_only"};
const WordList kPostgresSwitches = {"default_transaction_read_only", "transaction_read_only", "characteristics"};
const WordList kSqliteSwitches = {"query_only"};

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool contains_any(const std::vector<std::string>& words, WordList list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view word) { return contains(words, word); });
}

bool starts_with_one_of(std::string_view word, WordList prefixes) {
  // For a word shorter than the prefix, substr gives the whole word, which then can't be equal:
  // "xp" does not match "xp_".
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; });
}

// Copying an initializer_list does not copy its elements. The lists returned here live at
// namespace level; one written in braces inside the function would leave the caller with a
// dangling array.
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

// The first match is the one named to the user: settings in list order, then READ WRITE, then the
// two PostgreSQL phrases.
std::optional<std::string> switch_candidate(const std::vector<std::string>& words, Engine engine) {
  for (std::string_view setting : switch_settings(engine)) {
    if (contains(words, setting)) return std::string(setting);
  }
  // Only the presence of the words counts, not their order or distance. START TRANSACTION READ
  // WRITE matches through "read", "write" and "transaction". SQLite has no such transaction mode
  // and is left out.
  if (engine != Engine::sqlite && contains(words, "read") && contains(words, "write") &&
      contains_any(words, {"transaction", "begin", "start", "characteristics"})) {
    return "READ WRITE";
  }
  // RESET ALL and DISCARD ALL put the session's settings back to their defaults without naming any
  // of them, so the setting names above can't catch them.
  if (engine == Engine::postgres && contains(words, "all")) {
    if (contains(words, "reset")) return "RESET ALL";
    if (contains(words, "discard")) return "DISCARD ALL";
  }
  return std::nullopt;
}

// Every statement of every reading only shows or selects.
bool only_shows_or_selects(std::string_view sql, Engine engine) {
  // A single reading with some other statement is enough to fail, since it is not known which
  // reading the server will use.
  for (const LexMode& mode : lex_modes(engine)) {
    const ScannedSql scanned = scan_sql(sql, mode);
    // The content of a conditional comment may run as code, so the statements found around it
    // don't settle the matter.
    if (scanned.has_conditional_comment) return false;
    for (std::string_view statement : split_statements(scanned.normalized)) {
      const auto words = statement_words(statement);
      // A statement without words counts as unknown, and unknown means no.
      if (words.empty()) return false;
      if (words.front().text != "show" && words.front().text != "select") return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> sql_words(std::string_view text) {
  // All offsets below refer to the lowered copy. Lower-casing can change the length in bytes, so
  // they must not be used on `text`.
  const std::string lowered = unicode_lower(text);
  std::vector<std::string> words;
  std::size_t word_start = std::string::npos;
  // The loop takes one step past the end, where `in_word` stays false, and so closes a word that
  // ends the text. For "a.b_1" it gives "a" at offset 1 and "b_1" at offset 5.
  for (std::size_t offset = 0; offset <= lowered.size();) {
    bool in_word = false;
    std::size_t length = 1;
    if (offset < lowered.size()) {
      const Utf8Char next = decode_utf8_at(lowered, offset);
      in_word = next.scalar == '_' || is_unicode_alphanumeric(next.scalar);
      length = next.length;
    }
    if (in_word && word_start == std::string::npos) word_start = offset;
    if (!in_word && word_start != std::string::npos) {
      words.push_back(lowered.substr(word_start, offset - word_start));
      word_start = std::string::npos;
    }
    // Moving by the length of the decoded character keeps the next read from starting in the
    // middle of one.
    offset += length;
  }
  return words;
}

std::optional<std::string> check_read_only_sql(std::string_view sql, Engine engine) {
  // Any class other than a read stops here, so the more specific messages below appear only for
  // texts that pass as reads.
  if (classify_sql(sql, engine) != StatementClass::read) return std::string(kReadOnlyRefusal);
  // This comes before the switch check: where a text holds both set_config and
  // transaction_read_only, the message names set_config.
  if (auto construct = refused_constructs(sql, engine)) {
    return fmt::format(
        "This connection is read-only, and “{}” has effects outside a read (sessions, locks, sequences, settings, "
        "files or remote servers), so the statement is blocked. The name counts even inside a string or comment.",
        *construct);
  }
  if (auto word = read_only_escape(sql, engine)) {
    return fmt::format(
        "This connection is read-only, and this statement would switch the session back to read-write (“{}”), so it "
        "is blocked. The word counts even inside a string or comment.",
        *word);
  }
  return std::nullopt;
}

std::optional<std::string> refused_constructs(std::string_view sql, Engine engine) {
  if (engine == Engine::redis) return std::nullopt;
  // In a U&"…" name the letters may be written as escapes, so the word lists could not recognise
  // it. The form is refused whatever name it holds. Searching the lowered text finds U& and u&
  // alike.
  if (engine == Engine::postgres && strip_unicode_white_space(unicode_lower(sql)).find("u&\"") != std::string::npos) {
    return std::string(kUnicodeEscapedName);
  }
  const WordList whole = refused_words(engine);
  const WordList prefixes = refused_prefixes(engine);
  for (const std::string& word : sql_words(sql)) {
    // The first hit in text order is returned, lower-cased, whichever of the two lists it matched.
    if (is_one_of(word, whole) || starts_with_one_of(word, prefixes)) return word;
  }
  return std::nullopt;
}

std::optional<std::string> read_only_escape(std::string_view sql, Engine engine) {
  if (engine == Engine::mssql || engine == Engine::redis) return std::nullopt;
  const std::vector<std::string> words = sql_words(sql);
  std::optional<std::string> candidate = switch_candidate(words, engine);
  if (!candidate) return std::nullopt;
  if (contains_any(words, {"set", "reset", "pragma", "discard"})) return candidate;
  // The first word of each statement decides, so EXPLAIN SELECT with a setting name in it is still
  // refused.
  if (!only_shows_or_selects(sql, engine)) return candidate;
  return std::nullopt;
}

bool batch_starts_transaction(std::string_view sql) {
  // Trailing semicolons and white space are cut first, so "BEGIN;" counts as one statement and
  // gives false, while "BEGIN; SELECT 1" gives true.
  std::string_view rest = trim_unicode_white_space(sql);
  while (!rest.empty()) {
    // Decoding backwards gives the length of the last character, so a white space character of
    // several bytes is removed whole.
    const Utf8Char last = decode_utf8_before(rest, rest.size());
    if (last.scalar != ';' && !is_unicode_white_space(last.scalar)) break;
    rest.remove_suffix(last.length);
  }
  if (rest.find(';') == std::string_view::npos) return false;
  return contains_any(sql_words(sql), {"xa", "begin", "start"});
}

bool starts_read_write_transaction(std::string_view sql) {
  const std::vector<std::string> words = sql_words(sql);
  // The test for no words must come first, because front() on an empty vector is undefined.
  if (words.empty() || !is_one_of(words.front(), {"xa", "begin", "start"})) return false;
  // A plain BEGIN counts as read-write, and START TRANSACTION READ ONLY does not. If "write"
  // appears as well as "read" and "only", the answer is read-write.
  return !(contains(words, "read") && contains(words, "only") && !contains(words, "write"));
}

}  // namespace pelmar
