// What many code objects depend on, read set-wise: one catalog statement
// per kind of object for a whole batch, where object_dependencies asks
// the server once or more per object. Runs bound statements on a session
// that is already inside the caller's read-only transaction.
#pragma once

#include <optional>
#include <vector>

#include "errors/app_error.hpp"
#include "records/connection_config.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

class SqlSession;

// One entry per object, in their order, with the `dependsOn` and `note` that
// object_dependencies answers (`referencedBy` is not read). An object that
// no longer exists depends on nothing. None when the engine has no set-wise
// read (only PostgreSQL and MySQL/MariaDB have one), for an object of a kind
// it does not read, or, on PostgreSQL, for an object without the id its
// listing gives: the caller then reads object by object.
Result<std::optional<std::vector<ObjectDependencies>>> read_dependency_sets(SqlSession& session, Engine engine,
                                                                            const std::vector<DbObject>& objects);

}  // namespace pelmar
