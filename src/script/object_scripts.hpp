// The text that re-creates, re-defines or drops one code object, built from
// the object and its stored definition alone: its quoted name, its DROP
// statement and its edit script in the engine's own means (CREATE OR
// REPLACE, CREATE OR ALTER or ALTER, or DROP then the stored CREATE).
// Pure functions: nothing here talks to a server; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct DbObject;

// The quoted name: schema-qualified when the schema is present and not
// empty, never on SQLite.
std::string qualified_object_name(Engine engine, const DbObject& object);

// "DROP <KEYWORD> IF EXISTS <name>;". A PostgreSQL routine needs its
// regprocedure text (`routine`), a PostgreSQL trigger its table (the
// object's signature); without them, a refusal.
Result<std::string> object_drop_statement(const DbObject& object, Engine engine,
                                          const std::optional<std::string>& routine);

// The script that re-defines the object from its stored definition, or the
// refusal of a kind the engine can't edit. `create_or_alter` says whether
// the SQL Server server takes CREATE OR ALTER (else ALTER).
Result<std::string> object_edit_script(std::string_view definition, const DbObject& object, Engine engine,
                                       bool create_or_alter);

// A SQL Server definition with its leading CREATE made CREATE OR ALTER (or
// ALTER); one that already reads CREATE OR ALTER unchanged (trimmed).
Result<std::string> rewrite_create_keyword(std::string_view definition, bool create_or_alter);

// The position of the first byte from `start` that is neither ASCII white
// space (vertical tab excluded) nor inside a "--" or "/* */" comment.
std::size_t skip_space_and_comments(std::string_view text, std::size_t start);

}  // namespace pelmar
