/*
 * Reads object listings, definitions and dependencies, nearly all through run_object_read; only
 * read_object_definitions works on a session its caller has already prepared. Lookups go by the
 * object's id when it has one and fall back to its names through without_id.
 */
#include "code_objects/code_object_reads.hpp"

#include "records/connection_config.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kTypeDependenciesNote =
    "Dependencies of types aren't tracked here: search the definitions for the type's name.";

DbObject without_id(DbObject object) {
  object.id.reset();
  return object;
}

}  // namespace

Engine engine_of(SqlEngine engine) { return dialect_for(engine).engine; }

Result<std::vector<DbObject>> list_code_objects(TaskRuntime& runtime, SqlDriver& driver, Engine engine) {
  return run_object_read(runtime, driver, engine, [](SqlSession& session) { return session.list_objects(); });
}

Result<std::optional<std::string>> read_object_definition(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                          const DbObject& object) {
  return run_object_read(runtime, driver, engine, [object](SqlSession& session) -> Result<std::optional<std::string>> {
    auto definition = session.object_definition(object);
    // An error, a found definition, or a miss for an object without an id ends here; only a miss
    // with an id is asked again.
    if (!definition || *definition || !object.id) return definition;
    return session.object_definition(without_id(object));
  });
}

Result<std::vector<std::optional<std::string>>> read_object_definitions(SqlSession& session,
                                                                        const std::vector<DbObject>& objects) {
  auto definitions = session.object_definitions(objects);
  if (!definitions) return definitions;
  for (std::size_t at = 0; at < objects.size(); ++at) {
    // Relies on one answer per object, in the same order. If A and B have ids and only B is
    // missing, a single extra query is made, for B.
    if ((*definitions)[at] || !objects[at].id) continue;
    auto by_names = session.object_definition(without_id(objects[at]));
    if (!by_names) return fail(std::move(by_names).error());
    (*definitions)[at] = std::move(*by_names);
  }
  return definitions;
}

Result<ObjectDependencies> read_object_dependencies(TaskRuntime& runtime, SqlDriver& driver, Engine engine,
                                                    const DbObject& object) {
  if (object.kind == ObjectKind::type) return ObjectDependencies{{}, {}, std::string(kTypeDependenciesNote)};
  return run_object_read(runtime, driver, engine, [object](SqlSession& session) -> Result<ObjectDependencies> {
    auto dependencies = session.object_dependencies(object);
    // Unlike the definition reads, the second ask follows an error, and its result is returned
    // whether it succeeds or not.
    if (dependencies || !object.id) return dependencies;
    return session.object_dependencies(without_id(object));
  });
}

}  // namespace pelmar
