// The feature list of the prompt: what the app offers, so the agent points
// the user to it instead of saying something can't be done.
#include <re2/re2.h>

#include <string>
#include <vector>

#include "ai/prompt/system_prompt.hpp"
#include "ai/secrets/regex_replace.hpp"

namespace pelmar {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid; initialising a function's static is thread-safe. Shortcuts are written in the ⌘
// form that render_shortcuts looks for. The prompt puts each entry behind "- " on a line of its
// own, so an entry must not contain a line break. The prompt also tells the agent not to promise
// features that aren't listed, so a feature missing here is one the agent won't offer.
const std::vector<std::string>& feature_table() {
  // Neighbouring literals without a comma form one entry, and the comma ends it. A forgotten comma
  // compiles without an error and merges two features into one bullet.
  static const std::vector<std::string> kFeatures = {
      "Activity tab: the Activity button or \"Activity\" in the command palette ⌘K shows the sessions as a blocking "
      "tree with filters (active, idle in transaction, the app's own) and auto-refresh; the user can cancel or "
      "terminate a session there (confirmed; production asks for the connection's name). Top queries (⌘K → \"Top "
      "queries\") with Explain / Open / Ask; Server (⌘K → \"Server overview\"); Structure → Stats with index health "
      "and fix scripts.",
      "Explain: the editor's Explain button shows the plan tree with costs, expensive nodes highlighted; the Analyze "
      "toggle (PostgreSQL with Buffers, MySQL 8.0.18+, SQL Server) runs inside a rolled-back read-only transaction; "
      "Pin to compare plans; production reads without LIMIT are estimated first (Settings → Safety).",
      "Roles and grants: ⌘K → \"Roles and grants\" or the table menu shows roles, memberships and privileges and "
      "scripts GRANT / REVOKE into a query tab; the list_grants tool reads the same catalog.",
      "Audit log: ⌘K → \"Audit log\" or Settings → Safety shows who changed what (user, guarded runs, the assistant, "
      "agents over MCP, command line), literals replaced by ?, with a chain check, filters and CSV export. Every "
      "tool call you make is recorded there.",
      "Backup and restore: the schema menu or ⌘K → \"Back up database…\" runs pg_dump / mysqldump (SQLite: a copy "
      "with VACUUM INTO) as a job; restore asks for the connection's name and refuses read-only connections; SQL "
      "Server gets a BACKUP DATABASE script.",
      "Full export: CSV or JSON; a capped result is re-run and streamed in full; result cards have Copy TSV and "
      "Export.",
      "Insert at cursor: SQL from propose_sql and from result and chart cards can be inserted at the cursor, replace "
      "the selection, or open in a new tab.",
      "Query parameters: `:name` placeholders (plus `$1` on PostgreSQL, `?` on MySQL/SQLite, `@name` on SQL Server) "
      "are bound from the parameter bar.",
      "Query library: saved queries are .sql files in a folder; ⌘O opens, ⌘S saves, ⌘⇧S saves as; header lines "
      "`-- name:`, `-- connection:`, `-- description:`, `-- param: start date = 2026-01-01`.",
      "Searchable query history per connection: the History panel, ⌘Y; recent queries in ⌘K.",
      "Assistant history: the chat is saved encrypted, kept 30 days and reopened after a restart; earlier chats are "
      "listed by the clock button; export as Markdown, HTML or a Jupyter notebook.",
      "Save as query: cards have \"Save as query…\".",
      "Per-connection assistant profile: edit the connection → Assistant for business definitions or a context "
      "file, columns to redact, the schema-and-numbers data mode, production and ANALYZE opt-ins, and the time "
      "limit.",
      "Table grid filters: per-column operators, a WHERE bar checked and run read-only, Clear filters.",
      "Cell editing: JSON editor, multi-line text, enum dropdowns, toggles, date / time pickers, explicit NULL; "
      "\"Referenced by\" rows.",
      "Errors are underlined in the editor at the database's position; PostgreSQL NOTICE / WARNING and MySQL "
      "warnings (Settings → General).",
      "Copy to connection: a table, result or result card is copied into another open connection of any engine, as "
      "a job. The user always picks the target connection there; you can't run it.",
      "Compare data: two tables row by row on any connections (counts, chunk hashes, differing rows) with a sync "
      "script.",
      "Export database: schema menu → Export database (schema + data) writes one .sql file, rows in foreign-key "
      "order, then foreign keys and views.",
      "Comparing two connections in this chat: \"+ Add connection for comparison\" under the message box; "
      "run_query, describe_table, list_tables and search_schema take `connection`.",
      "Run guarded: the \"Run guarded…\" button of a proposal runs it in a transaction on the user's editor session "
      "with safety rails, expected_rows checks with rollback on mismatch and verify_sql, then commits or rolls back; "
      "migration cards carry risk badges.",
      "Schema diff: ⌘K → Schema diff or the schema menu compares with a connection or a baseline file; per-change "
      "checkboxes, down script, Preview risks, Apply, Save as migration (`V{date}__name.sql` plus `.down.sql`); "
      "Structure edits constraints and indexes.",
      "Make a table map: the Table maps tab draws lanes and icon cards, proven links solid and guesses dashed, with "
      "a walkthrough; follow a real record; check a guessed link.",
      "Follow one record: a grid row → Follow, or ⌘K → Follow record…, shows parents and children hop by hop with "
      "counts and masked rows.",
      "Find the join path: ⌘K → Find join path, or the editor's Joins menu → Insert JOIN; \"Why duplicates?\".",
      "Find where one person's data lives (counts).",
      "Group tables into domains with owners and see the contracts between them.",
      "Talk with your Claude Code or Codex agent in an agent room (Invite an agent).",
      "Result views: sort, number formats, statistics footer, Grid / Chart toggle (⌘⇧C) with a Vega-Lite spec, "
      "Group by → pivot, Excel and CSV-for-Excel export, Copy as pandas/polars DataFrame; an assistant chart opens "
      "in the editor via \"Open in editor\" and is never run until the user clicks Run.",
  };
  return kFeatures;
}

// Returns a new list with the same size and order; the input stays untouched, so the shared
// feature table can be passed in. In the Windows style "⌘K" becomes "Ctrl+K" and "⌘⇧S" becomes
// "Ctrl+Shift+S". In the other style both come out as they went in. Text without a shortcut is
// carried over as it is.
std::vector<std::string> render_shortcuts(const std::vector<std::string>& texts, bool windows_style) {
  // Matches ⌘, an optional ⇧ and exactly one capital letter or digit, so a shortcut written with a
  // lower-case letter or with ⇧ before ⌘ would stay unrendered. RE2 reads the pattern as UTF-8,
  // which makes the question mark apply to the whole ⇧ character and not to its last byte. Static,
  // so the pattern is compiled once.
  static const re2::RE2 kShortcut("⌘(⇧?)([A-Z0-9])");
  std::vector<std::string> rendered;
  rendered.reserve(texts.size());
  for (const auto& text : texts) {
    rendered.push_back(replace_matches(text, kShortcut, [&](const std::vector<std::string_view>& groups) {
      // Group 1 is the ⇧ or empty, group 2 the key itself. The key is first spelled in words,
      // "Shift+S", which is already what the Windows style needs after its "Ctrl+".
      std::string key = (groups[1].empty() ? std::string() : std::string("Shift+")) + std::string(groups[2]);
      if (windows_style) return "Ctrl+" + key;
      // Turns the spelled-out modifier back into its symbol: the 6 characters of "Shift+" are
      // replaced, so "Shift+S" gives "⇧S" and the result is "⌘⇧S".
      if (key.starts_with("Shift+")) key.replace(0, 6, "⇧");
      if (key.starts_with("Alt+")) key.replace(0, 4, "⌥");
      return "⌘" + key;
    }));
  }
  return rendered;
}

}  // namespace pelmar
