/*
 * Turns listed views, routines and triggers into map nodes, and what they depend on into edges
 * with code evidence. read_code_lineage lists the objects once, keeps the kinds that can read
 * others, then walks them in order: time budget first, then the node, then that object's
 * dependencies from DependencyReader. The reader hides whether the engine answers in batches or
 * one object at a time. A spent budget or a failed dependency read ends the walk with a note and
 * keeps the nodes and edges gathered so far.
 */
#include "datamap/build/code_lineage.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "datamap/build/build_map.hpp"
#include "datamap/ids.hpp"
#include "drivers/catalog/code/dependency_sets.hpp"
#include "drivers/mod/driver.hpp"
#include "records/server_records.hpp"

namespace pelmar {
namespace {

std::string_view kind_label(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table: return "table";
    case ObjectKind::view: return "view";
    case ObjectKind::materializedView: return "materialized view";
    case ObjectKind::function: return "function";
    case ObjectKind::procedure: return "procedure";
    case ObjectKind::trigger: return "trigger";
    case ObjectKind::sequence: return "sequence";
    case ObjectKind::event: return "event";
    case ObjectKind::synonym: return "synonym";
    case ObjectKind::type: return "type";
  }
  return "";
}

// Functions and procedures share one node kind. The default covers tables as well as events,
// synonyms and types; the lineage walk passes none of those last three, since is_read and
// is_link_target filter them out first.
NodeKind node_kind_of(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::view: return NodeKind::view;
    case ObjectKind::materializedView: return NodeKind::materialized_view;
    case ObjectKind::function:
    case ObjectKind::procedure: return NodeKind::routine;
    case ObjectKind::trigger: return NodeKind::trigger;
    case ObjectKind::sequence: return NodeKind::sequence;
    default: return NodeKind::table;
  }
}

bool is_read(ObjectKind kind) {
  return kind == ObjectKind::view || kind == ObjectKind::materializedView || kind == ObjectKind::function ||
         kind == ObjectKind::procedure || kind == ObjectKind::trigger;
}

bool is_link_target(ObjectKind kind) {
  return kind == ObjectKind::table || kind == ObjectKind::view || kind == ObjectKind::materializedView;
}

bool is_routine(ObjectKind kind) { return kind == ObjectKind::function || kind == ObjectKind::procedure; }

// MySQL/MariaDB list the database as the schema; the map names their objects without one.
std::optional<std::string> schema_for_map(const DbObject& object, Engine engine) {
  // An empty schema counts as none, so an object listed with "" gets the same id as one listed
  // without a schema.
  if (engine == Engine::mysql || !object.schema || object.schema->empty()) return std::nullopt;
  return object.schema;
}

// A function with signature "integer" gives "function(integer)", a procedure without one just
// "procedure". For a trigger the signature is the table it sits on, giving "trigger on orders".
// Other kinds have no detail.
std::optional<std::string> object_detail(const DbObject& object) {
  if (is_routine(object.kind)) {
    if (!object.signature) return std::string(kind_label(object.kind));
    return fmt::format("{}({})", kind_label(object.kind), *object.signature);
  }
  if (object.kind == ObjectKind::trigger && object.signature) return "trigger on " + *object.signature;
  return std::nullopt;
}

void add_note_once(std::vector<std::string>& notes, const std::string& note) {
  if (std::ranges::find(notes, note) == notes.end()) notes.push_back(note);
}

// Small enough that the budget, tested before each object, still stops a
// slow catalog in time; large enough that 2,000 objects take a few reads.
constexpr std::size_t kDependencyBatch = 250;

// Answers the objects' dependencies in order: a batch ahead, set-wise, where
// the engine reads them so; else one object at a time. A failed batch read
// fails at the batch's first object.
class DependencyReader {
 public:
  DependencyReader(SqlSession& session, Engine engine, const std::vector<DbObject>& objects)
      : session_(session), engine_(engine), objects_(objects) {}

  Result<ObjectDependencies> at(std::size_t index) {
    // The first call finds an empty batch (0 - 0 >= 0) and so reads one. With a full batch of 250
    // from index 0, index 249 is still served from it and index 250 starts the next.
    if (set_wise_ && index - batch_start_ >= batch_.size()) {
      auto read = read_batch(index);
      if (!read) return fail(std::move(read).error());
    }
    // Once a read reports that the engine has no set-wise answer, no further batch is tried,
    // because read_batch runs only while set_wise_ is true.
    if (!set_wise_) return session_.object_dependencies(objects_[index]);
    // The entry is moved out, so each index may be asked for once only. Entries match objects by
    // position, which relies on the batch answering in the order it was given.
    return std::move(batch_[index - batch_start_]);
  }

 private:
  Result<void> read_batch(std::size_t start) {
    // The end is capped at the list's size: 600 objects are read as 0 to 249, 250 to 499 and 500
    // to 599.
    const auto end =
        objects_.begin() + static_cast<std::ptrdiff_t>(std::min(objects_.size(), start + kDependencyBatch));
    auto read = read_dependency_sets(session_, engine_,
                                     std::vector(objects_.begin() + static_cast<std::ptrdiff_t>(start), end));
    if (!read) return fail(std::move(read).error());
    // A successful read may still hold no value, which means the engine is not read set-wise. That
    // is kept apart from an error, which ends the walk.
    set_wise_ = read->has_value();
    batch_start_ = start;
    batch_ = set_wise_ ? std::move(**read) : std::vector<ObjectDependencies>();
    return {};
  }

  SqlSession& session_;
  const Engine engine_;
  // Held by reference: the list must outlive the reader and stay unchanged, so read_code_lineage
  // cuts it to the limit before making the reader.
  const std::vector<DbObject>& objects_;
  bool set_wise_ = true;
  std::size_t batch_start_ = 0;
  std::vector<ObjectDependencies> batch_;
};

}  // namespace

MapNode object_node(const DbObject& object, Engine engine) {
  const NodeKind kind = node_kind_of(object.kind);
  std::optional<std::string> schema = schema_for_map(object, engine);
  // Arguments go into a routine's id so that overloads such as f(integer) and f(text) stay
  // separate nodes. A trigger's signature is shown in the detail only.
  const std::optional<std::string> arguments = is_routine(object.kind) ? object.signature : std::nullopt;
  // Braced initializers run left to right, so node_id reads the schema before the later move
  // empties it.
  return MapNode{node_id(kind, schema, object.name, std::nullopt, arguments),
                 kind,
                 std::move(schema),
                 object.name,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 object_detail(object)};
}

// Leaves the arguments out, so for a routine with a signature this differs from object_node's id.
// The walk uses it for tables and views only.
std::string object_node_id(const DbObject& object, Engine engine) {
  return node_id(node_kind_of(object.kind), schema_for_map(object, engine), object.name);
}

Result<CodeLineage> read_code_lineage(SqlSession& session, std::string_view at, std::uint64_t max_objects,
                                      Engine engine, std::chrono::nanoseconds budget) {
  // Taken before the listing, so a slow listing uses up part of the budget too.
  const auto start = std::chrono::steady_clock::now();
  auto listed = session.list_objects();
  if (!listed) return fail(std::move(listed).error());
  std::vector<DbObject> objects;
  for (DbObject& object : *listed) {
    if (is_read(object.kind)) objects.push_back(std::move(object));
  }
  CodeLineage lineage;
  if (objects.size() > max_objects) {
    lineage.notes.push_back(fmt::format("lineage read for {} of {} views, routines and triggers",
                                        format_thousands(max_objects), format_thousands(objects.size())));
    objects.resize(max_objects);
  }
  DependencyReader reader(session, engine, objects);
  for (std::size_t index = 0; index < objects.size(); ++index) {
    const DbObject& object = objects[index];
    // Tested between objects only; a read under way is not interrupted. The index equals the
    // number of objects finished, which the note reports.
    if (std::chrono::steady_clock::now() - start > budget) {
      lineage.notes.push_back(
          fmt::format("lineage read stopped after {} of {} objects (time limit)", index, objects.size()));
      break;
    }
    MapNode node = object_node(object, engine);
    auto dependencies = reader.at(index);
    if (!dependencies) {
      lineage.notes.push_back(fmt::format("lineage read stopped at {} {}", kind_label(object.kind), object.name));
      break;
    }
    if (dependencies->note) add_note_once(lineage.notes, *dependencies->note);
    for (const DependencyRef& dependency : dependencies->depends_on) {
      if (!is_link_target(dependency.object.kind)) continue;
      std::string to = object_node_id(dependency.object, engine);
      // An object that depends on itself, such as a recursive view, gets no edge to itself.
      if (to == node.id) continue;
      // The column lists are empty because the dependency is on the whole object, not on columns.
      lineage.edges.push_back(
          Edge{edge_id(node.id, to, {}, {}),
               node.id,
               std::move(to),
               {Evidence{EvidenceKind::code,
                         fmt::format("{} {}: {}", kind_label(object.kind), object.name, dependency.via),
                         {},
                         {},
                         std::string(at)}}});
    }
    // Added only after the dependencies were read, so an object whose read failed leaves no node
    // behind.
    lineage.nodes.push_back(std::move(node));
  }
  return lineage;
}

}  // namespace pelmar
