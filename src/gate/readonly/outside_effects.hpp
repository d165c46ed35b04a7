// The decision every read-only path asks before a statement runs: may it
// call a routine that acts outside the read-only transaction? A read-only
// transaction stops writes to tables, but not a function that opens a
// second connection, writes a server file, runs a program or ends another
// session. The engine says what a statement calls (read_tx/outside_effects_gate.hpp);
// these pure rules judge each routine it names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelmar {

// One routine a statement reaches, as the catalog describes it.
struct RoutineFacts {
  std::string schema;
  std::string name;
  // How the statement reaches it when not by a call: "the operator =",
  // "the cast to mytype", "the check of the domain d", "the aggregate a".
  std::string via;
  char volatility = 'v';  // PostgreSQL's provolatile: 'i', 's' or 'v'
  bool security_definer = false;
  std::string language;
  bool built_in = false;  // made by the server itself, not by a user or an extension
  // The extension it belongs to (pg_depend), and its name with its argument
  // types' own names ("st_x(geometry)"); empty for a routine of no extension.
  std::string extension;
  std::string signature;
  // For code of the database's own in language internal (an aggregate
  // aside): the names of the built-ins whose code its symbol (prosrc) is;
  // empty where it is none of theirs.
  std::optional<std::vector<std::string>> runs_code_of = std::nullopt;
  // Such code names a built-in's symbol but is declared over types laid out
  // otherwise (or less strict, or of another arity): that code then reads
  // data it doesn't expect, so it is judged as unknown code.
  bool declared_unlike_its_code = false;
};

// What a built-in routine does outside the transaction, when it is one of
// those that do.
std::optional<std::string_view> built_in_outside_effect(std::string_view name);

// Whether a PostgreSQL built-in of this name may be called by a read: every
// function of the name is on the list pg_built_in_pass.sql makes of the
// server's own functions (scripts/pg_built_in_allow_list.sh writes it). One
// that runs SQL text or a view's query is never on it.
bool built_in_allowed(std::string_view name);
// The names on that list, in byte order.
std::span<const std::string_view> allowed_built_ins();

// Whether a routine of `extension` with this signature is on the list
// pg_extension_pass.sql makes of the routines of the extensions reviewed
// (scripts/pg_extension_allow_list.sh writes it): known to run no SQL text
// and to act only inside a read, whatever volatility it declares.
bool extension_routine_allowed(std::string_view extension, std::string_view signature);
// Whether it is on that list and computes from its arguments alone: reads
// no statistics, other sessions' statements or catalog, so a connection
// that hides columns may call it on visible values.
bool extension_routine_computes_only(std::string_view extension, std::string_view signature);

struct ListedExtensionRoutine {
  std::string_view routine;  // "extension|signature"
  bool computes_only = true;
};
// The entries of that list, in byte order of `routine`.
std::span<const ListedExtensionRoutine> allowed_extension_routines();

// The refusal when the routine may act outside the transaction, else
// nothing. Refused: a built-in of an effect named above or not on the list,
// an extension's routine not on its list, compiled code of the database's
// own (no list judges it) unless it runs a listed built-in's code, and every
// other routine that is VOLATILE; a
// STABLE or IMMUTABLE one is judged by what its body calls
// (planning_refusal).
std::optional<std::string> routine_outside_refusal(const RoutineFacts& routine);

// A routine the planner may run before any gate has seen the plan: one the
// statement or a view it reads names (folded when IMMUTABLE, estimated when
// STABLE, inlined when written in SQL), and whatever the bodies of those
// call, followed through the catalog.
struct PlannedRoutine {
  RoutineFacts facts;
  bool in_body = false;         // reached through a body (named in `facts.via`), not named by the statement
  bool runs_built_sql = false;  // its body runs SQL text it builds (EXECUTE), which no walk can follow
  bool writes = false;          // its body changes data or schema
  bool escaped_names = false;   // its body spells a name with Unicode escapes (U&"..."), which no walk can match
};

// The refusal when planning the statement could reach a routine that may act
// outside the transaction, else when a body can't be followed (a language
// the walk can't read, EXECUTE, a write, an escaped name); else nothing.
std::optional<std::string> planning_refusal(std::span<const PlannedRoutine> routines);

// A relation a statement reads, as the catalog describes it, whose rows
// may come from outside this session and transaction, or whose kind the
// check doesn't know.
struct FarRelation {
  std::string schema;
  std::string name;
  // PostgreSQL's relkind ("f" for a foreign table); MariaDB's ENGINE, or its
  // TABLE_TYPE where the type is none the check knows.
  std::string kind;
  // The partition or child table of kind `kind`, as "schema.name", when
  // `name` is the table a scan of which reaches it; empty otherwise.
  std::string through;
};

// The refusal of reading a PostgreSQL relation of that kind.
std::string pg_far_relation_refusal(const FarRelation& relation);

// A foreign or custom scan anywhere in a PostgreSQL plan (EXPLAIN's JSON, or
// one of its nodes), as the relation it reads: the walk before the plan
// refuses the relations it knows, this whatever reached a plan all the same.
std::optional<FarRelation> far_scan_of(const nlohmann::json& plan);

// Whether MariaDB keeps the reads of a relation of this TABLE_TYPE and
// ENGINE inside the session: views (walked apart), and tables of the
// engines that store their rows in this server. An allow-list: FEDERATED,
// CONNECT, SPIDER and any engine not named are refused.
bool mariadb_reads_stay_local(std::string_view table_type, std::string_view engine);
// The refusal of reading a MariaDB table that doesn't.
std::string mariadb_far_table_refusal(const FarRelation& relation, bool type_known);

// The refusal of a call the catalog could not describe, named as "f()" or
// "the operator ===".
std::string undescribed_call_refusal(std::string_view call);
// The refusal when the engine could not say what a statement calls.
std::string unconfirmed_calls_refusal();

// A MariaDB stored routine named by a read.
struct StoredRoutineFacts {
  std::string schema;
  std::string name;
  std::string data_access;  // information_schema.routines.SQL_DATA_ACCESS
  bool definition_readable = false;
};

// Refused unless it is declared READS SQL DATA or NO SQL and this login can
// read its definition.
std::optional<std::string> stored_routine_refusal(const StoredRoutineFacts& routine);

}  // namespace pelmar
