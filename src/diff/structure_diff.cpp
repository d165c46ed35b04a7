/*
 * Turns two lists of table snapshots into plan items: up statements that make the current side
 * like the desired one, and down statements that go back. run() ranks the tables by their foreign
 * keys, pairs those of the two sides, plans creates and drops for the rest, and compares the pairs
 * part by part. A method opens an item with new_plan_item, pushes statements with a phase and a
 * rank, and closes it with finish_plan_item. A statement that can't be made travels as a refusal
 * with its reason. The free functions at the end hold the shared name rules and build SQL text;
 * nothing here runs a statement.
 */
#include "diff/structure_diff.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <utility>

#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "ddl/guard/guard.hpp"
#include "diff/expressions.hpp"
#include "diff/plan.hpp"
#include "diff/table_order.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/sql_literals.hpp"
#include "text/text.hpp"
#include "typemap/type_mapping.hpp"

namespace pelmar {

namespace {

using StatementOrReason = StatementResult;

// Lets a function that returns a statement or a reason give the reason in one short return.
Unexpected<std::string> refuse(std::string reason) { return Unexpected<std::string>(std::move(reason)); }

// The separator goes between parts only, so one part comes back unchanged and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) out += separator;
    out += parts[index];
  }
  return out;
}

std::vector<std::string> quoted(const std::vector<std::string>& names, QuoteIdent quote) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(quote(name));
  return out;
}

// Index of a side's tables by the name rule's equality class: the name on
// PostgreSQL, its ASCII lower case elsewhere; entries keep list order.
class TableIndex {
 public:
  // Keeps pointers into the caller's vector, which must stay alive and unresized while the index
  // is in use. One key can hold several tables, such as those with the same name in different
  // schemas.
  TableIndex(const std::vector<TableSnap>& tables, SqlEngine engine) : tables_(tables), engine_(engine) {
    for (const auto& table : tables) by_name_[class_of(table.table.name)].push_back(&table);
  }
  // An unknown name gives a shared empty list instead of a null, so callers can loop over the
  // result or take its size without a check.
  const std::vector<const TableSnap*>& named(std::string_view name) const {
    static const std::vector<const TableSnap*> kNone;
    const auto found = by_name_.find(class_of(name));
    return found == by_name_.end() ? kNone : found->second;
  }

 private:
  // Lowers ASCII letters only, to agree with same_name. name_key lowers Unicode letters too, so
  // the two keys can't stand in for one another.
  std::string class_of(std::string_view name) const {
    return engine_ == SqlEngine::postgres ? std::string(name) : ascii_lowered(name);
  }
  const std::vector<TableSnap>& tables_;
  SqlEngine engine_;
  std::unordered_map<std::string, std::vector<const TableSnap*>> by_name_;
};

// Looks first for the same name with the same schema, or with no schema on both sides. run() calls
// it in both directions with the two indexes swapped, so a change to the rule must give the same
// pairs either way round.
const TableSnap* find_paired_table(const TableSnap& table, const TableIndex& own, const TableIndex& other,
                                   SqlEngine engine) {
  const auto& candidates = other.named(table.table.name);
  for (const TableSnap* candidate : candidates) {
    if (!table.table.schema) {
      if (!candidate->table.schema) return candidate;
    } else if (candidate->table.schema && same_name(*candidate->table.schema, *table.table.schema, engine)) {
      return candidate;
    }
  }
  // Falls back to the name alone when it is unambiguous: app.users pairs with dbo.users if each
  // side has a single users. With two of them on either side a guess could compare the wrong
  // tables, so the table stays unpaired.
  if (candidates.size() == 1 && own.named(table.table.name).size() == 1) return candidates.front();
  return nullptr;
}

std::string kind_text(TableKind kind) { return std::string(table_kind_word(kind)); }

std::string default_text(const std::optional<std::string>& value) { return value ? *value : "none"; }

// A default of blanks counts as no default, both in comparisons and where statements are made.
bool has_text(const std::optional<std::string>& value) { return value && !trim_unicode_white_space(*value).empty(); }

// The comparison form of a default: none when missing, blank or NULL.
std::optional<std::string> default_form(const std::optional<std::string>& value) {
  // A column with DEFAULT NULL behaves like one without a default, so both give none here and
  // don't show up as a change.
  if (!has_text(value)) return std::nullopt;
  std::string normal = normalize_expression(*value);
  if (normal == "null") return std::nullopt;
  return normal;
}

// Makes case and the amount of white space irrelevant: "Character   Varying(20)" becomes
// "character varying(20)". White space isn't removed altogether, so "int (11)" and "int(11)" stay
// different.
std::string type_form(std::string_view type) {
  std::string joined;
  for (const auto word : white_space_words(type)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return unicode_lower(joined);
}

// MySQL quotes the names in the CHECK texts it reports.
std::string without_backquotes(std::string_view text) {
  std::string out;
  // Flips at each single quote, so a doubled quote inside a literal flips twice and leaves the
  // state as it was. Backquotes within a literal are data and stay: `a` <> '`' becomes a <> '`'.
  bool literal = false;
  for (const char c : text) {
    if (c == '\'') literal = !literal;
    if (c != '`' || literal) out += c;
  }
  return out;
}

// A plain decimal literal without its trailing fraction zeros ("0.00" is "0").
std::optional<std::string> numeric_form(std::string_view text) {
  // Gives none for whatever isn't a plain decimal, and same_default then compares the texts
  // instead. "1.50" gives "1.5" and "1." gives "1", while ".5", "1e3" and "+2" give none.
  if (text.empty()) return std::nullopt;
  std::size_t index = text.front() == '-' ? 1 : 0;
  // Remembers where the digits begin, which tells a lone "-" or a leading point from a number.
  const std::size_t digits = index;
  while (index < text.size() && text[index] >= '0' && text[index] <= '9') ++index;
  if (index == digits) return std::nullopt;
  std::string out(text.substr(0, index));
  if (index < text.size()) {
    if (text[index] != '.') return std::nullopt;
    std::string fraction(text.substr(index + 1));
    if (!std::ranges::all_of(fraction, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // The point is written only when digits are left after it, so "2.00" and "2" end up equal.
    if (!fraction.empty()) out += "." + fraction;
  }
  return out;
}

// An identity on one side only is a difference; with both present, letter case doesn't count.
bool same_identity(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return ascii_lowered(*a) == ascii_lowered(*b);
}

// Follows the same rule for a missing value as same_identity, but compares the normalized
// expressions.
bool same_generated(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return normalize_expression(*a) == normalize_expression(*b);
}

std::string blanked(std::string_view text) { return blank_control_chars(text); }

ColumnDef column_def(const StructColumn& column) {
  return ColumnDef{column.name,          column.data_type, column.nullable, false,
                   column.default_value, column.extra,     column.comment};
}

// Names the column as it is to become and passes the type it replaces as the last member.
// altered_column calls this twice with the columns swapped, once for the up statement and once for
// the down.
DdlOp alter_column_op(const TableInfo& table, const StructColumn& to_become, const StructColumn& replaced) {
  return DdlOp{DdlOp::AlterColumn{table, to_become.name, to_become.data_type, to_become.nullable,
                                  to_become.default_value, to_become.extra, to_become.comment, replaced.data_type}};
}

// Asks for support before rendering, so an operation the engine can't do comes back as a reason
// and render_ddl isn't called for it.
StatementOrReason checked_op(const DdlOp& op, SqlEngine engine) {
  if (auto reason = check_ddl_op_support(op, engine)) return refuse(*reason);
  return render_ddl(op, engine);
}

std::string_view type_change_note(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql:
      return "MySQL: a type change usually copies the whole table (ALGORITHM=COPY) and blocks writes while it runs.";
    case SqlEngine::postgres:
      return "PostgreSQL: a type change rewrites the whole table under an ACCESS EXCLUSIVE lock (reads and writes "
             "wait) unless the types are binary-compatible.";
    case SqlEngine::mssql:
      return "SQL Server: ALTER COLUMN takes a schema-modification lock and may touch every row (size-of-data).";
    // SQLite gets no text: altered_column turns its column changes into a refusal before this note
    // would be added.
    case SqlEngine::sqlite: break;
  }
  return {};
}

std::string_view index_build_note(SqlEngine engine) {
  switch (engine) {
    case SqlEngine::mysql:
      return "MySQL: most index adds are built in place and allow writes, but the statement commits immediately.";
    case SqlEngine::postgres:
      return "PostgreSQL: CREATE INDEX blocks writes to the table (SHARE lock) while it builds; on a big table build "
             "it with CREATE INDEX CONCURRENTLY outside the migration.";
    case SqlEngine::sqlite: return "SQLite: the build locks the whole database file for writing.";
    case SqlEngine::mssql:
      return "SQL Server: an offline index build blocks writes to the table while it runs (WITH (ONLINE = ON) needs "
             "Enterprise / Developer).";
  }
  return {};
}

std::string_view constraint_kind_text(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::primary: return "primary key";
    case ConstraintKind::unique: return "unique constraint";
    case ConstraintKind::check: return "check constraint";
  }
  return "constraint";
}

// Maps the snapshot's kinds to those of the DDL code. Foreign keys are kept in a separate list of
// the structure, so their callers pass ConstraintDefKind::foreign themselves.
ConstraintDefKind def_kind(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::primary: return ConstraintDefKind::primary;
    case ConstraintKind::unique: return ConstraintDefKind::unique;
    case ConstraintKind::check: return ConstraintDefKind::check;
  }
  return ConstraintDefKind::check;
}

// One structure diff: the engine, its quoting and the rank table.
class StructureDiff {
 public:
  // Meant for one run: the plan items gather in builder_ and the ranks in ranks_, and run() moves
  // the items out at its end.
  StructureDiff(SqlEngine engine, bool include_drops, bool translated)
      : engine_(engine),
        include_drops_(include_drops),
        translated_(translated),
        quote_(dialect_for(engine).quote_ident) {
    builder_.engine = engine;
  }

  // Pairing is finished for the whole list before the first table item is made, because whether a
  // table is created or dropped can depend on the partitions of a pair found later.
  std::vector<PlanItem> run(const std::vector<TableSnap>& desired, const std::vector<TableSnap>& current) {
    // Has to come first: the items that follow read ranks_ and table_count_, beginning with the
    // down statement of a new schema.
    rank_tables(desired, current);
    created_schemas(desired, current);
    const TableIndex desired_index(desired, engine_);
    const TableIndex current_index(current, engine_);
    // shown_name needs both indexes. They are locals of this function, so the pointers are cleared
    // again before it returns.
    indexes_ = {&desired_index, &current_index};
    std::vector<std::pair<const TableSnap*, const TableSnap*>> pairs;
    std::vector<const TableSnap*> unpaired_desired;
    std::vector<const TableSnap*> unpaired_current;
    for (const auto& table : desired) {
      if (const TableSnap* pair = find_paired_table(table, desired_index, current_index, engine_))
        pairs.emplace_back(&table, pair);
      else
        unpaired_desired.push_back(&table);
    }
    // Only the tables without a partner are gathered here, since the loop above has already
    // recorded the pairs.
    for (const auto& table : current) {
      if (!find_paired_table(table, current_index, desired_index, engine_)) unpaired_current.push_back(&table);
    }
    // A plain table on one side that is a partition on the other is attached
    // or detached with its partitioned table, never created or dropped.
    const std::vector<const SnapPartition*> desired_partitions = paired_partitions(pairs, true);
    const std::vector<const SnapPartition*> current_partitions = paired_partitions(pairs, false);
    // A table that the current side holds as a partition is skipped; diff_partitions plans its
    // detaching when it reaches the pair that owns it.
    for (const TableSnap* table : unpaired_desired) {
      if (!find_partition(current_partitions, table->table)) created_table(*table);
    }
    for (const TableSnap* table : unpaired_current) {
      if (!find_partition(desired_partitions, table->table)) dropped_table(*table);
    }
    // Statements name the current table, as that is the one that exists when they run. The rank is
    // taken from the desired table's name.
    for (const auto& [want, have] : pairs) {
      diff_columns(*want, *have);
      diff_primary_key(*want, *have);
      diff_constraints(*want, *have);
      diff_indexes(*want, *have);
      diff_foreign_keys(*want, *have);
      diff_partitions(*want, *have, unpaired_desired, unpaired_current);
    }
    indexes_ = {};
    return std::move(builder_.items);
  }

 private:
  // ------------------------------------------------------- partitions --

  std::vector<const SnapPartition*> paired_partitions(
      const std::vector<std::pair<const TableSnap*, const TableSnap*>>& pairs, bool desired_side) const {
    std::vector<const SnapPartition*> out;
    // The empty list for other engines makes the lookups in run() find nothing, so their tables
    // are created and dropped in the plain way.
    if (engine_ != SqlEngine::postgres) return out;
    for (const auto& [want, have] : pairs) {
      const TableSnap& table = desired_side ? *want : *have;
      // An absent list is different from an empty one in the record, but here both add nothing.
      if (!table.partitions) continue;
      for (const SnapPartition& partition : *table.partitions) out.push_back(&partition);
    }
    return out;
  }

  // Stricter than find_paired_table: a schema given on one side only makes two tables different,
  // and there is no fallback to the name alone.
  bool same_table(const TableInfo& a, const TableInfo& b) const {
    if (!same_name(a.name, b.name, engine_)) return false;
    if (!a.schema || !b.schema) return !a.schema && !b.schema;
    return same_name(*a.schema, *b.schema, engine_);
  }

  const SnapPartition* find_partition(const std::vector<const SnapPartition*>& partitions,
                                      const TableInfo& table) const {
    for (const SnapPartition* partition : partitions) {
      if (same_table(partition->table, table)) return partition;
    }
    return nullptr;
  }

  bool listed_among(const std::vector<const TableSnap*>& tables, const TableInfo& table) const {
    return std::ranges::any_of(tables, [&](const TableSnap* t) { return same_table(t->table, table); });
  }

  std::string qualified(const TableInfo& table) const { return qualify_name(table, quote_); }

  // `bound` holds the whole clause, such as DEFAULT or FOR VALUES IN ('eu'). A partition that is
  // partitioned itself gets its key after it: ... DEFAULT PARTITION BY LIST (region).
  std::string create_partition_sql(const SnapPartition& partition) const {
    std::string sql = "CREATE TABLE " + qualified(partition.table) + " PARTITION OF " + qualified(partition.parent) +
                      " " + partition.bound;
    if (partition.key) sql += " PARTITION BY " + *partition.key;
    return sql;
  }

  // Attaching has to restate the bound and detaching doesn't, so undoing a detach needs the
  // partition record of the current side.
  std::string attach_sql(const SnapPartition& partition) const {
    return "ALTER TABLE " + qualified(partition.parent) + " ATTACH PARTITION " + qualified(partition.table) + " " +
           partition.bound;
  }

  std::string detach_sql(const SnapPartition& partition) const {
    return "ALTER TABLE " + qualified(partition.parent) + " DETACH PARTITION " + qualified(partition.table);
  }

  std::string drop_sql(const TableInfo& table) const { return render_ddl(DdlOp{DdlOp::DropTable{table}}, engine_); }

  // A partition's statements: detached early, before columns change, and
  // attached once its columns are the parent's; created and dropped with
  // the tables, at its partitioned table's rank.
  void diff_partitions(const TableSnap& want, const TableSnap& have, const std::vector<const TableSnap*>& plain_desired,
                       const std::vector<const TableSnap*>& plain_current) {
    // A pair without partitions on both sides has nothing to compare. A list on one side is enough
    // to go on, and the missing one then counts as empty.
    if (engine_ != SqlEngine::postgres || (!want.partitions && !have.partitions)) return;
    static const std::vector<SnapPartition> kNone;
    const std::vector<SnapPartition>& wanted = want.partitions ? *want.partitions : kNone;
    const std::vector<SnapPartition>& held = have.partitions ? *have.partitions : kNone;
    // Partitions use the rank of the table at the top of their tree, also when they sit deeper in
    // it.
    const std::uint64_t rank = rank_of(want.table.name);
    const auto in = [this](const std::vector<SnapPartition>& list, const TableInfo& table) {
      return std::ranges::any_of(list, [&](const SnapPartition& p) { return same_table(p.table, table); });
    };
    // Grows as the loop goes, so a parent must stand ahead of its own partitions in the list for
    // parent_made to see it.
    std::vector<TableInfo> created;
    for (const SnapPartition& partition : wanted) {
      const auto counterpart =
          std::ranges::find_if(held, [&](const SnapPartition& p) { return same_table(p.table, partition.table); });
      if (counterpart != held.end()) {
        if (!same_table(counterpart->parent, partition.parent) || counterpart->bound != partition.bound ||
            counterpart->key != partition.key || counterpart->table.kind != partition.table.kind)
          changed_partition(have, partition, *counterpart);
        // Compared only when both sides recorded the indexes; a missing list isn't taken to mean
        // that there are none.
        if (partition.indexes && counterpart->indexes) diff_partition_indexes(partition, *counterpart->indexes);
      } else if (listed_among(plain_current, partition.table)) {
        attached_partition(have, partition);
      } else {
        // Dropping the partitioned partition it is made in takes it too.
        const bool parent_made =
            std::ranges::any_of(created, [&](const TableInfo& t) { return same_table(t, partition.parent); });
        created_partition(have, partition, rank, !parent_made);
        // With an empty list held, each index that the new partition lists comes out as one to
        // create.
        if (partition.indexes) diff_partition_indexes(partition, {});
        created.push_back(partition.table);
      }
    }
    // Tells the entries that follow that their parent is already going. A skipped entry is added
    // too, so that its own partitions are recognized in turn.
    std::vector<TableInfo> dropped;
    for (std::size_t at = 0; at < held.size(); ++at) {
      const SnapPartition& partition = held[at];
      if (in(wanted, partition.table)) continue;
      if (std::ranges::any_of(dropped, [&](const TableInfo& t) { return same_table(t, partition.parent); })) {
        dropped.push_back(partition.table);
        continue;
      }
      // The table lives on outside the tree, so it is detached with its rows and not dropped.
      if (listed_among(plain_desired, partition.table)) {
        detached_partition(have, partition);
        continue;
      }
      // Its own partitions follow it, depth first, and go with it.
      std::vector<const SnapPartition*> tree = {&partition};
      // Stops at the first entry whose parent isn't in the tree, which relies on the depth-first
      // order. With a, a1 (in a), b in the list, the tree of a is {a, a1}: the parent of b is the
      // root table, so b ends it.
      for (std::size_t next = at + 1; next < held.size(); ++next) {
        const bool below =
            std::ranges::any_of(tree, [&](const SnapPartition* p) { return same_table(p->table, held[next].parent); });
        if (!below) break;
        tree.push_back(&held[next]);
      }
      dropped_partition(have, tree, rank);
      dropped.push_back(partition.table);
    }
  }

  // A partition's own indexes, diffed as a table's: those attached to its
  // parent's come with the parent's index.
  void diff_partition_indexes(const SnapPartition& want, const std::vector<StructIndex>& held) {
    // Wraps the index lists in two bare snapshots of the same table, which lets diff_indexes do
    // the work. They have no primary key, so an index with columns isn't taken for one.
    // want.indexes must be set, and both callers check that.
    TableSnap desired{want.table, {}, {}};
    desired.structure.indexes = *want.indexes;
    TableSnap current{want.table, {}, {}};
    current.structure.indexes = held;
    diff_indexes(desired, current);
  }

  std::string partition_id(const SnapPartition& partition) const {
    return "partition:" + name_key(partition.table.name, engine_);
  }

  std::string partition_words(const SnapPartition& partition) const {
    return "partition " + partition.table.name + " of " + partition.parent.name;
  }

  // `own_drop` is false when the parent partition is made in the same plan. Its down statement
  // drops this one as well, and a second drop would then fail on a missing table.
  void created_partition(const TableSnap& root, const SnapPartition& partition, std::uint64_t rank, bool own_drop) {
    PlanItem& item = new_plan_item(builder_, partition_id(partition), root.table.name, "partition", "create",
                                   "+ " + partition_words(partition));
    // Warns about the way back: rows written after the up script are lost when the down script
    // drops the partition.
    item.lossy = "drops partition " + partition.table.name + " and every row written to it since";
    push_up_statement(item, engine_, MigrationPhase::createTables, rank, create_partition_sql(partition));
    if (own_drop)
      push_down_statement(item, engine_, MigrationPhase::dropTables, table_count_ - rank, drop_sql(partition.table));
    finish_plan_item(item, engine_);
  }

  // The first of `tree` with the partitions below it, which its drop takes too.
  void dropped_partition(const TableSnap& root, const std::vector<const SnapPartition*>& tree, std::uint64_t rank) {
    const SnapPartition& partition = *tree.front();
    PlanItem& item = new_plan_item(builder_, partition_id(partition), root.table.name, "partition", "drop",
                                   "- " + partition_words(partition));
    item.selected = include_drops_;
    item.lossy = "partition " + partition.table.name + " comes back empty: its rows can't be restored";
    push_up_statement(item, engine_, MigrationPhase::dropTables, table_count_ - rank, drop_sql(partition.table));
    // Recreates the whole tree, not just its top. The entries are depth first, so a parent exists
    // before the partitions made in it.
    for (const SnapPartition* made : tree)
      push_down_statement(item, engine_, MigrationPhase::createTables, rank, create_partition_sql(*made));
    // Needed only for its name, from which count_rows_sql builds the query.
    TableSnap counted{partition.table, {}, {}};
    add_risk(item,
             "Drops partition " + partition.table.name + " with all its rows; the down script can't bring them back.",
             count_rows_sql(counted, engine_), "rows that would be lost");
    finish_plan_item(item, engine_);
  }

  void attached_partition(const TableSnap& root, const SnapPartition& partition) {
    PlanItem& item = new_plan_item(builder_, partition_id(partition), root.table.name, "partition", "alter",
                                   "~ table " + partition.table.name + " becomes " + partition_words(partition));
    // Waits for the addKeys phase, so that column changes have run and the table has its parent's
    // columns. The rows stay in place both ways, so the item has no lossy text.
    push_up_statement(item, engine_, MigrationPhase::addKeys, 0, attach_sql(partition));
    push_down_statement(item, engine_, MigrationPhase::dropKeys, 0, detach_sql(partition));
    add_risk(item, "ATTACH PARTITION reads every row of " + partition.table.name +
                       " to check it against the bound, unless a CHECK constraint already proves it.");
    finish_plan_item(item, engine_);
  }

  // Mirror of attached_partition: the same two statements and phases with up and down exchanged.
  void detached_partition(const TableSnap& root, const SnapPartition& partition) {
    PlanItem& item = new_plan_item(builder_, partition_id(partition), root.table.name, "partition", "alter",
                                   "~ " + partition_words(partition) + " detached: a table of its own");
    push_up_statement(item, engine_, MigrationPhase::dropKeys, 0, detach_sql(partition));
    push_down_statement(item, engine_, MigrationPhase::addKeys, 0, attach_sql(partition));
    add_risk(item, "Rows of " + partition.table.name + " are no longer read through " + partition.parent.name + ".");
    finish_plan_item(item, engine_);
  }

  // Another bound or parent: detached from where it is and attached again.
  void changed_partition(const TableSnap& root, const SnapPartition& want, const SnapPartition& have) {
    PlanItem& item = new_plan_item(builder_, partition_id(want), root.table.name, "partition", "alter",
                                   "~ " + partition_words(want) + " (bound changed)");
    // A table can't be given another partition key in place. The item gets a warning and a comment
    // for manual work, and it ends before the attach and detach statements, so there is nothing to
    // undo.
    if (want.key != have.key || want.table.kind != have.table.kind) {
      const std::string reason = "its own partitioning differs — change it by hand";
      item.warnings.push_back(partition_words(want) + ": " + reason + " — not emitted");
      push_raw(item.up, MigrationPhase::dropKeys, 0, manual_review_comment(partition_words(want), reason));
      finish_plan_item(item, engine_);
      return;
    }
    // Uses the old record to detach and the new one to attach, since the parent may differ as well
    // as the bound. The down pair swaps the two records.
    push_up_statement(item, engine_, MigrationPhase::dropKeys, 0, detach_sql(have));
    push_up_statement(item, engine_, MigrationPhase::addKeys, 0, attach_sql(want));
    push_down_statement(item, engine_, MigrationPhase::dropKeys, 0, detach_sql(want));
    push_down_statement(item, engine_, MigrationPhase::addKeys, 0, attach_sql(have));
    add_risk(item, "ATTACH PARTITION reads every row of " + want.table.name +
                       " to check it against the bound, unless a CHECK constraint already proves it.");
    finish_plan_item(item, engine_);
  }

  // The name as summaries show it: with its schema when another table of either side has the same name.
  std::string shown_name(const TableSnap& table) const {
    const std::string& name = table.table.name;
    // Asks both sides, so a name that is unique on one but shared on the other still gets its
    // schema. The null test covers calls made outside run(), when no index is set.
    const bool shared = std::ranges::any_of(
        indexes_, [&](const TableIndex* index) { return index != nullptr && index->named(name).size() > 1; });
    return shared && table.table.schema ? *table.table.schema + "." + name : name;
  }

  // Gives both sides one common order, so that created and dropped tables can be placed against
  // each other. A name found on both sides takes one rank, and same-named tables of different
  // schemas share theirs.
  void rank_tables(const std::vector<TableSnap>& desired, const std::vector<TableSnap>& current) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, bool> seen;
    std::vector<std::pair<std::string, std::string>> edges;
    for (const auto* side : {&desired, &current}) {
      for (const auto& table : *side) {
        std::string key = name_key(table.table.name, engine_);
        // Reads the key before the line below moves it away; in the other order the edges would
        // carry an empty name.
        for (const auto& foreign_key : table.structure.foreign_keys)
          edges.emplace_back(key, name_key(foreign_key.ref_table, engine_));
        if (seen.emplace(key, true).second) keys.push_back(std::move(key));
      }
    }
    const auto order = order_tables_by_dependencies(keys, edges);
    for (std::size_t position = 0; position < order.order.size(); ++position) ranks_[order.order[position]] = position;
    // Counts distinct names, not tables. Drops use table_count_ - rank in unsigned arithmetic, so
    // a rank must not exceed this count or the result would wrap round to a huge one.
    table_count_ = keys.size();
  }

  // A name outside the ranking gets 0. That happens for partitions, whose indexes are compared
  // under their own name although only the listed tables are ranked.
  std::uint64_t rank_of(std::string_view name) const {
    const auto found = ranks_.find(name_key(name, engine_));
    return found == ranks_.end() ? 0 : found->second;
  }

  std::string qtable(const TableSnap& table) const { return qualify_name(table.table, quote_); }

  std::string create_table_statement(const TableSnap& table, std::vector<std::string>& warnings) const {
    // Other kinds get a comment for manual work and a warning in place of a script that would
    // leave out their partitioning or server.
    if (table.table.kind == TableKind::table)
      return script_create_table(table.table, table.structure, table.pk, engine_, warnings);
    const std::string reason = kind_text(table.table.kind) + " — its partitioning or server isn't scripted";
    warnings.push_back("table " + table.table.name + ": " + reason + " — not emitted");
    return manual_review_comment("table " + table.table.name, reason);
  }

  // The create script and, unless it is a manual note, the foreign keys.
  void push_table_script(std::vector<PlanStatement>& list, const TableSnap& table, std::uint64_t rank,
                         std::vector<std::string>& warnings) const {
    std::string script = create_table_statement(table, warnings);
    // Recognizes the manual note by its opening text, so this prefix must stay equal to what
    // manual_review_comment writes. Without a created table there is nothing to add foreign keys
    // to.
    const bool manual = script.starts_with("-- manual:");
    push_raw(list, MigrationPhase::createTables, rank, std::move(script));
    if (manual) return;
    // Kept out of the create statement and put in a later phase, so that two tables which
    // reference each other can both exist first.
    for (auto& statement : script_foreign_keys(table.table, table.structure, engine_, warnings))
      push_raw(list, MigrationPhase::addForeignKeys, rank, std::move(statement));
  }

  // A PostgreSQL schema that no current table is in comes first, so the
  // tables created in it can be.
  void created_schemas(const std::vector<TableSnap>& desired, const std::vector<TableSnap>& current) {
    if (engine_ != SqlEngine::postgres) return;
    // Each schema found is added to this list, so several new tables in one schema lead to a
    // single item. Current tables without a schema add nothing.
    std::vector<std::string> known = {"public"};
    for (const auto& table : current) {
      if (table.table.schema) known.push_back(*table.table.schema);
    }
    for (const auto& table : desired) {
      if (!table.table.schema || table.table.schema->empty() ||
          std::ranges::find(known, *table.table.schema) != known.end())
        continue;
      const std::string& schema = *table.table.schema;
      known.push_back(schema);
      PlanItem& item = new_plan_item(builder_, "schema:" + schema, schema, "schema", "create", "+ schema " + schema);
      push_up_statement(item, engine_, MigrationPhase::createTables, 0,
                        "CREATE SCHEMA IF NOT EXISTS " + quote_(schema));
      // Table drops take ranks up to table_count_, so one more puts the schema after them: with 3
      // tables these use 1 to 3 and the schema 4. Without CASCADE the drop fails if something else
      // is still in it.
      push_down_statement(item, engine_, MigrationPhase::dropTables, table_count_ + 1, "DROP SCHEMA " + quote_(schema));
      finish_plan_item(item, engine_);
    }
  }

  // A serial column's sequence is made before its table and tied to the
  // column after it; dropping the table drops it too.
  void push_serial_sequences(PlanItem& item, const TableSnap& table, MigrationPhase phase, std::uint64_t rank,
                             const std::function<void()>& between) {
    // Other engines get an empty list, and the call comes down to running `between`.
    const std::vector<SerialSequence> sequences =
        engine_ == SqlEngine::postgres ? serial_sequences(table.structure) : std::vector<SerialSequence>();
    for (const auto& sequence : sequences)
      push_up_statement(item, engine_, phase, rank, create_serial_sequence_sql(sequence));
    // The caller's statements go in here, after the sequences they use and before the column takes
    // ownership of them. The statements made here share one phase and rank, so they rest on this
    // order of pushing.
    between();
    for (const auto& sequence : sequences)
      push_up_statement(item, engine_, phase, rank, own_serial_sequence_sql(table.table, sequence));
  }

  // Plans a table that the current side lacks. The down script is one DROP TABLE, which also takes
  // the sequences and keys made here.
  void created_table(const TableSnap& table) {
    const std::string& name = table.table.name;
    const std::uint64_t rank = rank_of(name);
    const std::string shown = shown_name(table);
    PlanItem& item =
        new_plan_item(builder_, "table:" + name_key(name, engine_), name, "table", "create", "+ table " + shown);
    item.lossy = "drops table " + shown + " and every row written to it since";
    std::vector<std::string> warnings;
    // A kind that only gets a manual note must not have sequences made for it, because the table
    // meant to own them wouldn't exist.
    if (table.table.kind == TableKind::table) {
      push_serial_sequences(item, table, MigrationPhase::createTables, rank,
                            [&] { push_table_script(item.up, table, rank, warnings); });
    } else {
      push_table_script(item.up, table, rank, warnings);
    }
    // Reverses the creation order. With 5 tables, a parent at rank 1 and its child at rank 3 are
    // created in that order and dropped at 4 and 2, so the child goes first.
    push_down_statement(item, engine_, MigrationPhase::dropTables, table_count_ - rank,
                        render_ddl(DdlOp{DdlOp::DropTable{table.table}}, engine_));
    item.warnings.insert(item.warnings.end(), warnings.begin(), warnings.end());
    finish_plan_item(item, engine_);
  }

  void dropped_table(const TableSnap& table) {
    const std::string& name = table.table.name;
    const std::uint64_t rank = rank_of(name);
    const std::string shown = shown_name(table);
    PlanItem& item =
        new_plan_item(builder_, "table:" + name_key(name, engine_), name, "table", "drop", "- table " + shown);
    // The item is in the plan either way; the option decides whether it starts out selected.
    item.selected = include_drops_;
    item.lossy = "table " + shown + " comes back empty: its rows can't be restored";
    push_up_statement(item, engine_, MigrationPhase::dropTables, table_count_ - rank,
                      render_ddl(DdlOp{DdlOp::DropTable{table.table}}, engine_));
    // Warnings about the recreating script are left out of the item, so those shown are about the
    // drop itself.
    std::vector<std::string> discarded;
    push_table_script(item.down, table, rank, discarded);
    add_risk(item, "Drops " + shown + " with all its rows; the down script can't bring them back.",
             count_rows_sql(table, engine_), "rows that would be lost");
    finish_plan_item(item, engine_);
  }

  // ----------------------------------------------------------- columns --

  void diff_columns(const TableSnap& want, const TableSnap& have) {
    // Matches columns by name only. A renamed column therefore appears as one to add and one to
    // drop, and a change in the order of the columns isn't reported.
    const std::uint64_t rank = rank_of(want.table.name);
    for (const auto& column : want.structure.columns) {
      const auto counterpart = std::ranges::find_if(
          have.structure.columns, [&](const StructColumn& c) { return same_name(c.name, column.name, engine_); });
      if (counterpart == have.structure.columns.end())
        added_column(have, column, rank);
      else
        altered_column(have, column, *counterpart, rank);
    }
    // The second pass finds what the first can't see: columns with no partner on the desired side.
    for (const auto& column : have.structure.columns) {
      const bool wanted = std::ranges::any_of(
          want.structure.columns, [&](const StructColumn& c) { return same_name(c.name, column.name, engine_); });
      if (!wanted) dropped_column(have, column, rank);
    }
  }

  // A translated type is the target's own when both read as one type family
  // (int(11) and int, character varying(20) and varchar(20)).
  bool same_type(std::string_view want, std::string_view have) const {
    if (type_form(want) == type_form(have)) return true;
    // Reserved for translated sides. Within one engine int(11) against int is reported as a
    // difference, since nothing was converted.
    return translated_ && normalize_column_type(want, engine_) == normalize_column_type(have, engine_);
  }

  bool same_default(const std::optional<std::string>& want, const std::optional<std::string>& have) const {
    auto a = default_form(want);
    auto b = default_form(have);
    if (a == b) return true;
    // From here on both defaults exist and differ as text. Only a translated side gets the looser
    // comparison that follows.
    if (!translated_ || !a || !b) return false;
    // MySQL keeps a boolean as a number, so a translated "true" has to match a reported "1".
    const auto boolean = [&](std::string& text) {
      if (engine_ == SqlEngine::mysql && text == "false") text = "0";
      if (engine_ == SqlEngine::mysql && text == "true") text = "1";
    };
    boolean(*a);
    boolean(*b);
    const auto na = numeric_form(*a);
    const auto nb = numeric_form(*b);
    // Compares as numbers when both read as one, so "0.00" equals "0"; a number against other text
    // falls back to the text.
    return na && nb ? *na == *nb : *a == *b;
  }

  // Built from the folded names, so away from PostgreSQL a column keeps its id when only letter
  // case changes, as in column:users.email.
  std::string column_id(const TableSnap& table, std::string_view column) const {
    return "column:" + name_key(table.table.name, engine_) + "." + name_key(column, engine_);
  }

  void altered_column(const TableSnap& table, const StructColumn& want, const StructColumn& have, std::uint64_t rank) {
    const bool type_differs = !same_type(want.data_type, have.data_type);
    const bool null_differs = want.nullable != have.nullable;
    const bool default_differs = !same_default(want.default_value, have.default_value);
    const bool identity_differs = !same_identity(want.identity, have.identity);
    const bool generated_differs = !same_generated(want.generated, have.generated);
    // A difference in the comment or in `extra` alone gives no item; these are merely carried
    // along when something else changes.
    if (!type_differs && !null_differs && !default_differs && !identity_differs && !generated_differs) return;

    const std::string& name = table.table.name;
    std::vector<std::string> changes;
    // Type and nullability share one entry, since one operation changes them together: "int →
    // bigint NOT NULL" for a column that gets both.
    if (type_differs || null_differs) {
      changes.push_back(have.data_type + (have.nullable ? "" : " NOT NULL") + " → " + want.data_type +
                        (want.nullable ? "" : " NOT NULL"));
    }
    if (default_differs)
      changes.push_back("default " + default_text(have.default_value) + " → " + default_text(want.default_value));
    if (identity_differs)
      changes.push_back("identity " + default_text(have.identity) + " → " + default_text(want.identity));
    if (generated_differs) changes.push_back("generation expression");
    PlanItem& item = new_plan_item(builder_, column_id(table, want.name), name, "column", "alter",
                                   blanked("~ " + name + "." + want.name + ": " + join(changes, ", ")));
    const std::string what = "column " + name + "." + want.name;
    const auto phase = MigrationPhase::columns;
    // The refusals come before any other statement, so a column with several changes isn't altered
    // in part. Each leaves its reason in the plan and ends the item without a down statement.
    if (generated_differs) {
      push_up_result(item, engine_, phase, rank,
                     refuse("a generated column's expression can't be changed in place — drop and re-add the column"),
                     what);
      finish_plan_item(item, engine_);
      return;
    }
    if (engine_ == SqlEngine::sqlite) {
      push_up_result(item, engine_, phase, rank,
                     refuse("SQLite cannot change a column in place — recreate the table instead"), what);
      finish_plan_item(item, engine_);
      return;
    }
    const std::string qt = qtable(table);
    const std::string qc = quote_(want.name);
    // Identity can be changed in place on PostgreSQL, which has statements for it further down.
    // Here one differing identity holds back the type and default changes too.
    if (engine_ == SqlEngine::mssql && identity_differs) {
      push_up_result(item, engine_, phase, rank,
                     refuse("SQL Server can't add or remove IDENTITY on an existing column — rebuild the column"),
                     what);
      finish_plan_item(item, engine_);
      return;
    }
    if (type_differs) {
      // Speaks of the down script: returning to the narrower type can cut values that were written
      // after the change.
      item.lossy = "changing " + name + "." + want.name + " back to " + have.data_type + " may truncate values or fail";
      item.warnings.push_back(name + "." + want.name + ": type change " + have.data_type + " → " + want.data_type +
                              " — check existing values fit");
      add_risk(item, std::string(type_change_note(engine_)));
    }
    // Applies to tightening only; allowing NULL can't fail on existing rows. The count query is
    // what tells the user beforehand whether this step would fail.
    if (have.nullable && !want.nullable) {
      add_risk(item,
               "Making " + name + "." + want.name + " NOT NULL fails if any row has NULL in it (and scans the table).",
               count_rows_sql(table, engine_, qc + " IS NULL"), "rows with NULL");
    }
    const bool shape_differs = type_differs || null_differs;
    const DdlOp up_op = alter_column_op(table.table, want, have);
    const DdlOp down_op = alter_column_op(table.table, have, want);
    // PostgreSQL has a separate statement for the default and for the identity, so what didn't
    // change isn't mentioned. MySQL restates the whole column, and one operation there covers any
    // mix of changes.
    if (engine_ == SqlEngine::postgres) {
      if (shape_differs) {
        push_up_result(item, engine_, phase, rank, checked_op(up_op, engine_), what);
        push_down_result(item, engine_, phase, rank, checked_op(down_op, engine_), what);
      }
      if (default_differs) {
        push_up_result(item, engine_, phase, rank, pg_default_statement(qt, qc, engine_, want.default_value), what);
        push_down_result(item, engine_, phase, rank, pg_default_statement(qt, qc, engine_, have.default_value), what);
      }
      if (identity_differs) {
        // The last two arguments are what to set and what it replaces; the down call swaps them,
        // so an added identity is dropped on the way back.
        push_up_result(item, engine_, phase, rank, pg_identity_statement(qt, qc, want.identity, have.identity), what);
        push_down_result(item, engine_, phase, rank, pg_identity_statement(qt, qc, have.identity, want.identity), what);
      }
    } else if (engine_ == SqlEngine::mysql) {
      push_up_result(item, engine_, phase, rank, checked_op(up_op, engine_), what);
      push_down_result(item, engine_, phase, rank, checked_op(down_op, engine_), what);
    } else {
      mssql_column_change(item, table, want, have, rank, shape_differs, type_differs || default_differs, up_op, down_op,
                          what);
    }
    finish_plan_item(item, engine_);
  }

  // On SQL Server a default is a named constraint that blocks a change of the column's type. The
  // up order is therefore drop the default, change the column, add the default; the down
  // statements follow the same pattern with the old values.
  void mssql_column_change(PlanItem& item, const TableSnap& table, const StructColumn& want, const StructColumn& have,
                           std::uint64_t rank, bool shape_differs, bool type_or_default_differs, const DdlOp& up_op,
                           const DdlOp& down_op, const std::string& what) {
    const auto phase = MigrationPhase::columns;
    const std::string qt = qtable(table);
    const std::string qc = quote_(want.name);
    // The name for a default that has none to reuse, as in DF_users_age. It is cut by code points
    // and not by bytes, so a letter of several bytes is kept whole or left out.
    const std::u32string scalars = utf8_scalars("DF_" + table.table.name + "_" + want.name);
    std::string fallback;
    for (std::size_t index = 0; index < scalars.size() && index < 128; ++index) append_utf8(fallback, scalars[index]);
    // A change of nullability alone leaves the default where it is. If the constraint has to go
    // but its name isn't known, the statement turns into a refusal.
    const bool drop_first = has_text(have.default_value) && type_or_default_differs;
    if (drop_first)
      push_up_result(item, engine_, phase, rank, mssql_drop_default_statement(quote_, qt, have.default_constraint),
                     what);
    if (shape_differs) push_up_result(item, engine_, phase, rank, checked_op(up_op, engine_), what);
    // Adds a default if there was none before or if it has just been dropped; one that was left in
    // place would clash with a second.
    if (has_text(want.default_value) && (!has_text(have.default_value) || drop_first)) {
      // An unchanged default that had to make way for a type change gets its old name back:
      // DEFAULT 0 under DF_old returns as DF_old when int becomes bigint. A different default
      // takes the derived name.
      const bool equal = default_form(want.default_value) == default_form(have.default_value);
      const std::string name = equal && have.default_constraint ? *have.default_constraint : fallback;
      push_up_result(item, engine_, phase, rank,
                     mssql_add_default_statement(engine_, quote_, qt, qc, *want.default_value, name), what);
      // Pushed ahead of the down change of the column, because the new default would block that
      // change in the same way.
      push_down_result(item, engine_, phase, rank, mssql_drop_default_statement(quote_, qt, name), what);
    }
    if (shape_differs) push_down_result(item, engine_, phase, rank, checked_op(down_op, engine_), what);
    if (drop_first) {
      // Comes last in the down script, once the column has its old type again. The fallback name
      // serves when the old one wasn't recorded.
      push_down_result(item, engine_, phase, rank,
                       mssql_add_default_statement(engine_, quote_, qt, quote_(have.name), *have.default_value,
                                                   have.default_constraint.value_or(fallback)),
                       what);
    }
  }

  void added_column(const TableSnap& table, const StructColumn& column, std::uint64_t rank) {
    const std::string& name = table.table.name;
    PlanItem& item = new_plan_item(builder_, column_id(table, column.name), name, "column", "create",
                                   "+ " + name + "." + column.name + " " + column.data_type);
    const std::string what = "column " + name + "." + column.name;
    // Rendered before anything is pushed. If the engine can't add the column, the item holds just
    // the reason, with no sequence made for it.
    const StatementOrReason add = checked_op(DdlOp{DdlOp::AddColumn{table.table, column_def(column)}}, engine_);
    if (!add) {
      push_up_result(item, engine_, MigrationPhase::columns, rank, add, what);
      finish_plan_item(item, engine_);
      return;
    }
    // A snapshot holding this column alone, so that only its own sequence is found and not those
    // of the table's other columns.
    TableSnap alone{table.table, {}, {}};
    alone.structure.columns.push_back(column);
    push_serial_sequences(item, alone, MigrationPhase::columns, rank,
                          [&] { push_up_statement(item, engine_, MigrationPhase::columns, rank, *add); });
    push_down_statement(item, engine_, MigrationPhase::dropColumns, rank,
                        render_ddl(DdlOp{DdlOp::DropColumn{table.table, column.name}}, engine_));
    item.lossy = "drops " + name + "." + column.name + " and its data";
    // With none of these there is no value for existing rows. The query counts the whole table, as
    // a single row is enough to make the statement fail.
    if (!column.nullable && !column.default_value && !column.identity && !column.is_computed) {
      item.warnings.push_back(name + "." + column.name + ": NOT NULL without a default fails on a table that has rows");
      add_risk(item,
               "Adding " + name + "." + column.name + " NOT NULL without a default fails if the table has any rows.",
               count_rows_sql(table, engine_), "rows (any one makes it fail)");
    }
    // Whether the default is volatile isn't worked out here, so the note covers both outcomes.
    if (engine_ == SqlEngine::postgres && !column.nullable && column.default_value) {
      add_risk(item,
               "PostgreSQL 11+: adding a column with a constant default is instant; a volatile default rewrites "
               "the table.");
    }
    finish_plan_item(item, engine_);
  }

  void dropped_column(const TableSnap& table, const StructColumn& column, std::uint64_t rank) {
    const std::string& name = table.table.name;
    PlanItem& item =
        new_plan_item(builder_, column_id(table, column.name), name, "column", "drop", "- " + name + "." + column.name);
    item.selected = include_drops_;
    item.lossy = name + "." + column.name + " comes back empty: its data can't be restored";
    push_up_statement(item, engine_, MigrationPhase::dropColumns, rank,
                      render_ddl(DdlOp{DdlOp::DropColumn{table.table, column.name}}, engine_));
    // The drop is pushed as a statement but the re-adding as a result, because a column that could
    // exist may still be one that the engine can't add.
    push_down_result(item, engine_, MigrationPhase::columns, rank,
                     checked_op(DdlOp{DdlOp::AddColumn{table.table, column_def(column)}}, engine_),
                     "column " + name + "." + column.name);
    // Counts non-NULL values rather than rows, since a NULL is no data to lose.
    add_risk(item, "Drops " + name + "." + column.name + " and its values; the down script can't bring them back.",
             count_rows_sql(table, engine_, quote_(column.name) + " IS NOT NULL"),
             "non-NULL values that would be lost");
    // Concerns the down script only: by then the table may hold rows for which the column has no
    // value.
    if (!column.nullable && !column.default_value) {
      item.warnings.push_back(name + "." + column.name +
                              ": re-adding it NOT NULL without a default fails on a table with rows");
    }
    finish_plan_item(item, engine_);
  }

  // ------------------------------------------------- keys and constraints --

  std::optional<StructConstraint> primary_key_constraint(const TableSnap& table) const {
    if (table.pk.empty()) return std::nullopt;
    const auto first = std::ranges::find(table.structure.constraints, ConstraintKind::primary, &StructConstraint::kind);
    // The table's pk list decides, and a constraint is used when its columns are the same in the
    // same order. For pk {a, b} a recorded key on (b, a) is passed over, and a nameless one marked
    // as named by the server stands in.
    if (first != table.structure.constraints.end() && first->columns == table.pk) return *first;
    return StructConstraint{"", ConstraintKind::primary, table.pk, std::nullopt, true, std::nullopt};
  }

  StatementOrReason add_constraint_statement(const TableSnap& table, const StructConstraint& constraint) const {
    // SQLite's ALTER TABLE has no form for this, so each added constraint becomes a reason in the
    // plan.
    if (engine_ == SqlEngine::sqlite)
      return refuse("SQLite can't add a constraint in place — recreate the table instead");
    auto clause = render_constraint_clause(constraint, engine_);
    if (!clause) return refuse(clause.error());
    return "ALTER TABLE " + qtable(table) + " ADD " + *clause + ";";
  }

  StatementOrReason drop_constraint(const TableSnap& table, std::string_view name, ConstraintDefKind kind) const {
    return drop_constraint_statement(table.table, name, kind, engine_);
  }

  void diff_primary_key(const TableSnap& want, const TableSnap& have) {
    const auto desired = primary_key_constraint(want);
    const auto current = primary_key_constraint(have);
    if (!desired && !current) return;
    // Looks at the columns and their order. A primary key that differs by name alone isn't a
    // change.
    if (desired && current && same_name_list(engine_, desired->columns, current->columns)) return;
    const std::string& name = have.table.name;
    const std::uint64_t rank = rank_of(want.table.name);
    const std::string id = "pk:" + name_key(name, engine_);
    const std::string columns = desired ? join(desired->columns, ", ") : "";
    PlanItem& item =
        !desired ? new_plan_item(builder_, id, name, "constraint", "drop", "- " + name + " primary key")
        : !current
            ? new_plan_item(builder_, id, name, "constraint", "create", "+ " + name + " primary key (" + columns + ")")
            : new_plan_item(builder_, id, name, "constraint", "alter", "~ " + name + " primary key (" + columns + ")");
    if (!desired) item.selected = include_drops_;
    const std::string what = "primary key on " + name;
    // A changed key runs through both blocks. Up drops the old and adds the new, down drops the
    // new and adds the old, and the phases keep each drop ahead of its add.
    if (current) {
      push_up_result(item, engine_, MigrationPhase::dropKeys, rank,
                     drop_constraint(have, current->name, ConstraintDefKind::primary), what);
      push_down_result(item, engine_, MigrationPhase::addKeys, rank, add_constraint_statement(have, *current), what);
    }
    if (desired) {
      push_up_result(item, engine_, MigrationPhase::addKeys, rank, add_constraint_statement(have, *desired), what);
      push_down_result(item, engine_, MigrationPhase::dropKeys, rank,
                       drop_constraint(have, desired->name, ConstraintDefKind::primary), what);
      add_risk(item,
               "A new primary key fails if existing rows repeat the key or have NULL in it, and builds an index "
               "(writes wait).",
               duplicate_key_count_sql(have, desired->columns, engine_), "duplicate keys");
      // MySQL can drop a primary key without naming it. Elsewhere the down script needs a name
      // that exists only once the server has chosen it.
      if (engine_ != SqlEngine::mysql && desired->system_named)
        item.warnings.push_back("primary key on " + name +
                                ": the server names the new key, so reverting it needs that name");
    }
    finish_plan_item(item, engine_);
  }

  // Names play no part: two constraints are the same if their kind and content agree. Unique
  // columns have to match in order as well.
  bool same_constraint(const StructConstraint& a, const StructConstraint& b) const {
    if (a.kind != b.kind) return false;
    if (a.kind == ConstraintKind::check) {
      const auto form = [&](const StructConstraint& c) {
        // Two checks without an expression count as equal; one without and one with don't.
        if (!c.expression) return std::optional<std::string>();
        return std::optional<std::string>(normalize_expression(
            engine_ == SqlEngine::mysql && translated_ ? without_backquotes(*c.expression) : *c.expression));
      };
      return form(a) == form(b);
    }
    return same_name_list(engine_, a.columns, b.columns);
  }

  // Identifies a constraint by its content, so the id holds when the name is missing or chosen by
  // the server. A unique constraint on A and B gives "unique:a,b", or "unique:A,B" on PostgreSQL.
  std::string constraint_key(const StructConstraint& constraint) const {
    switch (constraint.kind) {
      case ConstraintKind::primary: return "primary";
      case ConstraintKind::unique:
        return "unique:" + join(name_keys(constraint.columns, engine_ == SqlEngine::postgres), ",");
      case ConstraintKind::check:
        return "check:" + (constraint.expression ? normalize_expression(*constraint.expression) : std::string());
    }
    return {};
  }

  void diff_constraints(const TableSnap& want, const TableSnap& have) {
    const std::string& name = have.table.name;
    const std::uint64_t rank = rank_of(want.table.name);
    // Primary keys are compared by diff_primary_key and would otherwise be planned twice.
    auto compared = [](const StructConstraint& c) { return c.kind != ConstraintKind::primary; };
    // A name made up by the server says little to a reader, so it is left out of the text.
    auto what_of = [&](const StructConstraint& c) {
      const std::string kind(constraint_kind_text(c.kind));
      return c.name.empty() || c.system_named ? kind + " on " + name : kind + " " + c.name + " on " + name;
    };
    auto id_of = [&](const StructConstraint& c) {
      return "constraint:" + name_key(name, engine_) + "." + constraint_key(c);
    };
    for (const auto& constraint : want.structure.constraints) {
      if (!compared(constraint)) continue;
      if (std::ranges::any_of(have.structure.constraints,
                              [&](const StructConstraint& c) { return compared(c) && same_constraint(constraint, c); }))
        continue;
      // MySQL reports a unique constraint as a unique index, so a translated constraint can be
      // there already without being in the constraint list. An index with a predicate doesn't
      // count, as it covers only some rows.
      if (constraint.kind == ConstraintKind::unique && translated_ && engine_ == SqlEngine::mysql &&
          std::ranges::any_of(have.structure.indexes, [&](const StructIndex& index) {
            return index.unique && !index.predicate && same_name_list(engine_, index.columns, constraint.columns);
          }))
        continue;
      const std::string what = what_of(constraint);
      PlanItem& item = new_plan_item(builder_, id_of(constraint), name, "constraint", "create", "+ " + what);
      // The down statement and the risks belong to a statement that was really pushed; after a
      // refusal the item keeps just the reason.
      if (push_up_result(item, engine_, MigrationPhase::addKeys, rank, add_constraint_statement(have, constraint),
                         what)) {
        // Replaced by a refusal when the server will pick the name, because a drop written now
        // would name the wrong constraint or none. MySQL is left out of that rule.
        StatementOrReason down = drop_constraint(have, constraint.name, def_kind(constraint.kind));
        if (down && engine_ != SqlEngine::mysql && constraint.system_named)
          down = refuse("the server names the new constraint");
        push_down_result(item, engine_, MigrationPhase::dropKeys, rank, down, what);
        if (constraint.kind == ConstraintKind::unique) {
          add_risk(item,
                   "A new UNIQUE constraint fails if existing rows repeat the key, and builds an index (writes wait).",
                   duplicate_key_count_sql(have, constraint.columns, engine_), "duplicate keys");
        } else {
          add_risk(item,
                   "A new CHECK constraint is checked against every existing row and fails if one violates it (the "
                   "table is locked while it scans).",
                   check_violation_count_sql(have, constraint, engine_), "rows that violate it");
        }
      }
      finish_plan_item(item, engine_);
    }
    // The reverse pass: constraints of the current side that no desired one matches. A changed
    // constraint shows up as a create above and a drop here.
    for (const auto& constraint : have.structure.constraints) {
      if (!compared(constraint)) continue;
      if (std::ranges::any_of(want.structure.constraints,
                              [&](const StructConstraint& c) { return compared(c) && same_constraint(constraint, c); }))
        continue;
      const std::string what = what_of(constraint);
      PlanItem& item = new_plan_item(builder_, id_of(constraint), name, "constraint", "drop", "- " + what);
      item.selected = include_drops_;
      // Re-adding is planned only if the drop was, so a refused drop doesn't leave a down script
      // that adds the constraint a second time.
      if (push_up_result(item, engine_, MigrationPhase::dropKeys, rank,
                         drop_constraint(have, constraint.name, def_kind(constraint.kind)), what))
        push_down_result(item, engine_, MigrationPhase::addKeys, rank, add_constraint_statement(have, constraint),
                         what);
      finish_plan_item(item, engine_);
    }
  }

  // ------------------------------------------------------------ indexes --

  bool stands_for_primary_key(const StructIndex& index, const TableSnap& table) const {
    if (!index.unique || !index.include.empty() || index.method || index.kind || index.predicate || index.unscriptable)
      return false;
    for (const auto& member : index.members) {
      if (!member.column || member.descending || member.nulls || member.prefix) return false;
    }
    return same_name_list(engine_, index.columns, table.pk);
  }

  // Called for two indexes of one name, to decide whether the index has to be rebuilt.
  bool same_index(const StructIndex& a, const StructIndex& b) const {
    const auto predicate = [](const StructIndex& index) {
      return index.predicate ? std::optional<std::string>(normalize_expression(*index.predicate)) : std::nullopt;
    };
    const auto kind = [](const StructIndex& index) {
      return index.kind ? std::optional<std::string>(ascii_lowered(*index.kind)) : std::nullopt;
    };
    if (a.unique != b.unique || !same_name_list(engine_, a.columns, b.columns) ||
        !same_name_list(engine_, a.include, b.include) || predicate(a) != predicate(b) || a.method != b.method ||
        kind(a) != kind(b))
      return false;
    // A side may list only column names, and with no members there is nothing more to compare.
    if (a.members.empty() || b.members.empty()) return true;
    // Compares the number of members and the direction of each: (a, b DESC) differs from (a, b).
    // The columns were already compared above.
    return std::ranges::equal(a.members, b.members, {}, &IndexMember::descending, &IndexMember::descending);
  }

  std::string drop_index_text(const TableSnap& table, const std::string& index) const {
    return with_final_semicolon(render_ddl(DdlOp{DdlOp::DropIndex{table.table, index}}, engine_));
  }

  void index_build_notes(PlanItem& item, const TableSnap& table, const StructIndex& index) const {
    add_risk(item, std::string(index_build_note(engine_)));
    // Stays empty if a member is an expression, because a query that groups by column names can't
    // test such a key.
    std::optional<std::vector<std::string>> key_columns;
    if (index.members.empty()) {
      key_columns = index.columns;
    } else {
      key_columns.emplace();
      for (const auto& member : index.members) {
        if (!member.column) {
          key_columns.reset();
          break;
        }
        key_columns->push_back(*member.column);
      }
    }
    // No duplicate count for an index with a predicate: rows outside it may repeat the key, and a
    // count over the whole table would report them.
    if (index.unique && !index.predicate && key_columns) {
      add_risk(item, "A UNIQUE index fails if existing rows repeat the key.",
               duplicate_key_count_sql(table, *key_columns, engine_), "duplicate keys");
    }
  }

  // MySQL keeps a UNIQUE constraint as a unique index, and gives each
  // foreign key an index of its own: neither is a change of a translated side.
  bool stands_in_for_mysql(const StructIndex& index, const TableSnap& want, const TableSnap& have) const {
    if (!translated_ || engine_ != SqlEngine::mysql || index.predicate) return false;
    if (index.unique) {
      return std::ranges::any_of(want.structure.constraints, [&](const StructConstraint& c) {
        return c.kind == ConstraintKind::unique && same_name_list(engine_, c.columns, index.columns);
      });
    }
    // Looks at the current side, where the server made the index for its own key. A key on
    // (user_id) accounts for an index on (user_id) but not for one on (user_id, day).
    return std::ranges::any_of(have.structure.foreign_keys, [&](const StructForeignKey& key) {
      return same_name_list(engine_, key.columns, index.columns);
    });
  }

  // Pairs indexes by name, unlike constraints. A renamed index is therefore dropped and created,
  // and one with the same name but other content is recreated in a single item.
  void diff_indexes(const TableSnap& want, const TableSnap& have) {
    const std::string& name = have.table.name;
    const std::uint64_t rank = rank_of(want.table.name);
    auto id_of = [&](const StructIndex& index) {
      return "index:" + name_key(name, engine_) + "." + name_key(index.name, engine_);
    };
    for (const auto& index : want.structure.indexes) {
      if (stands_for_primary_key(index, want)) continue;
      const auto same = std::ranges::find_if(
          have.structure.indexes, [&](const StructIndex& i) { return same_name(i.name, index.name, engine_); });
      const std::string what = "index " + index.name + " on " + name;
      if (same == have.structure.indexes.end() || stands_for_primary_key(*same, have)) {
        // The name belongs to the index behind the current primary key, which is left to the key's
        // own item.
        if (same != have.structure.indexes.end()) continue;
        PlanItem& item =
            new_plan_item(builder_, id_of(index), name, "index", "create", "+ index " + name + "." + index.name);
        if (push_up_result(item, engine_, MigrationPhase::addKeys, rank, render_index_ddl(have.table, index, engine_),
                           what)) {
          push_down_statement(item, engine_, MigrationPhase::dropKeys, rank, drop_index_text(have, index.name));
          index_build_notes(item, have, index);
        }
        finish_plan_item(item, engine_);
        continue;
      }
      if (same_index(index, *same)) continue;
      PlanItem& item = new_plan_item(builder_, id_of(index), name, "index", "alter",
                                     "~ index " + name + "." + index.name + " (recreated)");
      // Rendered before the drop is pushed: an index that can't be created again keeps its old
      // form instead of being lost.
      const StatementOrReason create = render_index_ddl(have.table, index, engine_);
      if (!create) {
        push_up_result(item, engine_, MigrationPhase::addKeys, rank, create, what);
      } else {
        // Both indexes have the same name, so the old one has to go first. The phases put the drop
        // ahead of the create in both directions.
        push_up_statement(item, engine_, MigrationPhase::dropKeys, rank, drop_index_text(have, same->name));
        push_up_statement(item, engine_, MigrationPhase::addKeys, rank, *create);
        push_down_statement(item, engine_, MigrationPhase::dropKeys, rank, drop_index_text(have, index.name));
        push_down_result(item, engine_, MigrationPhase::addKeys, rank, render_index_ddl(have.table, *same, engine_),
                         what);
        index_build_notes(item, have, index);
      }
      finish_plan_item(item, engine_);
    }
    for (const auto& index : have.structure.indexes) {
      // Passes over indexes that come with a key or, on a translated MySQL side, with a
      // constraint; dropping those would break what they serve.
      if (stands_for_primary_key(index, have) || stands_in_for_mysql(index, want, have)) continue;
      if (std::ranges::any_of(want.structure.indexes,
                              [&](const StructIndex& i) { return same_name(i.name, index.name, engine_); }))
        continue;
      PlanItem& item =
          new_plan_item(builder_, id_of(index), name, "index", "drop", "- index " + name + "." + index.name);
      item.selected = include_drops_;
      push_up_statement(item, engine_, MigrationPhase::dropKeys, rank, drop_index_text(have, index.name));
      push_down_result(item, engine_, MigrationPhase::addKeys, rank, render_index_ddl(have.table, index, engine_),
                       "index " + index.name + " on " + name);
      finish_plan_item(item, engine_);
    }
  }

  // ------------------------------------------------------- foreign keys --

  bool paired_keys(const StructForeignKey& a, const StructForeignKey& b) const {
    return same_name_list(engine_, a.columns, b.columns) && same_name(a.ref_table, b.ref_table, engine_) &&
           same_name_list(engine_, a.ref_columns, b.ref_columns);
  }

  // InnoDB's RESTRICT is NO ACTION, and MariaDB reports it for a key given none.
  bool same_action(const std::optional<std::string>& a, const std::optional<std::string>& b) const {
    auto x = normalize_fk_action(a);
    // NO ACTION and a missing action are both none by now, so clearing RESTRICT makes the three
    // equal for a translated MySQL side. Elsewhere RESTRICT stays a difference.
    auto y = normalize_fk_action(b);
    if (translated_ && engine_ == SqlEngine::mysql) {
      if (x == "RESTRICT") x.reset();
      if (y == "RESTRICT") y.reset();
    }
    return x == y;
  }

  StatementOrReason add_foreign_key(const TableSnap& table, const StructForeignKey& key) const {
    return add_foreign_key_statement(engine_, table.table, key, render_foreign_key_clause);
  }

  void diff_foreign_keys(const TableSnap& want, const TableSnap& have) {
    const std::string& name = have.table.name;
    const std::uint64_t rank = rank_of(want.table.name);
    const bool exact = engine_ == SqlEngine::postgres;
    auto what_of = [&](const StructForeignKey& key) {
      return key.name.empty() ? "foreign key on " + name : "foreign key " + key.name + " on " + name;
    };
    // Gives ids such as fk:orders.user_id>users. They hold no name, in line with paired_keys.
    auto id_of = [&](const StructForeignKey& key) {
      return "fk:" + name_key(name, engine_) + "." + join(name_keys(key.columns, exact), ",") + ">" +
             name_key(key.ref_table, engine_);
    };
    for (const auto& key : want.structure.foreign_keys) {
      const auto pair = std::ranges::find_if(have.structure.foreign_keys,
                                             [&](const StructForeignKey& k) { return paired_keys(key, k); });
      const std::string what = what_of(key);
      if (pair == have.structure.foreign_keys.end()) {
        PlanItem& item =
            new_plan_item(builder_, id_of(key), name, "foreignKey", "create", "+ " + what + " → " + key.ref_table);
        if (push_up_result(item, engine_, MigrationPhase::addForeignKeys, rank, add_foreign_key(have, key), what)) {
          push_down_result(item, engine_, MigrationPhase::dropForeignKeys, rank,
                           drop_constraint(have, key.name, ConstraintDefKind::foreign), what);
          // The query counts child rows whose complete key finds no parent; any result above zero
          // means that the statement will fail.
          add_risk(item, "A new foreign key checks every existing row and fails on rows whose key has no parent row.",
                   orphan_count_sql(have, key, engine_), "rows without a parent");
        }
        finish_plan_item(item, engine_);
        continue;
      }
      // An action can't be altered in place, so a difference in either one leads to a drop and a
      // new key.
      if (same_action(key.on_delete, pair->on_delete) && same_action(key.on_update, pair->on_update)) continue;
      PlanItem& item = new_plan_item(builder_, id_of(key), name, "foreignKey", "alter",
                                     "~ " + what + " (actions changed, recreated)");
      // Made first, so that the old key isn't dropped when the new one can't be written. In the
      // same way the new key is added only once the drop of the old has been accepted.
      const StatementOrReason add = add_foreign_key(have, key);
      if (!add) {
        push_up_result(item, engine_, MigrationPhase::addForeignKeys, rank, add, what);
      } else if (push_up_result(item, engine_, MigrationPhase::dropForeignKeys, rank,
                                drop_constraint(have, pair->name, ConstraintDefKind::foreign), what)) {
        push_up_statement(item, engine_, MigrationPhase::addForeignKeys, rank, *add);
        push_down_result(item, engine_, MigrationPhase::dropForeignKeys, rank,
                         drop_constraint(have, key.name, ConstraintDefKind::foreign), what);
        push_down_result(item, engine_, MigrationPhase::addForeignKeys, rank, add_foreign_key(have, *pair), what);
      }
      finish_plan_item(item, engine_);
    }
    // Leftover keys of the current side, which includes those whose columns or target changed:
    // their new form was planned above as a create.
    for (const auto& key : have.structure.foreign_keys) {
      if (std::ranges::any_of(want.structure.foreign_keys,
                              [&](const StructForeignKey& k) { return paired_keys(k, key); }))
        continue;
      const std::string what = what_of(key);
      PlanItem& item =
          new_plan_item(builder_, id_of(key), name, "foreignKey", "drop", "- " + what + " → " + key.ref_table);
      item.selected = include_drops_;
      if (push_up_result(item, engine_, MigrationPhase::dropForeignKeys, rank,
                         drop_constraint(have, key.name, ConstraintDefKind::foreign), what))
        push_down_result(item, engine_, MigrationPhase::addForeignKeys, rank, add_foreign_key(have, key), what);
      finish_plan_item(item, engine_);
    }
  }

  SqlEngine engine_;
  bool include_drops_;
  // Loosens the comparison of types and defaults and, on MySQL, of checks, unique constraints,
  // indexes and key actions. Without it each of these is a difference.
  bool translated_;
  QuoteIdent quote_;
  // Owns the items that new_plan_item hands out by reference. The methods here finish their item
  // before another is opened, so no reference is used across a later new_plan_item.
  PlanBuilder builder_;
  std::array<const TableIndex*, 2> indexes_{};  // the two sides while run() compares them
  // Keyed by name_key, so lookups have to fold the name in the same way, as rank_of does.
  std::unordered_map<std::string, std::uint64_t> ranks_;
  std::uint64_t table_count_ = 0;
};

}  // namespace

// Makes a fresh StructureDiff for the call, so no ranks or items carry over. Tables found only in
// `current` still appear in the plan when include_drops is false, but unselected.
std::vector<PlanItem> diff_structures(const std::vector<TableSnap>& desired, const std::vector<TableSnap>& current,
                                      SqlEngine engine, bool include_drops, bool translated) {
  return StructureDiff(engine, include_drops, translated).run(desired, current);
}

// "Users" and "users" are two names on PostgreSQL and one elsewhere. Letters outside ASCII must
// match exactly on each engine.
bool same_name(std::string_view a, std::string_view b, SqlEngine engine) {
  return engine == SqlEngine::postgres ? a == b : equals_ignoring_ascii_case(a, b);
}

// Lists match by position and length: {a, b} equals neither {b, a} nor {a}.
bool same_name_list(SqlEngine engine, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b, [&](const std::string& x, const std::string& y) { return same_name(x, y, engine); });
}

// A form of the name for ids and map keys. It folds more than same_name does, since letters
// outside ASCII are lowered as well, so equal keys don't prove equal names.
std::string name_key(std::string_view name, SqlEngine engine) {
  return engine == SqlEngine::postgres ? std::string(name) : unicode_lower(name);
}

// Takes the case rule as a flag and not as an engine; callers here pass true for PostgreSQL, which
// matches name_key.
std::vector<std::string> name_keys(const std::vector<std::string>& names, bool case_sensitive) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(case_sensitive ? name : unicode_lower(name));
  return out;
}

// Keeps the order of the list and returns pointers into it, so the result is good only while
// `tables` stays unchanged. Schemas aren't looked at, and more than one entry can come back.
std::vector<const TableSnap*> entries_named(const std::vector<TableSnap>& tables, std::string_view name,
                                            bool case_sensitive) {
  std::vector<const TableSnap*> out;
  for (const auto& table : tables) {
    if (case_sensitive ? table.table.name == name : equals_ignoring_ascii_case(table.table.name, name))
      out.push_back(&table);
  }
  return out;
}

std::vector<std::string> not_null_conditions(const std::vector<std::string>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.push_back(quote(column) + " IS NOT NULL");
  return out;
}

// The c prefix is the alias that orphan_count_sql gives the child table, so the two have to change
// together.
std::vector<std::string> child_not_null_conditions(const std::vector<std::string>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.push_back("c." + quote(column) + " IS NOT NULL");
  return out;
}

std::vector<std::string> child_column_refs(const std::vector<std::string>& columns, QuoteIdent quote) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.push_back("c." + quote(column));
  return out;
}

// Pairs the columns by position: child {user_id} and parent {id} give p."id" = c."user_id" with
// double-quote quoting. Columns beyond the shorter list are dropped, so callers should compare the
// lengths first.
std::vector<std::string> parent_child_join_conditions(const std::vector<std::string>& child,
                                                      const std::vector<std::string>& parent, QuoteIdent quote) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < child.size() && index < parent.size(); ++index)
    out.push_back("p." + quote(parent[index]) + " = c." + quote(child[index]));
  return out;
}

// The condition is SQL without the word WHERE, with its names already quoted; without one the
// whole table is counted.
std::string count_rows_sql(const TableSnap& table, SqlEngine engine, const std::optional<std::string>& condition) {
  std::string sql = "SELECT count(*) FROM " + qualify_name(table.table, dialect_for(engine).quote_ident);
  if (condition) sql += " WHERE " + *condition;
  return sql;
}

// Counts keys that repeat, not the rows that hold them: the values 1, 1, 1, 2, 2, 3 give 2. Rows
// with a NULL in the key are left out. The columns must not be empty, or SELECT and GROUP BY would
// have nothing to name.
std::string duplicate_key_count_sql(const TableSnap& table, const std::vector<std::string>& columns, SqlEngine engine) {
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string cols = join(quoted(columns, quote), ", ");
  // The trailing d names the inner query, which MySQL and others require of a query in FROM.
  return "SELECT count(*) FROM (SELECT " + cols + " FROM " + qualify_name(table.table, quote) + " WHERE " +
         join(not_null_conditions(columns, quote), " AND ") + " GROUP BY " + cols + " HAVING count(*) > 1) d";
}

std::optional<std::string> orphan_count_sql(const TableSnap& table, const StructForeignKey& foreign_key,
                                            SqlEngine engine) {
  // Without columns, or with lists of different length, no join can be written, and the risk is
  // then shown without a count.
  if (foreign_key.columns.empty() || foreign_key.columns.size() != foreign_key.ref_columns.size()) return std::nullopt;
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string parent =
      qualify_name(TableInfo{foreign_key.ref_schema, foreign_key.ref_table, TableKind::table}, quote);
  // A row with a NULL in any key column isn't checked by a foreign key, so it isn't counted as an
  // orphan either.
  return "SELECT count(*) FROM " + qualify_name(table.table, quote) + " c WHERE " +
         join(child_not_null_conditions(foreign_key.columns, quote), " AND ") + " AND NOT EXISTS (SELECT 1 FROM " +
         parent + " p WHERE " +
         join(parent_child_join_conditions(foreign_key.columns, foreign_key.ref_columns, quote), " AND ") + ")";
}

std::optional<std::string> check_violation_count_sql(const TableSnap& table, const StructConstraint& constraint,
                                                     SqlEngine engine) {
  // A missing expression becomes an empty text and goes through the same check as any other.
  const std::string expression(constraint.expression ? trim_unicode_white_space(*constraint.expression)
                                                     : std::string_view());
  // A returned reason means that the expression isn't fit to be put in a query, so there is no
  // count.
  if (check_expression(expression, engine)) return std::nullopt;
  // NOT keeps SQL's third value: where the expression gives NULL, its negation is NULL too and the
  // row isn't counted. A CHECK accepts such rows in the same way.
  return count_rows_sql(table, engine, "NOT (" + expression + ")");
}

// Setting and removing share one function, so altered_column can pass either side's default: a
// missing or blank one gives DROP DEFAULT.
Expected<std::string, std::string> pg_default_statement(std::string_view qtable, std::string_view qcolumn,
                                                        SqlEngine engine,
                                                        const std::optional<std::string>& default_value) {
  const std::string prefix = "ALTER TABLE " + std::string(qtable) + " ALTER COLUMN " + std::string(qcolumn);
  if (!has_text(default_value)) return prefix + " DROP DEFAULT";
  const std::string trimmed(trim_unicode_white_space(*default_value));
  // The default goes into the statement as it is written, not as a quoted value, so
  // check_default_value gets to refuse it first.
  if (auto reason = check_default_value(trimmed, engine))
    return refuse("unsafe default (" + std::string(*reason) + ")");
  return prefix + " SET DEFAULT " + trimmed;
}

Expected<std::string, std::string> parse_pg_identity(std::string_view identity) {
  if (equals_ignoring_ascii_case(identity, "always")) return std::string("ALWAYS");
  if (equals_ignoring_ascii_case(identity, "by default")) return std::string("BY DEFAULT");
  // Control characters are blanked because the text is shown to the user as part of the reason.
  return refuse("identity “" + blank_control_chars(identity) + "” isn't a PostgreSQL identity");
}

Expected<std::string, std::string> pg_identity_statement(std::string_view qtable, std::string_view qcolumn,
                                                         const std::optional<std::string>& to_set,
                                                         const std::optional<std::string>& replaced) {
  const std::string prefix = "ALTER TABLE " + std::string(qtable) + " ALTER COLUMN " + std::string(qcolumn);
  // Both values given is a change of kind (SET GENERATED), only the new one an addition, only the
  // old one a removal. From none to "always" the result ends in ADD GENERATED ALWAYS AS IDENTITY.
  if (to_set) {
    auto kind = parse_pg_identity(*to_set);
    if (!kind) return kind;
    if (replaced) return prefix + " SET GENERATED " + *kind;
    return prefix + " ADD GENERATED " + *kind + " AS IDENTITY";
  }
  if (replaced) return prefix + " DROP IDENTITY";
  return refuse("no identity change");
}

Expected<std::string, std::string> mssql_drop_default_statement(QuoteIdent quote, std::string_view qtable,
                                                                const std::optional<std::string>& name) {
  // SQL Server removes a default by the name of its constraint, so without one no statement can be
  // written.
  if (!name) return refuse("the column's DEFAULT constraint name is unknown");
  return "ALTER TABLE " + std::string(qtable) + " DROP CONSTRAINT " + quote(*name);
}

Expected<std::string, std::string> mssql_add_default_statement(SqlEngine engine, QuoteIdent quote,
                                                               std::string_view qtable, std::string_view qcolumn,
                                                               std::string_view default_value, std::string_view name) {
  const std::string trimmed(trim_unicode_white_space(default_value));
  if (auto reason = check_default_value(trimmed, engine))
    return refuse("unsafe default (" + std::string(*reason) + ")");
  // Puts the value in one pair of parentheses: 0 becomes (0), and (0) stays as it is instead of
  // gaining a second pair.
  const std::string value = is_fully_parenthesized(trimmed) ? trimmed : "(" + trimmed + ")";
  return "ALTER TABLE " + std::string(qtable) + " ADD CONSTRAINT " + quote(name) + " DEFAULT " + value + " FOR " +
         std::string(qcolumn);
}

// Brings the spellings of an action to one form: " set_null " gives SET NULL. NO ACTION is what a
// key does when none is stated, so it gives none, as do blank and missing texts.
std::optional<std::string> normalize_fk_action(const std::optional<std::string>& action) {
  if (!action) return std::nullopt;
  std::string text = ascii_uppered(trim_unicode_white_space(*action));
  std::ranges::replace(text, '_', ' ');
  if (text.empty() || text == "NO ACTION") return std::nullopt;
  return text;
}

}  // namespace pelmar
