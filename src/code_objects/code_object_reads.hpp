// Code objects: the reads of a live SQL connection's objects (listing,
// stored definitions, dependencies), each in a verified read-only
// transaction of its own under a 30-second limit; the object scripts built
// from them; the application of an edited object script; and the commands
// that serve them to the front end (code_object_commands.hpp).
//
// Every read blocks its calling task until it ends; the session it took is
// rolled back by a detached task of the runtime, which must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gate/read_tx/read_only_runner.hpp"

namespace pelmar {

enum class Engine;
struct DbObject;
struct ObjectDependencies;

// The one limit of every read here: beginning the transaction and the read.
inline constexpr std::chrono::seconds kObjectReadTimeLimit{30};

// One read in its own verified read-only transaction, always rolled back.
template <class Body>
auto run_object_read(TaskRuntime& runtime, SqlDriver& driver, Engine engine, Body&& body) {
  return run_read_only(runtime, driver, engine, kObjectReadTimeLimit, std::forward<Body>(body));
}

Result<std::vector<DbObject>> list_code_objects(TaskRuntime& runtime, SqlDriver& driver, Engine engine);

// The stored definition; an object that carries an id and is not found by
// it is asked for once more by its names, so one dropped and created again
// since it was listed is still found.
Result<std::optional<std::string>> read_object_definition(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                          const DbObject& object);

// The stored definitions of many objects on a session already in its
// read-only transaction, with the same second ask by names.
Result<std::vector<std::optional<std::string>>> read_object_definitions(SqlSession& session,
                                                                        const std::vector<DbObject>& objects);

// What the object depends on and what depends on it. A type answers a note
// without any read; an error with an id present is asked again by names.
Result<ObjectDependencies> read_object_dependencies(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                    const DbObject& object);

// The engine of the saved profile that a live SQL engine reads as.
Engine engine_of(SqlEngine engine);

}  // namespace pelmar
