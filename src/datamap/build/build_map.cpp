/*
 * Builds the data map of one database: nodes for tables, code objects and linked columns, and
 * edges that carry the evidence for each link. assemble_map loads the hidden-column gate and the
 * table list first, and a failure of either ends the build; the catalog steps after them turn a
 * failure into a note and go on. The steps share one Build object and run in a fixed order,
 * because the column, key and inference steps use the table map, key columns and links that
 * earlier ones filled in. The collected nodes and links are then merged by id, filtered against
 * rejections, hidden columns and sibling joins, and given column nodes.
 */
#include "datamap/build/build_map.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "ai/secrets/secret_masking.hpp"
#include "code_objects/table_details.hpp"
#include "datamap/build/catalog_sources.hpp"
#include "datamap/build/code_lineage.hpp"
#include "datamap/build/observed_links.hpp"
#include "datamap/build/sql_refs.hpp"
#include "datamap/ids.hpp"
#include "datamap/map_store.hpp"
#include "datamap/name_inference.hpp"
#include "dispatch/task_runtime.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "records/schema_records.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kNoForeignKeysNote =
    "no foreign keys are declared in this database; links come from naming, history and statistics";
// A partition is shown as its partitioned table: without that table, its keys have no node to link.
constexpr std::string_view kUnseenPartitionedNote =
    "{} is partitioned, and this connection can't see it: the foreign keys of its partitions and those referencing "
    "them are left out of the map";
// The catalogs' statistics lag behind a migration, so a catalog read's
// estimate can pass the JIT threshold, and compiling then costs more than
// the read (0.6 s of a 0.8 s column read at 10,000 tables). Asked in the
// round trip that begins the read, and only of a server that has the setting.
constexpr std::string_view kCatalogReadsUncompiled =
    "SELECT CASE WHEN current_setting('jit', true) IS NOT NULL THEN set_config('jit', 'off', true) END";
// Limit on the error text that step_failure_note puts after the label; the label itself is not
// counted.
constexpr std::size_t kNoteChars = 160;
constexpr std::uint64_t kStatementsRead = 100;

using TableKey = std::pair<std::optional<std::string>, std::string>;

// Equality is decided by the pair itself, so a collision costs time, not correctness. The factor
// 31 keeps a schema and a table of the same name from cancelling out: with a plain xor, ("sales",
// "sales") and ("stock", "stock") would both hash to 0.
struct TableKeyHash {
  std::size_t operator()(const TableKey& key) const {
    const std::size_t schema = key.first ? std::hash<std::string>{}(*key.first) : 0x9e3779b9U;
    return schema ^ (std::hash<std::string>{}(key.second) * 31U);
  }
};

// A missing schema stays missing: ("Shop", "Orders") becomes ("shop", "orders"), while an
// unqualified "Orders" becomes (none, "orders") and matches only a table listed without a schema.
TableKey folded(const std::optional<std::string>& schema, const std::string& name) {
  return {schema ? std::optional<std::string>(unicode_lower(*schema)) : std::nullopt, unicode_lower(name)};
}

// Exact (schema, name) first, then the lower-cased pair, where the first listed table keeps the key.
class TableMap {
 public:
  // With "Orders" and then "orders" in one schema, exact_ holds both and folded_ holds "orders"
  // with the id of "Orders", so a lookup of "ORDERS" yields "Orders". The order of insertion
  // therefore matters; the build inserts in table_order.
  void insert(const std::optional<std::string>& schema, const std::string& name, const std::string& id) {
    exact_.insert_or_assign(TableKey{schema, name}, id);
    folded_.try_emplace(folded(schema, name), id);
  }
  // A table the cap left out is not another table spelled alike: "orders" cut is not "Orders".
  void insert_cut(const std::optional<std::string>& schema, const std::string& name) {
    cut_.insert(TableKey{schema, name});
  }
  // For names a catalog spells exactly: a table the connection can't see is not a visible one spelled alike.
  const std::string* find_exact(const std::optional<std::string>& schema, const std::string& name) const {
    const auto hit = exact_.find(TableKey{schema, name});
    return hit == exact_.end() ? nullptr : &hit->second;
  }
  bool is_cut(const std::optional<std::string>& schema, const std::string& name) const {
    return cut_.contains(TableKey{schema, name});
  }
  // The pointer refers to the stored id and stays good while the map lives, since entries are not
  // removed; null means that the table is not on the map.
  const std::string* find(const std::optional<std::string>& schema, const std::string& name) const {
    if (auto hit = exact_.find(TableKey{schema, name}); hit != exact_.end()) return &hit->second;
    // Asked between the two lookups: after the exact one, which a kept table answers, and before
    // the folded one, which would hand a cut table's links to its namesake.
    if (!cut_.empty() && cut_.contains(TableKey{schema, name})) return nullptr;
    if (auto hit = folded_.find(folded(schema, name)); hit != folded_.end()) return &hit->second;
    return nullptr;
  }

 private:
  std::unordered_map<TableKey, std::string, TableKeyHash> exact_;
  std::unordered_map<TableKey, std::string, TableKeyHash> folded_;
  std::unordered_set<TableKey, TableKeyHash> cut_;
};

struct Estimate {
  std::optional<std::int64_t> rows;
  std::optional<std::int64_t> bytes;
};

// Row and size figures looked up by the same two-stage match as TableMap, without the cut set. A
// table with no figures gets an empty Estimate, so its node simply shows none.
class EstimateMap {
 public:
  void insert(const TableDetails& row) {
    const Estimate estimate{row.row_estimate, row.size_bytes};
    exact_.insert_or_assign(TableKey{row.schema, row.name}, estimate);
    folded_.try_emplace(folded(row.schema, row.name), estimate);
  }
  Estimate find(const std::optional<std::string>& schema, const std::string& name) const {
    if (auto hit = exact_.find(TableKey{schema, name}); hit != exact_.end()) return hit->second;
    if (auto hit = folded_.find(folded(schema, name)); hit != folded_.end()) return hit->second;
    return {};
  }

 private:
  std::unordered_map<TableKey, Estimate, TableKeyHash> exact_;
  std::unordered_map<TableKey, Estimate, TableKeyHash> folded_;
};

// Decides which columns stay out of the map, by the policy's patterns and by names found in the
// catalog. The default gate, with both lists empty, hides nothing. The names apply in whichever
// table a column stands, since only the column name is compared.
struct HiddenGate {
  std::vector<std::string> patterns;
  std::unordered_set<std::string> names;  // lower-cased
  bool hides(std::string_view column) const {
    if (patterns.empty() && names.empty()) return false;
    return matches_any_pattern(patterns, column) || names.contains(unicode_lower(column));
  }
};

// The driver's table list is not a session read: it runs on a thread of its
// own, which holds a share of the driver if the limit passes first.
Result<std::vector<TableInfo>> list_tables_within(const std::shared_ptr<SqlDriver>& driver,
                                                  std::chrono::nanoseconds limit) {
  using Listed = Result<std::vector<TableInfo>>;
  // The promise is shared with the thread so that a late answer still has somewhere to go after
  // this function has returned. A future taken from a promise does not block in its destructor, as
  // one from std::async would, so returning on a timeout really ends the wait.
  auto promise = std::make_shared<std::promise<Listed>>();
  std::future<Listed> listed = promise->get_future();
  std::thread([driver, promise] { promise->set_value(driver->list_tables()); }).detach();
  if (listed.wait_for(limit) != std::future_status::ready) {
    return fail(AppError::timeout("timed out after 30 s"));
  }
  return listed.get();
}

// A catalog that can't be loaded is an error, not an empty gate: going on with the patterns alone
// could show columns the policy hides. Without a policy, or with an empty redact list, nothing is
// loaded.
Result<HiddenGate> hidden_gate(TaskRuntime& runtime, const BuildInputs& inputs) {
  HiddenGate gate;
  if (inputs.policy == nullptr || inputs.policy->redact.empty()) return gate;
  gate.patterns = inputs.policy->redact;
  PolicyCache own_slot;
  // A slot passed in by the caller is used and filled for it; otherwise a local one serves this
  // call only.
  PolicyCache& slot = inputs.catalog_slot != nullptr ? *inputs.catalog_slot : own_slot;
  auto catalog =
      load_policy_catalog(runtime, inputs.options.step_limit, slot, *inputs.config, inputs.driver, *inputs.policy);
  if (!catalog) return fail(std::move(catalog).error());
  // Copied out, so the gate doesn't depend on how long the slot keeps its catalog.
  gate.names = (*catalog)->hidden_columns;
  return gate;
}

// Tables without a schema come first, then by schema and name: (none, "z"), ("a", "b"), ("a",
// "c"). This order also decides which tables survive the cap, so it must not depend on how the
// driver lists them.
bool table_order(const TableInfo& a, const TableInfo& b) {
  if (a.schema != b.schema) {
    if (!a.schema) return true;
    if (!b.schema) return false;
    return *a.schema < *b.schema;
  }
  return a.name < b.name;
}

// Partitioned and foreign tables become plain table nodes and so take part in the name inference,
// which skips both kinds of view.
NodeKind node_kind_of(TableKind kind) {
  switch (kind) {
    case TableKind::view: return NodeKind::view;
    case TableKind::materializedView: return NodeKind::materialized_view;
    case TableKind::table:
    case TableKind::partitionedTable:
    case TableKind::foreignTable: return NodeKind::table;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return NodeKind::table;
}

// What a column is besides its name, kept beside the table's names in their
// order. The type is an index into the build's TypeNames: a wide catalog has
// hundreds of thousands of columns and a few dozen types.
struct ColumnTraits {
  std::uint32_t type = 0;
  // Set for every column of a composite key too, unlike the primary entries in key_columns, which
  // come from one-column keys.
  bool primary_key = false;
};

// Each distinct type name once; a name stays where it is while more are added.
class TypeNames {
 public:
  // Numbers types in order of first sight: "integer", "text", "integer" give 0, 1, 0. names_
  // points at the keys inside index_, which an unordered_map leaves in place when it rehashes and
  // when it is moved. A copy would point into the source's map, so this class is to be moved, not
  // copied.
  std::uint32_t index_of(std::string&& type) {
    const auto [at, added] = index_.try_emplace(std::move(type), static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(&at->first);
    return at->second;
  }
  // The index must come from index_of on this object, or on the one it was moved from; it is not
  // checked.
  std::string_view name(std::uint32_t index) const { return *names_[index]; }

 private:
  std::unordered_map<std::string, std::uint32_t> index_;
  std::vector<const std::string*> names_;
};

// The working state of one build.
struct Build {
  // Both arguments are held by reference and must outlive the build.
  Build(TaskRuntime& runtime_, const BuildInputs& inputs_) : runtime(runtime_), inputs(inputs_) {}

  TaskRuntime& runtime;
  const BuildInputs& inputs;
  HiddenGate gate;
  // Taken once at the start, so the evidence found by different steps carries one and the same
  // time.
  std::string built_at;
  std::vector<TableInfo> tables;
  bool capped = false;  // the table list was cut: the catalog reads ask for the kept tables only
  // Filled by add_table_nodes and, for tables past the cap, by insert_cut. Reading columns or keys
  // before that would drop every row as belonging to no known table.
  TableMap table_map;
  std::vector<MapNode> nodes;
  std::vector<Edge> links;
  std::vector<std::string> notes;
  // Keyed by the table's node id. It ends up in the finished map whole, so it also lists the
  // columns that no link names and that get no node.
  std::map<std::string, std::vector<std::string>> columns;
  // Beside each table's names in `columns`: the name inference reads them,
  // and the column nodes take their types from them.
  std::map<std::string, std::vector<ColumnTraits>> column_traits;
  TypeNames type_names;
  KeyColumns key_columns;

  // Runs one catalog read through run_read_only under the step limit, so a read that fails leaves
  // the others to run. On PostgreSQL the JIT setting travels along; the last argument of
  // set_config limits it to the transaction, so the session's own setting comes back afterwards.
  template <class Body>
  auto read_step(Body&& body) {
    const std::string_view also = inputs.engine == Engine::postgres ? kCatalogReadsUncompiled : std::string_view();
    return run_read_only(runtime, *inputs.driver, inputs.engine, inputs.options.step_limit, std::stop_token(),
                         std::forward<Body>(body), RollbackOn::detached,
                         BeginAsks{.also = also, .plan = {}, .server_limit = true});
  }

  void add_table_nodes(const EstimateMap& estimates) {
    for (const TableInfo& table : tables) {
      const NodeKind kind = node_kind_of(table.kind);
      std::string id = node_id(kind, table.schema, table.name);
      table_map.insert(table.schema, table.name, id);
      const Estimate estimate = estimates.find(table.schema, table.name);
      nodes.push_back(MapNode{std::move(id), kind, table.schema, table.name, std::nullopt, estimate.rows,
                              estimate.bytes, std::nullopt});
    }
  }

  // The estimates are an extra, but the nodes are not: add_table_nodes runs even when the read
  // failed, since the later steps need the table map.
  void read_estimates() {
    EstimateMap estimates;
    // PostgreSQL is asked for the listed tables only, and MySQL too once the list was cut; the
    // remaining cases read the details of all tables, and those not on the map are never looked
    // up.
    const bool kept_only = inputs.engine == Engine::postgres || (capped && inputs.engine == Engine::mysql);
    auto details =
        kept_only ? read_step([&](SqlSession& session) { return read_kept_estimates(session, inputs.engine, tables); })
                  : read_table_details(runtime, *inputs.driver, inputs.engine);
    if (details) {
      for (const TableDetails& row : *details) estimates.insert(row);
    } else {
      notes.push_back(step_failure_note("row and size estimates", details.error()));
    }
    add_table_nodes(estimates);
  }

  // The columns, taken as they stream; kept only once the whole list was
  // read, so a step that fails adds none.
  struct ColumnList {
    std::map<std::string, std::vector<std::string>> columns;
    std::map<std::string, std::vector<ColumnTraits>> traits;
    TypeNames type_names;
    std::vector<std::string> unique_alone;
    std::map<std::string, std::vector<std::string>> primary_keys;
  };

  // Where the rows of one table go. The catalogs list a table's columns
  // together: each table's lists are cut to their length once its rows end,
  // so the map holds no room its lists grew into.
  class ColumnRun {
   public:
    explicit ColumnRun(ColumnList& read) : read_(read) {}
    ~ColumnRun() { fit(); }
    ColumnRun(const ColumnRun&) = delete;
    ColumnRun& operator=(const ColumnRun&) = delete;

    // Only a change of table costs a map lookup; the two pointers stay valid as more tables are
    // added, because std::map doesn't move its elements. Should a table's rows come back later,
    // they are appended to its existing lists. Both vectors grow together, which keeps the traits
    // at the same index as the name.
    void add(const std::string& id, std::string name, std::string type, bool primary_key) {
      if (id != id_) {
        fit();
        id_ = id;
        names_ = &read_.columns[id];
        traits_ = &read_.traits[id];
      }
      names_->push_back(std::move(name));
      traits_->push_back(ColumnTraits{read_.type_names.index_of(std::move(type)), primary_key});
    }

   private:
    // Null before the first row, when there is nothing to trim.
    void fit() {
      if (names_ == nullptr) return;
      names_->shrink_to_fit();
      traits_->shrink_to_fit();
    }
    ColumnList& read_;
    std::string id_;
    std::vector<std::string>* names_ = nullptr;
    std::vector<ColumnTraits>* traits_ = nullptr;
  };

  void read_columns() {
    auto list = read_step([&](SqlSession& session) -> Result<ColumnList> {
      ColumnList read;
      Result<void> done;
      {
        // The inner scope ends the run before the list is returned: its destructor trims the last
        // table's lists, which no later table would do, and must still find them in place.
        ColumnRun run(read);
        done = read_catalog_columns(session, inputs.engine, capped ? &tables : nullptr, [&](CatalogColumn&& row) {
          const std::string* id = table_map.find(row.schema, row.table);
          // Hidden columns stop here, before anything is stored, so neither the column list nor
          // the key columns nor the name inference sees them.
          if (id == nullptr || gate.hides(row.column)) return;
          if (row.pk_position > 0) {
            read.primary_keys[*id].push_back(key_column_entry(row.schema, row.table, row.column));
          }
          if (row.unique_alone) read.unique_alone.push_back(key_column_entry(row.schema, row.table, row.column));
          // Comes last because it moves the strings out of the row, which the key entries above
          // still read.
          run.add(*id, std::move(row.column), std::move(row.data_type), row.pk_position > 0);
        });
      }
      if (!done) return fail(std::move(done).error());
      return read;
    });
    // After a failure the columns stay empty: the name inference then finds no tables to work on,
    // and the column nodes made later have no type.
    if (!list) {
      notes.push_back(step_failure_note("column list", list.error()));
      return;
    }
    // The three moves belong together: the traits hold indexes into this very type_names, not into
    // the one they replace.
    columns = std::move(list->columns);
    column_traits = std::move(list->traits);
    type_names = std::move(list->type_names);
    for (std::string& entry : list->unique_alone) add_key_column(key_columns, std::move(entry), KeyRank::unique);
    for (auto& [id, key] : list->primary_keys) {
      if (key.size() == 1) add_key_column(key_columns, std::move(key[0]), KeyRank::primary);
    }
  }

  void read_keys() {
    auto keys =
        read_step([&](SqlSession& session) { return read_foreign_keys(session, inputs.engine, tables, capped); });
    if (!keys) {
      notes.push_back(step_failure_note("foreign keys", keys.error()));
      return;
    }
    bool linked = false;
    std::unordered_set<std::string> seen;
    std::set<std::string> unseen_roots;
    const auto key_table = [&](const std::optional<std::string>& schema, const std::string& name, bool partition) {
      // Names in PostgreSQL's catalog are exact, so a case-insensitive match could only hit a
      // wrong table; the other engines get the lenient lookup.
      const std::string* id =
          inputs.engine == Engine::postgres ? table_map.find_exact(schema, name) : table_map.find(schema, name);
      // A table left out by the cap gets no such note, as the map's truncated text already
      // accounts for it. The set names each partitioned table once, however many partitions have
      // keys.
      if (id == nullptr && partition && !table_map.is_cut(schema, name)) unseen_roots.insert(dotted_name(schema, name));
      return id;
    };
    for (CatalogForeignKey& key : *keys) {
      const std::string* child = key_table(key.schema, key.table, key.from_partition);
      const std::string* parent = key_table(key.ref_schema, key.ref_table, key.to_partition);
      if (child == nullptr || parent == nullptr) continue;
      // Every partition of a table may declare the same key: the table has it once.
      std::string id = edge_id(*child, *parent, key.columns, key.ref_columns);
      // The id is built above, before the column lists are moved into the evidence below.
      if (!seen.insert(id).second) continue;
      std::string detail = key.name.empty() ? "foreign key" : "foreign key " + key.name;
      links.push_back(Edge{std::move(id),
                           *child,
                           *parent,
                           {Evidence{EvidenceKind::declared_fk, std::move(detail), std::move(key.columns),
                                     std::move(key.ref_columns), built_at}}});
      linked = true;
    }
    for (const std::string& root : unseen_roots) notes.push_back(fmt::format(kUnseenPartitionedNote, root));
    // Holds back when a partitioned table was unseen, because then keys do exist and the note
    // would be false. A database without tables gets no note either.
    if (!linked && unseen_roots.empty() && !tables.empty()) notes.emplace_back(kNoForeignKeysNote);
  }

  // A limit of 0 turns the step off without a note. The nodes added here can be the ends of
  // observed and stored links, so this step precedes both.
  void read_lineage() {
    if (inputs.options.max_objects == 0) return;
    auto lineage = read_step([&](SqlSession& session) {
      return read_code_lineage(session, built_at, inputs.options.max_objects, inputs.engine);
    });
    if (!lineage) {
      notes.push_back(step_failure_note("lineage of views, routines and triggers", lineage.error()));
      return;
    }
    std::ranges::move(lineage->nodes, std::back_inserter(nodes));
    std::ranges::move(lineage->edges, std::back_inserter(links));
    std::ranges::move(lineage->notes, std::back_inserter(notes));
  }

  void read_observed() {
    // Built after the lineage step, so the index covers its nodes as well as the tables. The key
    // columns from read_columns go to the link finders along with it.
    const TableNameIndex index = build_name_index(nodes);
    if (inputs.options.statistics) {
      auto reply = read_step([](SqlSession& session) {
        return session.statement_statistics(kStatementsRead, StatementScope::this_database);
      });
      // The reply is handed over whole, failed or not; what there is to say about it comes back in
      // the notes.
      ObservedLinks observed = statistics_links(reply, inputs.engine, index, built_at, key_columns);
      std::ranges::move(observed.edges, std::back_inserter(links));
      std::ranges::move(observed.notes, std::back_inserter(notes));
    }
    if (inputs.options.history) {
      std::ranges::move(history_links(inputs.history_entries, inputs.engine, index, built_at, key_columns),
                        std::back_inserter(links));
    }
  }

  // Runs after read_keys, since the child columns of the declared keys are taken from the links
  // gathered so far.
  void infer_from_names() {
    if (!inputs.options.naming) return;
    std::unordered_map<std::string, const MapNode*> by_id;
    for (const MapNode& node : nodes) by_id.emplace(node.id, &node);
    // Local list that hides the member of the same name; it holds only nodes of kind table whose
    // columns were read.
    std::vector<InferenceTable> tables;
    for (const auto& [id, names] : columns) {
      const auto node = by_id.find(id);
      if (node == by_id.end() || node->second->kind != NodeKind::table) continue;
      tables.push_back(InferenceTable{node->second->schema, node->second->name, inference_columns(id, names)});
    }
    InferredLinks inferred = infer_name_links(tables, declared_fk_child_columns(links), built_at);
    std::ranges::move(inferred.links, std::back_inserter(links));
    std::ranges::move(inferred.notes, std::back_inserter(notes));
  }

  // Views of the names the map keeps and of the build's type names: a wide catalog's columns are held once.
  std::vector<InferenceColumn> inference_columns(const std::string& id, const std::vector<std::string>& names) const {
    // The result points into columns and type_names, so neither may change until infer_name_links
    // has returned.
    std::vector<InferenceColumn> group;
    const auto traits = column_traits.find(id);
    if (traits == column_traits.end()) return group;
    group.reserve(names.size());
    for (std::size_t at = 0; at < names.size(); ++at) {
      // Relies on ColumnRun having filled both lists in step; a name without its traits would read
      // past the end here.
      const ColumnTraits& column = traits->second[at];
      group.push_back(InferenceColumn{names[at], type_names.name(column.type), column.primary_key});
    }
    return group;
  }

  // Empty when the table has no column list or the name isn't in it as spelled: the comparison is
  // exact. The position of the name gives the position of its traits.
  std::optional<std::string> column_type(const std::string& table_id, std::string_view name) const {
    const auto names = columns.find(table_id);
    const auto traits = column_traits.find(table_id);
    if (names == columns.end() || traits == column_traits.end()) return std::nullopt;
    const auto hit = std::ranges::find(names->second, name);
    if (hit == names->second.end()) return std::nullopt;
    return std::string(type_names.name(traits->second[static_cast<std::size_t>(hit - names->second.begin())].type));
  }

  // A stored link returns only if both ends are on this map, so one to a table since dropped or
  // cut by the cap is left out. Where a step found the same link again, dedupe_map merges the two
  // by id.
  void take_stored_links() {
    std::unordered_set<std::string> ids;
    for (const MapNode& node : nodes) ids.insert(node.id);
    for (const StoredEvidence& stored : inputs.stored_links) {
      if (ids.contains(stored.edge.from) && ids.contains(stored.edge.to)) links.push_back(stored.edge);
    }
  }

  // Needed although hidden columns were never listed: foreign keys, statements and stored links
  // bring their own column names. One hidden column in one item is enough to drop the whole link.
  bool names_hidden_column(const Edge& link) const {
    return std::ranges::any_of(link.evidence, [&](const Evidence& item) {
      return std::ranges::any_of(item.from_columns, [&](const std::string& c) { return gate.hides(c); }) ||
             std::ranges::any_of(item.to_columns, [&](const std::string& c) { return gate.hides(c); });
    });
  }

  // A link a check contradicted stays off the map until something stronger
  // than a guess or a join seen in statements says it (a key, code, a
  // person): seeing it joined again is no answer to the check.
  static bool only_guessed_or_seen(const Edge& link) {
    // A single item of another kind, such as a declared key, makes this false. New evidence kinds
    // fall under default and so count as strong enough to overrule a rejection.
    return std::ranges::all_of(link.evidence, [](const Evidence& item) {
      switch (item.kind) {
        case EvidenceKind::inferred_name:
        case EvidenceKind::observed_stats:
        case EvidenceKind::observed_history:
        case EvidenceKind::observed_time:
        case EvidenceKind::cross_engine: return true;
        default: return false;
      }
    });
  }

  void drop_rejected_and_hidden_links() {
    // Must run on merged links. If a guess and a declared key for one link were still two edges,
    // the rejected guess would go on its own; merged, the key keeps the link with all its
    // evidence. A hidden column drops the link whatever its evidence.
    std::erase_if(links, [&](const Edge& link) {
      return (inputs.rejected.contains(link.id) && only_guessed_or_seen(link)) || names_hidden_column(link);
    });
  }

  // Two children joined on the parent key they both hold (payments and
  // rentals of one customer) are siblings, not a reference: a link seen
  // only in statements, whose both ends reference one parent's columns
  // through other links, is dropped.
  void drop_sibling_joins() {
    using End = std::pair<std::string, std::vector<std::string>>;
    // Maps a child's table and columns to the parents' tables and columns they refer to, as told
    // by evidence other than statements; guesses from names count as well.
    std::map<End, std::set<End>> parents;
    for (const Edge& link : links) {
      for (const Evidence& item : link.evidence) {
        if (!item.from_columns.empty() && !is_seen(item.kind))
          parents[{link.from, item.from_columns}].insert({link.to, item.to_columns});
      }
    }
    // Say payments.customer_id and rentals.customer_id both refer to customers.id, and statements
    // join the two directly. Both ends then have (customers, id) among their parents, and the join
    // goes. If either end has no known parent, or the two share none, the link stays.
    std::erase_if(links, [&](const Edge& link) {
      if (link.evidence.empty() ||
          !std::ranges::all_of(link.evidence, [](const Evidence& e) { return is_seen(e.kind); }))
        return false;
      // The strongest item, as dedupe_map has sorted the evidence; its columns stand for the link.
      const Evidence& item = link.evidence.front();
      const auto from = parents.find({link.from, item.from_columns});
      const auto to = parents.find({link.to, item.to_columns});
      if (from == parents.end() || to == parents.end()) return false;
      return std::ranges::any_of(from->second, [&](const End& parent) { return to->second.contains(parent); });
    });
  }

  static bool is_seen(EvidenceKind kind) {
    return kind == EvidenceKind::observed_stats || kind == EvidenceKind::observed_history ||
           kind == EvidenceKind::observed_time;
  }

  // Only columns named by a link that survived the filters become nodes, which is why this runs
  // after them. Run earlier, it would leave nodes for columns whose links were then dropped.
  void add_column_nodes() {
    std::unordered_map<std::string, const MapNode*> by_id;
    for (const MapNode& node : nodes) by_id.emplace(node.id, &node);
    std::map<std::string, MapNode> column_nodes;
    const auto add = [&](const std::string& owner_id, const std::vector<std::string>& names) {
      const auto owner = by_id.find(owner_id);
      if (owner == by_id.end()) return;
      const MapNode& table = *owner->second;
      for (const std::string& name : names) {
        std::string id = node_id(NodeKind::column, table.schema, table.name, name);
        if (column_nodes.contains(id)) continue;
        column_nodes.emplace(id, MapNode{id, NodeKind::column, table.schema, table.name, name, std::nullopt,
                                         std::nullopt, column_type(owner_id, name)});
      }
    };
    for (const Edge& link : links) {
      for (const Evidence& item : link.evidence) {
        add(link.from, item.from_columns);
        add(link.to, item.to_columns);
      }
    }
    // Appended only now: by_id points into nodes, and a push_back during the loops could move the
    // vector and leave those pointers dangling.
    for (auto& [id, node] : column_nodes) nodes.push_back(std::move(node));
    // Covers nodes from earlier steps too, which may carry a column without any link naming it.
    std::erase_if(nodes, [&](const MapNode& node) { return node.column && gate.hides(*node.column); });
  }
};

}  // namespace

std::string format_thousands(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 has 6
    // left at index 1 and 3 left at index 4, which gives 1,234,567. The test on the index keeps
    // 123 from becoming ",123".
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

// The wording is a contract with failed_step_notes, which recognizes these notes by their text;
// change both together.
std::string step_failure_note(std::string_view label, const AppError& error) {
  if (error.kind == ErrorKind::timeout) return fmt::format("{} timed out after 30 s", label);
  std::string_view line = error.message;
  // Without a line break find returns npos, and substr then keeps the whole message.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Masked before the text is shortened, since a secret cut in half might no longer be recognized
  // as one.
  const std::string masked = mask_secrets(line);
  return fmt::format("{} unavailable: {}", label, first_chars(masked, kNoteChars));
}

// Picks out the notes that tell of a failed step; other notes, such as the one on missing foreign
// keys, are passed over. The labels must match those given to step_failure_note, or a failure goes
// unlisted.
std::vector<std::string> failed_step_notes(const DataMap& map) {
  static constexpr std::string_view kStepLabels[] = {"row and size estimates", "column list", "foreign keys",
                                                     "lineage of views, routines and triggers", "statement statistics"};
  // An engine that keeps no statement statistics (SQLite) gets this note on every build: nothing failed.
  static const std::string kNoStatistics =
      step_failure_note("statement statistics", not_available_error("Statement statistics"));
  std::vector<std::string> failed;
  for (const std::string& note : map.notes) {
    // Checked first, because this note also begins with "statement statistics unavailable: " and
    // would otherwise count as a failure.
    if (note == kNoStatistics) continue;
    const bool from_a_step = std::ranges::any_of(kStepLabels, [&](std::string_view label) {
      return note == fmt::format("{} timed out after 30 s", label) ||
             note.starts_with(fmt::format("{} unavailable: ", label));
    });
    if (from_a_step) failed.push_back(note);
  }
  return failed;
}

// Merges nodes and links by id and returns both in id order, which the maps provide. The order of
// the input matters: the first node or link with an id is kept, and later ones only add to it.
std::pair<std::vector<MapNode>, std::vector<Edge>> dedupe_map(std::vector<MapNode> nodes, std::vector<Edge> links) {
  std::map<std::string, MapNode> filed_nodes;
  for (MapNode& node : nodes) {
    auto [at, added] = filed_nodes.try_emplace(node.id, node);
    if (added) continue;
    MapNode& filed = at->second;
    // Fills gaps only: if the first node has 500 rows and no size and a second has 700 rows and
    // 8192 bytes, the result has 500 rows and 8192 bytes.
    if (!filed.row_estimate) filed.row_estimate = node.row_estimate;
    if (!filed.size_bytes) filed.size_bytes = node.size_bytes;
    if (!filed.detail) filed.detail = std::move(node.detail);
  }
  std::map<std::string, Edge> filed_links;
  for (Edge& link : links) {
    // A link without evidence, or with an end that is no node, is dropped here, so the later
    // filters can count on at least one item per link.
    if (link.evidence.empty() || !filed_nodes.contains(link.from) || !filed_nodes.contains(link.to)) continue;
    auto [at, added] = filed_links.try_emplace(link.id, link);
    if (added) continue;
    std::vector<Evidence>& evidence = at->second.evidence;
    for (Evidence& item : link.evidence) {
      // Two items are the same when kind and detail agree; time and columns are not compared, so
      // the earlier item stays as it was.
      const bool present = std::ranges::any_of(
          evidence, [&](const Evidence& old) { return old.kind == item.kind && old.detail == item.detail; });
      if (!present) evidence.push_back(std::move(item));
    }
  }
  std::pair<std::vector<MapNode>, std::vector<Edge>> result;
  for (auto& [id, node] : filed_nodes) result.first.push_back(std::move(node));
  for (auto& [id, link] : filed_links) {
    // Strongest evidence first, with items of equal strength in the order they were found.
    // drop_sibling_joins relies on this when it takes the front item.
    std::ranges::stable_sort(link.evidence, [](const Evidence& a, const Evidence& b) {
      return evidence_strength(a.kind) > evidence_strength(b.kind);
    });
    result.second.push_back(std::move(link));
  }
  return result;
}

namespace {

// The order of the calls below is part of the result. Merging comes before the filters, which
// judge a link by all its evidence, and rejected links go before the sibling check, so that a
// rejected guess can't serve as proof of a common parent.
Result<DataMap> assemble_map(TaskRuntime& runtime, const BuildInputs& inputs) {
  Build build(runtime, inputs);
  build.built_at = utc_now_rfc3339();
  auto gate = hidden_gate(runtime, inputs);
  if (!gate) return fail(std::move(gate).error());
  build.gate = std::move(*gate);

  auto listed = list_tables_within(inputs.driver, inputs.options.step_limit);
  if (!listed) return fail(std::move(listed).error());
  build.tables = std::move(*listed);
  // Sorted before the cut, so that the same tables are kept on every build of an unchanged
  // database.
  std::ranges::stable_sort(build.tables, table_order);
  DataMap map;
  if (build.tables.size() > inputs.options.max_tables) {
    // With a limit of 2,000 and 12,500 tables this reads "showing 2,000 of 12,500 tables". It must
    // be written before the resize, which loses the full count.
    map.truncated = fmt::format("showing {} of {} tables", format_thousands(inputs.options.max_tables),
                                format_thousands(build.tables.size()));
    // The names past the cap are recorded before they are cut off, so that TableMap can tell a
    // left-out table from an unknown one.
    for (std::size_t at = inputs.options.max_tables; at < build.tables.size(); ++at)
      build.table_map.insert_cut(build.tables[at].schema, build.tables[at].name);
    build.tables.resize(inputs.options.max_tables);
    build.capped = true;
  }

  build.read_estimates();
  build.read_columns();
  build.read_keys();
  build.read_lineage();
  build.read_observed();
  build.infer_from_names();
  build.take_stored_links();
  auto [nodes, links] = dedupe_map(std::move(build.nodes), std::move(build.links));
  build.nodes = std::move(nodes);
  build.links = std::move(links);
  build.drop_rejected_and_hidden_links();
  build.drop_sibling_joins();
  build.add_column_nodes();
  // The column nodes were appended behind the sorted ones, so the nodes are sorted once more. The
  // links need no second sort: dedupe_map ordered them, and erasing keeps the order.
  std::ranges::stable_sort(build.nodes, [](const MapNode& a, const MapNode& b) { return a.id < b.id; });
  map.built_at = std::move(build.built_at);
  map.nodes = std::move(build.nodes);
  map.edges = std::move(build.links);
  map.notes = std::move(build.notes);
  map.columns = std::move(build.columns);
  return map;
}

}  // namespace

Result<DataMap> build_map(TaskRuntime& runtime, const BuildInputs& inputs) {
  Result<DataMap> map = assemble_map(runtime, inputs);
  // A build reads the catalog in large transient rows (the hidden-column
  // catalog alone has a row per column of the database) and works on a
  // copy of every column's type: once its working state is gone, what it
  // freed is given back, or a window would hold it for the rest of its life.
  release_freed_memory();
  return map;
}

}  // namespace pelmar
