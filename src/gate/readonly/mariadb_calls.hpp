// What a MariaDB text calls, judged by an allow-list. The server does not
// hold a stored function to its declared data access, and a built-in such
// as GET_LOCK acts beyond the read, so a read may call only built-ins known
// to act inside its transaction, and stored functions whose bodies hold
// nothing else. Pure functions of the text: the server's catalog reads are
// in read_tx/outside_effects_gate.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct CodeReading;

inline constexpr std::string_view kStatementCalls = "This statement calls ";

// One call of a text: an unquoted name followed by "(" that is no keyword
// or type. `schema` is set when the call qualifies the name.
struct MariaCall {
  std::string schema;
  std::string name;  // lower case

  bool operator==(const MariaCall&) const = default;
};

// Every call of the text in any of the server's lexical readings, in text
// order, each once.
std::vector<MariaCall> mariadb_calls(std::string_view sql);
// The same from the readings a statement's analysis made for MariaDB
// (readings_of), one per lexical mode, so the text is not scanned again.
std::vector<MariaCall> mariadb_calls(const std::vector<CodeReading>& readings);

// Whether a built-in function (lower case) only computes or reads inside
// the transaction.
bool mariadb_built_in_allowed(std::string_view name);
// Whether it is a built-in known to act beyond the read (GET_LOCK), which
// no stored routine of the same name stands in for.
bool mariadb_built_in_refused(std::string_view name);

// A stored routine the gate knows of, with the first part of its body.
struct StoredRoutineText {
  std::string schema;
  std::string name;  // lower case
  std::string data_access;
  std::optional<std::string> body;  // none where this login can't read it
  bool body_cut = false;            // longer than the gate reads
  bool in_current_database = false;
};

// How a call of `text` resolves: to an allowed built-in (nothing), to a
// stored routine of `routines` (its index), or to a refusal. An unqualified
// name is a built-in's before it is a routine's of `default_schema` (empty:
// the session's current database).
struct CallVerdict {
  std::optional<std::size_t> routine;
  std::optional<std::string> refusal;
};
// `lead` begins the refusal: how the statement reaches the call.
CallVerdict resolve_mariadb_call(const MariaCall& call, std::string_view default_schema,
                                 const std::vector<StoredRoutineText>& routines,
                                 std::string_view lead = kStatementCalls);

// The calls of a body, each to be resolved in the routine's own schema, or
// the refusal of the body: it may hold only RETURN, DECLARE, SET of its own
// variables, SELECT … INTO its own variables, cursors over a SELECT and the
// flow of control; no user or system variable, no other statement.
struct BodyVerdict {
  std::vector<MariaCall> calls;
  std::optional<std::string> refusal;
};
BodyVerdict judge_routine_body(const StoredRoutineText& routine);

// The refusal of a call that neither an allowed built-in nor a stored
// routine explains.
std::string unlisted_call_refusal(const MariaCall& call, std::string_view lead = kStatementCalls);

}  // namespace pelmar
