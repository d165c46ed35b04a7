// The create, edit and drop scripts of one code object of a live
// connection, and the code objects of a connection with their definitions
// and drop statements for a schema snapshot. Only reads are sent, in
// read-only transactions (code_object_reads.hpp); blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/schema_records.hpp"

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
class SqlDriver;
class SqlSession;
class TaskRuntime;
struct DbObject;
struct ObjectSnap;
struct ServerVersion;
struct TableSnap;

// `kind` is "create" (the stored definition as read), "edit" or "drop",
// matched exactly; anything else is refused.
Result<std::string> build_object_script(TaskRuntime& runtime, SqlDriver& driver, std::string_view kind,
                                        const DbObject& object, Engine engine);

// A PostgreSQL routine's regprocedure text for its drop statement: by its
// id, else by its quoted name and signature; none when the server does not
// know it.
Result<std::optional<std::string>> lookup_regprocedure(SqlSession& session, const DbObject& object);

// Whether a SQL Server version takes CREATE OR ALTER (13.0.4001 onwards).
bool accepts_create_or_alter(const ServerVersion& version);

// The tables (plain, partitioned and foreign; never views) in listing order
// with their structures and primary keys. The first structure that can't be
// read fails the whole list; a key that can't be read is left empty.
Result<std::vector<TableSnap>> snapshot_tables(SqlDriver& driver);

// Every code object but tables and synonyms, in listing order, with its
// definition and drop statement (null where either can't be read). All of
// it is read in one read-only transaction; when that fails, each read in
// one of its own. A failed listing gives an empty list.
std::vector<ObjectSnap> snapshot_objects(TaskRuntime& runtime, SqlDriver& driver);

struct SchemaRead {
  std::vector<TableSnap> tables;
  std::vector<ObjectSnap> objects;
};

// Both of the above, with a PostgreSQL partitioned table's partitions, in
// one read-only transaction, so they come from one
// state of the catalog, where the engine reads tables on a session; when
// it doesn't or that read fails, as the two functions read them.
Result<SchemaRead> snapshot_schema(TaskRuntime& runtime, SqlDriver& driver);

}  // namespace pelmar
