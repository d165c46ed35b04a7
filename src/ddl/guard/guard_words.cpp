/*
 * Holds two word lists and one lookup over them. statement_words backs is_statement_word, which
 * tests one word in any ASCII case, while check_view_definition searches view_forbidden_words
 * itself with words it has already lower-cased. Both lists are compared with lower-case text, so
 * an entry with a capital letter would never match.
 */
#include <algorithm>

#include "ddl/guard/guard.hpp"
#include "text/text.hpp"

namespace pelmar::guard_words {

const std::vector<std::string_view>& statement_words() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The views point at string literals, which live as long; an entry made from a temporary
  // string would dangle.
  static const std::vector<std::string_view> kWords = {
      "select",         "insert",    "update",        "delete",      "drop",     "alter",       "create",
      "truncate",       "grant",     "revoke",        "exec",        "execute",  "call",        "do",
      "copy",           "merge",     "into",          "set",         "declare",  "begin",       "commit",
      "rollback",       "savepoint", "use",           "go",          "shutdown", "kill",        "backup",
      "restore",        "waitfor",   "print",         "raiserror",   "throw",    "return",      "open",
      "fetch",          "close",     "deallocate",    "load",        "handler",  "lock",        "unlock",
      "union",          "add",       "modify",        "change",      "rename",   "using",       "returning",
      "values",         "table",     "procedure",     "function",    "trigger",  "view",        "index",
      "database",       "schema",    "references",    "constraint",  "primary",  "foreign",     "check",
      "default",        "on",        "with",          "listen",      "notify",   "vacuum",      "analyze",
      "reindex",        "cluster",   "comment",       "security",    "owner",    "pragma",      "attach",
      "detach",         "replace",   "outfile",       "dumpfile",    "infile",   "bulk",        "openrowset",
      "opendatasource", "openquery", "sp_executesql", "xp_cmdshell", "dbcc",     "reconfigure", "disable",
      "enable"};
  return kWords;
}

// Left out are words a CREATE VIEW text may need: "create" is counted separately by check_words,
// and "replace", "with", "union" and "security" can belong to a view's header or query.
const std::vector<std::string_view>& view_forbidden_words() {
  static const std::vector<std::string_view> kWords = {
      "insert",  "update", "delete",  "drop",     "alter",      "truncate",       "grant",
      "revoke",  "exec",   "execute", "call",     "copy",       "merge",          "into",
      "declare", "begin",  "commit",  "rollback", "go",         "shutdown",       "kill",
      "waitfor", "load",   "outfile", "dumpfile", "openrowset", "opendatasource", "xp_cmdshell",
      "pragma",  "attach", "set",     "use",      "do",         "lock",           "handler",
      "rename",  "dbcc",   "backup",  "restore",  "bulk",       "reconfigure",    "raiserror",
      "print",   "throw",  "revert",  "setuser",  "checkpoint", "dump",           "deny",
      "disable", "enable", "open",    "close",    "fetch",      "deallocate",     "send",
      "receive", "listen", "notify",  "vacuum",   "reindex",    "cluster",        "security_definer"};
  return kWords;
}

bool is_statement_word(std::string_view word) {
  // The lower-cased copy must be the whole word: "DROP" matches "drop", but "dropped" does not.
  const std::string lower = ascii_lowered(word);
  return std::ranges::find(statement_words(), lower) != statement_words().end();
}

}  // namespace pelmar::guard_words
