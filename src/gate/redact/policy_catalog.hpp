// PolicyCatalog: what the redaction policy knows of one connection's
// database, read once and then shared read-only. Every key and member is a
// Unicode lower-cased, unqualified name (no schema; columns without their
// table). This header also holds the pure steps that fill it from catalog
// rows, so that the reads (gate/policy) only fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/app_error.hpp"
#include "gate/readonly/call_arguments.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

struct RedactionPolicy;
struct TableComments;

using NameSet = std::unordered_set<std::string>;
using NamesByTable = std::unordered_map<std::string, NameSet>;

// A catalog read's refusal of a catalog past what it can hold or check.
inline constexpr std::string_view kCatalogTooLarge = "the catalog is too large to check";

// The most text of names the compact sets below hold: their offsets are 32
// bits, so a name past it would be found at the wrong place.
inline constexpr std::size_t kNamesTextLimit = 0xFFFF'FFFF;

// A set of names for catalogs of hundreds of thousands of columns: each
// name's text held once in one buffer and found through an open-addressed
// table of the names' numbers, instead of a node and a string per name.
// Numbers follow the order of insertion. A name that would take the text
// past its limit is not added, and the insert says so.
class ColumnNames {
 public:
  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const ColumnNames* names, std::uint32_t at) : names_(names), at_(at) {}
    std::string_view operator*() const { return names_->name(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const ColumnNames* names_ = nullptr;
    std::uint32_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  ColumnNames() = default;
  explicit ColumnNames(std::size_t text_limit) : text_limit_(text_limit) {}
  ColumnNames(std::initializer_list<std::string_view> names);

  // The name's number, and whether it was added now; none when the name is
  // new and its text doesn't fit.
  std::optional<std::pair<std::uint32_t, bool>> insert(std::string_view name);
  std::optional<std::uint32_t> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  std::string_view name(std::uint32_t number) const;
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::uint32_t>(ends_.size())}; }
  // Gives back what growing left unused, once a read is done.
  void shrink_to_fit();

  friend bool operator==(const ColumnNames& names, const NameSet& set);

 private:
  std::size_t slot_of(std::string_view name) const;
  void grow();

  std::size_t text_limit_ = kNamesTextLimit;
  std::string text_;                  // every name, one after the other
  std::vector<std::uint32_t> ends_;   // where each name's text ends
  std::vector<std::uint32_t> slots_;  // a name's number + 1, 0 for a free slot
};

// The types of columns by "relation.column" (PostgreSQL, format_type's
// names), kept compact for catalogs of hundreds of thousands of columns:
// each relation's name and each type's held once, a column's name once in
// one buffer, one entry of numbers per column and type in one sorted
// vector. A relation's name may hold dots, so a key is looked up at each
// of its dots. Entries added after seal() are found too, by a scan of the
// unsorted tail, so a lookup never misses one; seal() once the read is done.
// Each of the three texts (relations, columns, types) holds at most the limit.
class ColumnTypes {
 public:
  ColumnTypes() = default;
  explicit ColumnTypes(std::size_t text_limit);
  ColumnTypes(std::initializer_list<std::pair<const std::string, NameSet>> entries);

  // `key` is "relation.column"; one without a dot names no column and is
  // passed over. False, and nothing added, when a name's text doesn't fit.
  [[nodiscard]] bool add(std::string_view key, std::string_view type);
  [[nodiscard]] bool add(std::string_view relation, std::string_view column, std::string_view type);
  void seal();

  bool contains(std::string_view key) const;
  // The types of `key`; empty when it has none.
  NameSet at(std::string_view key) const;
  // The same as views of the names kept here, valid while this lives unchanged.
  std::vector<std::string_view> types_of(std::string_view key) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint32_t relation = 0;
    std::uint32_t column_start = 0;
    std::uint32_t column_size = 0;
    std::uint32_t type = 0;
  };
  std::string_view column_of(const Entry& entry) const;
  template <class Visit>
  void visit_key(std::string_view key, Visit visit) const;
  template <class Visit>
  void visit_column(std::uint32_t relation, std::string_view column, Visit visit) const;

  std::vector<Entry> entries_;  // sorted by relation, column, then type, up to sorted_
  std::size_t sorted_ = 0;
  std::size_t text_limit_ = kNamesTextLimit;
  std::string column_text_;
  ColumnNames relations_;
  ColumnNames types_;
};

struct ViewEntry {
  std::string name;  // as the catalog spells it
  std::optional<std::string> schema;
  TableKind kind = TableKind::view;  // view or materializedView
};

// One operator of the database's own: its operand types as format_type
// names them ("-" for none); `loose` when one is a pseudo, domain or
// composite type, whose takers the names don't tell. `computes_only`: its
// function is an extension's, listed as computing from its arguments alone.
struct OperatorOperands {
  std::string left;
  std::string right;
  bool loose = false;
  bool computes_only = false;
};

// One overload of a listed built-in function (PostgreSQL): its parameter
// and result types as format_type names them (a set-returning one's: of
// its rows).
struct BuiltInOverload {
  std::vector<std::string> parameters;
  std::string result;
  bool variadic = false;
};

// PostgreSQL: the filter row security adds to a scan of one table for the
// login the catalog was read as, as the plan of `SELECT 1 FROM ONLY t`
// shows it: its conjuncts, qualified by `alias`.
struct RowPolicyFilter {
  std::string schema;
  std::string alias;
  std::vector<std::string> conjuncts;
};

struct PolicyCatalog {
  NameSet hidden_columns;
  NameSet tables_with_hidden;
  NameSet relations;
  std::unordered_map<std::string, std::vector<ViewEntry>> views;
  std::unordered_map<std::string, std::vector<std::string>> matview_definitions;  // PostgreSQL only
  NameSet routines;
  // PostgreSQL: the signatures of those routines by name, the implicit
  // casts ("source>target") and every column's types by "relation.column"
  // (of any schema), so that a plan's unqualified call of a built-in's
  // name can be shown to be none of them.
  std::unordered_map<std::string, std::vector<RoutineParameters>> routine_signatures;
  std::set<std::string> implicit_casts;
  ColumnTypes column_types;
  NameSet uncheckable_relations;  // PostgreSQL; SQLite shadow tables of virtual tables with hidden columns
  NameSet views_reading_hidden;   // PostgreSQL; MariaDB through a hidden sequence
  // Views whose dependencies (PostgreSQL) or definitions' names (MariaDB)
  // are all visible columns of tables the check can judge, through views of
  // the same kind; no routine.
  NameSet views_reading_visible_only;
  // Every column name of every relation: a word after `alias.` that is none
  // of them is a function applied to the whole row.
  ColumnNames column_names;
  // Operators defined in the database (PostgreSQL): run user code like a routine.
  NameSet operators;
  // What each of them takes, by name, so that a plan's operator is told
  // from a built-in of the same name by its operands' types.
  std::unordered_map<std::string, std::vector<OperatorOperands>> operator_operands;
  // Those whose function is written in SQL or a procedural language (not
  // C): such code may read tables. `folded_operators`: of them, the
  // IMMUTABLE ones, which the planner may run and fold out of its plan.
  NameSet written_operators;
  NameSet folded_operators;
  // Of them, those whose code, estimators, negator or commutator (which
  // planning may run) aren't all the server's own or listed extension
  // routines known to act only inside a read.
  NameSet planning_operators;
  // SQL functions of the database's own whose every overload computes
  // from its arguments alone through listed built-ins, reading no
  // relation: a call of one is judged by its arguments, as a built-in's is.
  NameSet plain_routines;
  // Names every routine of which is an extension's, listed as computing
  // from its arguments alone: a call of one is judged by its arguments too.
  NameSet extension_routines;
  // The overloads of the listed built-ins by name, so that a plan's call of
  // one is typed by the arguments it is given.
  std::unordered_map<std::string, std::vector<BuiltInOverload>> built_in_overloads;
  // Sequences whose values a hidden column takes (PostgreSQL: owned by it
  // as serial or identity, or named by its default, as the catalog links
  // them; MariaDB: named by its default): their values are the column's.
  NameSet hidden_sequences;
  // Tables and views a hidden column takes values from: a trigger, a
  // procedure or a function a default or one of them calls reads them into
  // it (the tables holding hidden columns are judged by their columns).
  NameSet hidden_feeds;
  // SQLite full-text tables holding a hidden column: their helper functions
  // and MATCH read through the module's own statements.
  NameSet fulltext_tables;
  // Casts, domain checks, type or operator family functions of the
  // database's own (PostgreSQL): code a plan can reach without showing a
  // call. An extension's routine listed as computing from its arguments
  // alone doesn't count.
  bool type_code = false;
  // Tables with triggers of the database's own (PostgreSQL): a change to
  // one runs routines no plan shows.
  NameSet triggered_relations;
  // Relations whose indexes, constraints, policies, statistics, partition
  // key or column types reach code that isn't the server's own, or that
  // have partitions or children (PostgreSQL): planning a read of one may
  // run that code, so the planning walk judges it first.
  NameSet coded_relations;
  // PostgreSQL: the tables with row security the login reads, [schema,
  // name] as the catalog spells them.
  std::vector<std::pair<std::string, std::string>> row_security_tables;
  // Tables with row security by name, where their filter was read alone
  // (no subplan, one table of that name with row security).
  std::unordered_map<std::string, RowPolicyFilter> row_policy_filters;
  // PostgreSQL: the name of every index, of any schema. The statistics of
  // an index's expressions are kept under its name, as a table's are.
  NameSet index_names;
  // Filled by a catalog read the engine answered: one that finds no relation
  // is an empty database, not settings that couldn't be read.
  bool from_engine = false;
  // Every routine, view and relation name the planning check looks up is
  // one a word of a text holds whole: learned once where the catalog is
  // kept (mark_plain_names), unknown (false) otherwise.
  bool plain_names = false;
};

// One catalog row: the cells of one result row.
using CatalogRow = std::vector<nlohmann::json>;

// The driver listings: tables and views, the column lists, the routines.
// Column names past what the catalog holds refuse it (kCatalogTooLarge).
Result<void> index_policy_listings(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                   const std::vector<TableInfo>& tables, const std::vector<TableComments>& columns,
                                   const std::vector<std::string>& routines);

// A routine text ("sales"."Total"(integer)) reduced to its bare lower-case name.
std::string routine_name_of(std::string_view routine);

// A child table and its parent, lower-cased.
struct InheritancePair {
  std::string child;
  std::string parent;
};

// Fills a catalog from PostgreSQL's rows of relations and columns one at a
// time, as they stream from the server, keeping nothing of a row: [schema,
// relname, relkind, attname, attgenerated, type] for a column (attname null
// for a relation, relkind "i" or "I" for an index, "row security" for a
// table with row security the login reads), and [null, null, null, attname,
// …] for each column name of the database. Only the columns of inheritance
// children are held until finish(), which closes over inheritance and
// leaves the catalog whole. The catalog and policy must outlive it. Names
// past what the catalog holds refuse it: from then on rows are passed over,
// and finish() answers kCatalogTooLarge instead of a catalog.
class PgColumnIndexer {
 public:
  PgColumnIndexer(PolicyCatalog& catalog, const RedactionPolicy& policy,
                  const std::vector<CatalogRow>& inheritance_rows);
  void take(const CatalogRow& row);
  void take_column_name(const CatalogRow& row);
  void take_relation(const CatalogRow& row);
  Result<void> finish();

 private:
  PolicyCatalog& catalog_;
  const RedactionPolicy& policy_;
  std::vector<InheritancePair> pairs_;
  NameSet children_;
  NamesByTable child_columns_;
  NamesByTable generated_columns_;
  NamesByTable hidden_by_table_;
  NameSet far_;
  bool too_large_ = false;
};

// PostgreSQL rows [schema, relname, relkind, attname, attgenerated, type] and
// [child, parent].
Result<void> index_policy_catalog(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                  const std::vector<CatalogRow>& column_rows,
                                  const std::vector<CatalogRow>& inheritance_rows);

// PostgreSQL rows [null, null, null, attname, …]: each column name of the
// database once (other rows are passed over).
Result<void> index_column_names(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// PostgreSQL rows [view, "rel" or "proc", referenced, column or null].
void mark_dependent_objects(PolicyCatalog& catalog, const std::vector<CatalogRow>& dependency_rows);

// PostgreSQL rows ["extension routine", name, "extension|signature"] for
// each routine an extension holds and ["built-in overload", name,
// "variadic|result|type|type…"] for each listed built-in; an operator's row
// ends in the extension and signature of its function, empty for none.
// PostgreSQL rows ["routine" or "operator", name]: every routine (aggregates
// and window functions too) and operator outside the system schemas; a row
// ["type code", …] when casts, domains or types of the database's own call
// routines; ["trigger", table] for each trigger of the database's own;
// ["signature", name, "defaults|loose|type|type…"] for each routine,
// ["implicit cast", source, target] for each implicit cast, ["operator",
// name, "left|right|loose|written|immutable|extension|signature"] and ["sql body", name, body]
// for each SQL function; ["owned sequence", sequence, column] for each
// sequence a column owns or its default names, ["sequence", name] for every
// sequence and ["unattributed sequence", table, column] for a default that
// calls a sequence function the catalog links to no sequence (then every
// sequence is taken as the column's); ["trigger sequence", sequence, table]
// for each sequence the catalog links to a trigger or its function and
// ["trigger body", table, function, body or null] for each trigger function.
void index_user_code(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// Rows of the code that may fill a hidden column, on any engine:
// ["sequence", name]; ["routine", name, "p" (a procedure) or another kind,
// language, body or null]; ["trigger", table, function or null, body or
// null] (a body of its own, or its function's); ["default", table, column,
// routine the default calls]; ["domain default", table, column, routine or
// sequence, "routine" or "sequence"] for each column of a domain whose
// default names one; ["code unseen", what] where the login can't read some
// of it. Everything a body that may fill a hidden column reads is as hidden
// as the column: its sequences go into hidden_sequences, its other
// relations into hidden_feeds; a body that can't be followed may read any.
void index_hidden_feeds(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// SQLite rows [name, "virtual" or "shadow", creation text] of pragma_table_list.
void index_virtual_tables(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// MariaDB rows ["sequence", name] of every sequence, ["default", table,
// column, default text] of the columns with a default and ["view", name,
// null, definition]: the sequences the defaults of hidden columns name, and
// the views that name one of them or such a view.
void index_sequence_defaults(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// The same MariaDB rows: the views whose definitions name no hidden column,
// sequence, routine or relation the check can't judge, through other views.
void mark_mysql_views_reading_visible_only(PolicyCatalog& catalog, const RedactionPolicy& policy,
                                           const std::vector<CatalogRow>& rows);

// PostgreSQL rows [matview name, definition].
void index_matview_definitions(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// Rows [table, generated column] of MySQL, SQLite and SQL Server, and
// [table, alias, key column] of the names a key is also read by (MariaDB's
// _rowid; SQLite's sqlite_sequence, which keeps AUTOINCREMENT keys).
void index_generated_columns(PolicyCatalog& catalog, const std::vector<CatalogRow>& rows);

// The plan of `SELECT 1 FROM ONLY schema.table` (EXPLAIN (VERBOSE, FORMAT
// JSON)) as the row security filter of that table; a plan of another shape
// leaves none, and a second table of the name takes the name's away.
void index_row_policy_filter(PolicyCatalog& catalog, std::string_view schema, std::string_view table,
                             const nlohmann::json& explained);

// The rows of one statement's JSON result ({columns, rows} or {resultSets}),
// moved out of it when it is handed over: a large catalog is held once.
std::vector<CatalogRow> result_rows_of(nlohmann::json result);

}  // namespace pelmar
