// What the PostgreSQL engine reads from the server's catalogs: listings of
// relations, columns, routines, databases and sessions, single definitions,
// the product and version, table structure, code objects and their
// dependencies, server information, activity and statistics.
//
// Every function is a plain blocking reader over one PostgresConnection the
// caller holds (a pooled connection borrowed for the call, or a session's
// own, possibly inside a read-only transaction). Statements run one after
// the other on that connection; none writes. The first failed statement
// ends the call with its AppError unless a function says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/catalog/catalog_queries.hpp"
#include "errors/app_error.hpp"

namespace pelmar {

class PostgresConnection;
struct ColumnBrief;
struct DatabaseSize;
struct DbObject;
struct DefinitionMatch;
struct EnumValues;
struct IncomingForeignKey;
struct ObjectDependencies;
struct ReplicationStatus;
struct ServerInfo;
struct ServerSession;
struct ServerVersion;
struct SessionActivity;
struct TableComments;
struct TableInfo;
struct TableSnap;
struct TableStats;
struct TableStructure;
struct TopQueriesReply;

// ------------------------------------------------------------ listings --

// The relations the user may see (tables, partitioned tables, views,
// materialized views, foreign tables; no partitions, no system schemas).
// When the pg_class listing fails, one line goes to standard error and
// information_schema.tables answers instead.
Result<std::vector<TableInfo>> pg_list_tables(PostgresConnection& connection);
// The same relations with their column names and comments; the schema
// "public" is written as none. Falls back like pg_list_tables.
Result<std::vector<TableComments>> pg_schema_columns(PostgresConnection& connection);
// The other client sessions of the server.
Result<std::vector<ServerSession>> pg_list_sessions(PostgresConnection& connection);
// Non-template databases; no size where the user may not connect.
Result<std::vector<DatabaseSize>> pg_list_databases(PostgresConnection& connection);
// Signatures of the user's functions, procedures and window functions.
Result<std::vector<std::string>> pg_list_functions(PostgresConnection& connection);
// The CREATE text of the routine with this signature; empty when none.
Result<std::string> pg_function_definition(PostgresConnection& connection, std::string_view signature);
// A CREATE [OR REPLACE | MATERIALIZED] VIEW script; none when no such view.
Result<std::optional<std::string>> pg_view_definition(PostgresConnection& connection, const TableInfo& view);
Result<ServerVersion> pg_server_version(PostgresConnection& connection);

// The statements that create or drop a database; "invalid database name"
// (queryError) unless the trimmed name is 1 to 64 ASCII letters, digits,
// "_" and "-". Checked before any connection is taken.
Result<std::string> pg_create_database_sql(std::string_view name);
Result<std::string> pg_drop_database_sql(std::string_view name);

// The columns of an empty page, with the catalog's type names.
Result<std::vector<ColumnBrief>> pg_catalog_column_briefs(PostgresConnection& connection, const TableInfo& table);
// The planner's row count of a table (never below 0); none when the table
// is not in pg_class under that schema and name.
Result<std::optional<std::int64_t>> pg_row_estimate(PostgresConnection& connection, const TableInfo& table);

// ------------------------------------------------------ one table ------

// The key columns in key order; INCLUDE columns are not key columns.
Result<std::vector<std::string>> pg_primary_key(PostgresConnection& connection, const TableInfo& table);
// The labels of every column whose own type is an enum, by column name.
Result<std::map<std::string, EnumValues>> pg_column_enums(PostgresConnection& connection, const TableInfo& table);
// Foreign keys of any table (this one included) that point at this one.
Result<std::vector<IncomingForeignKey>> pg_incoming_foreign_keys(PostgresConnection& connection,
                                                                 const TableInfo& table);
// Columns, indexes, foreign keys, constraints, triggers and comment. A
// missing table gives empty lists.
Result<TableStructure> pg_table_structure(PostgresConnection& connection, const TableInfo& table);
// The same with the primary keys, for many tables at once in the order given,
// with a number of statements that doesn't grow with theirs.
Result<std::vector<TableSnap>> pg_table_snapshots(PostgresConnection& connection, std::vector<TableInfo> tables);

// -------------------------------------------------------- code objects --

// Relations, routines, triggers and user-defined types outside the system
// schemas; extension members are left out.
Result<std::vector<DbObject>> pg_list_objects(PostgresConnection& connection);
// The object's identifier: its numeric id, or looked up by name.
Result<std::optional<std::int64_t>> pg_object_oid(PostgresConnection& connection, const DbObject& object);
// None when the object is missing or has no definition of its own.
Result<std::optional<std::string>> pg_object_definition(PostgresConnection& connection, const DbObject& object);
// The same for many objects, in the order given: one statement for each kind
// of object listed with its id, one object at a time for the others.
Result<std::vector<std::optional<std::string>>> pg_object_definitions(PostgresConnection& connection,
                                                                      const std::vector<DbObject>& objects);
// Fails with "<kind> <label> wasn't found." for a missing object.
Result<ObjectDependencies> pg_object_dependencies(PostgresConnection& connection, const DbObject& object);
// The notes of pg_object_dependencies for routines and for relations.
inline constexpr std::string_view kPgRoutineDependencyNote =
    "PostgreSQL doesn't record what a function body written in PL/pgSQL or SQL text reads — use find_references to "
    "search the bodies.";
inline constexpr std::string_view kPgRelationDependencyNote =
    "Function bodies that read it aren't tracked by PostgreSQL — use find_references to search them.";
// The dependency of the four cells schema, name, kind (a kind or a relkind
// letter), via from `start`; none for a null name.
std::optional<DependencyRef> pg_dependency_ref(const ResultRow& row, std::size_t start);
// Routines, views and triggers whose definition contains the text, ignoring
// case; `limit` is held to 1..500. The matching lines are taken from the
// definitions after `mask` has hidden their secrets; without a masker the
// definitions are searched as they are.
Result<std::vector<DefinitionMatch>> pg_search_definitions(PostgresConnection& connection, std::string_view text,
                                                           std::uint64_t limit, const SecretMasker& mask = {});

// -------------------------------------------------- server information --

Result<ServerInfo> pg_server_info(PostgresConnection& connection);
// Client sessions other than this one, longest-open transactions first.
Result<std::vector<SessionActivity>> pg_server_sessions(PostgresConnection& connection);
// The costliest statements of pg_stat_statements; `limit` is held to
// 1..200. An absent or unreadable extension is a note, not a failure.
Result<TopQueriesReply> pg_statement_statistics(PostgresConnection& connection, std::uint64_t limit,
                                                bool this_database_only = false);
// Sizes and statistics of every user table (at most 300, largest first), or
// of the table the server resolves from `table`, then with its indexes.
Result<std::vector<TableStats>> pg_table_stats(PostgresConnection& connection, const std::optional<std::string>& table);
// The server's role, its replicas, slots and source.
Result<ReplicationStatus> pg_replication_status(PostgresConnection& connection);

}  // namespace pelmar
