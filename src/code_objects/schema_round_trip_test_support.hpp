// The schema diff's round trip on a real database: the migration of a
// diff from a variant schema is run on the original, the original then
// compares equal to the variant (but for manual and excluded items), and
// the down script brings the original back (but for what manual down notes
// leave). Statements are split and run one by one, as an apply runs them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "code_objects/object_script.hpp"
#include "ddl/guard/guard.hpp"
#include "diff/plan.hpp"
#include "diff/schema_diff.hpp"
#include "diff/structure_diff.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "gate/read_tx/read_only_tx.hpp"
#include "records/schema_records.hpp"
#include "script/object_script_check.hpp"
#include "sql_text/quoting.hpp"

namespace pelmar::round_trip_test {

struct Side {
  std::vector<TableSnap> tables;
  std::vector<ObjectSnap> objects;
};

inline Side snapshot_side(TaskRuntime& runtime, SqlDriver& driver) {
  auto schema = snapshot_schema(runtime, driver);
  EXPECT_TRUE(schema) << (schema ? "" : schema.error().message);
  return schema ? Side{std::move(schema->tables), std::move(schema->objects)} : Side{};
}

// Drops are selected: with them left out, a constraint changed under the same
// name is added while the old one still stands.
inline SchemaDiff diff_sides(const Side& source, const Side& target, SqlEngine engine) {
  DiffOptions options;
  options.include_drops = true;
  options.source_engine = engine;
  options.target_engine = engine;
  options.source_objects = source.objects;
  options.target_objects = target.objects;
  return diff_schemas(source.tables, target.tables, options);
}

// On one session, as a migration runs: a MySQL object's own sql_mode is kept in a session variable between
// statements, which a pooled connection per statement would lose.
inline void run_statements(SqlDriver& driver, const std::vector<PlanStatement>& statements, SqlEngine engine) {
  auto opened = driver.open_session();
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<SqlSession> session = std::move(*opened);
  for (const auto& statement : statements) {
    if (!has_statement_lines(statement.sql)) continue;
    std::vector<std::string> parts;
    if (statement.code) {
      auto split = check_object_script(statement.sql, dialect_for(engine).engine);
      ASSERT_TRUE(split) << statement.sql << ": " << split.error().message;
      parts = std::move(*split);
    } else {
      auto split = guard_scan_statements(statement.sql, engine, true);
      ASSERT_TRUE(split) << statement.sql << ": " << split.error();
      parts = std::move(*split);
    }
    for (const auto& part : parts) {
      auto done = run_for_effect(*session, part);
      ASSERT_TRUE(done) << part << ": " << done.error().message;
    }
  }
}

// The items a run of the plan leaves: neither manual nor an excluded drop.
inline std::string runnable_items(const SchemaDiff& diff, const std::set<std::string>& excused_tables = {}) {
  std::string out;
  for (const auto& item : diff.items) {
    if (item.manual || (item.action == "drop" && !item.selected) || excused_tables.contains(item.table)) continue;
    out += item.summary + "\n";
    for (const auto& statement : item.up) out += "  " + statement.sql + "\n";
  }
  return out;
}

inline std::string describe_item(const PlanItem& item) {
  std::string out = item.summary + "\n";
  for (const auto& statement : item.up) out += "  " + statement.sql + "\n";
  return out;
}

inline std::string all_summaries(const SchemaDiff& diff) {
  std::string out;
  for (const auto& line : diff.summary) out += line + "\n";
  return out;
}

// `original` is changed in place; `variant` stays as it is.
inline void expect_round_trip(TaskRuntime& runtime, SqlDriver& original, SqlDriver& variant, SqlEngine engine,
                              std::size_t least_items) {
  const Side before = snapshot_side(runtime, original);
  const Side wanted = snapshot_side(runtime, variant);
  const SchemaDiff first = diff_sides(wanted, before, engine);
  EXPECT_GE(first.items.size(), least_items) << all_summaries(first);
  ASSERT_NO_FATAL_FAILURE(
      run_statements(original, collect_selected_statements(first.items, std::nullopt, PlanDirection::up), engine));

  const Side after = snapshot_side(runtime, original);
  const SchemaDiff again = diff_sides(wanted, after, engine);
  EXPECT_EQ(runnable_items(again), "") << "after the migration:\n" << all_summaries(again);
  for (const auto& item : again.items) {
    if (item.manual) {
      EXPECT_TRUE(std::ranges::none_of(item.up, [](const PlanStatement& s) { return has_statement_lines(s.sql); }));
    }
  }

  ASSERT_NO_FATAL_FAILURE(
      run_statements(original, collect_selected_statements(first.items, std::nullopt, PlanDirection::down), engine));
  std::set<std::string> excused;  // tables whose undo holds a manual note
  for (const auto& item : first.items) {
    if (item.manual || std::ranges::any_of(item.down, [](const PlanStatement& s) {
          return !s.sql.empty() && !has_statement_lines(s.sql);
        }))
      excused.insert(item.table);
  }
  const Side back = snapshot_side(runtime, original);
  const SchemaDiff undone = diff_sides(before, back, engine);
  EXPECT_EQ(runnable_items(undone, excused), "") << "after the down script:\n" << all_summaries(undone);
}

}  // namespace pelmar::round_trip_test

namespace pelmar::round_trip_test {

// Every row-count query of the risk notes, run over seeded rows.
inline void expect_row_checks(SqlDriver& driver, SqlEngine engine) {
  for (const std::string_view statement : {
           "CREATE TABLE rc_parent (id INTEGER PRIMARY KEY)",
           "CREATE TABLE rc_child (id INTEGER, a INTEGER, b INTEGER, pid INTEGER)",
           "INSERT INTO rc_parent VALUES (1), (2)",
           "INSERT INTO rc_child VALUES (1, 1, 1, 1), (2, 1, 1, 2), (3, 2, NULL, 3), (4, NULL, 5, NULL), (5, 1, 1, 7)",
       }) {
    auto done = driver.execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }
  TableSnap child;
  child.table = TableInfo{std::nullopt, "rc_child", TableKind::table};
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const StructForeignKey key{"fk", {"pid"}, std::nullopt, "rc_parent", {"id"}, std::nullopt, std::nullopt};
  const StructConstraint check{"ck", ConstraintKind::check, {}, " a < 2 ", false, std::nullopt};
  const std::vector<std::pair<std::string, std::int64_t>> queries = {
      {count_rows_sql(child, engine), 5},
      {duplicate_key_count_sql(child, {"a", "b"}, engine), 1},
      {duplicate_key_count_sql(child, {"a"}, engine), 1},
      {count_rows_sql(child, engine, quote("a") + " IS NULL"), 1},
      {count_rows_sql(child, engine, quote("b") + " IS NOT NULL"), 4},
      {orphan_count_sql(child, key, engine).value_or("no query"), 2},
      {check_violation_count_sql(child, check, engine).value_or("no query"), 1},
  };
  auto session = driver.open_session();
  ASSERT_TRUE(session) << session.error().message;
  for (const auto& [sql, expected] : queries) {
    auto page = collect_results(**session, sql);
    ASSERT_TRUE(page) << sql << ": " << page.error().message;
    ASSERT_EQ(page->rows.size(), 1u) << sql;
    const auto& cell = page->rows[0].at(0);
    const std::int64_t count = cell.is_string() ? std::stoll(cell.get<std::string>()) : cell.get<std::int64_t>();
    EXPECT_EQ(count, expected) << sql;
  }
}

}  // namespace pelmar::round_trip_test

namespace pelmar::round_trip_test {

// A source of one engine applied to an empty target of another: the second
// comparison finds nothing left to do.
inline void expect_cross_engine_copy(TaskRuntime& runtime, SqlDriver& source, SqlEngine source_engine,
                                     SqlDriver& target, SqlEngine target_engine) {
  const Side from = snapshot_side(runtime, source);
  DiffOptions options;
  options.source_engine = source_engine;
  options.target_engine = target_engine;
  options.include_drops = true;
  const SchemaDiff first = diff_schemas(from.tables, snapshot_side(runtime, target).tables, options);
  EXPECT_FALSE(first.items.empty());
  ASSERT_NO_FATAL_FAILURE(
      run_statements(target, collect_selected_statements(first.items, std::nullopt, PlanDirection::up), target_engine))
      << first.script;
  const SchemaDiff again = diff_schemas(from.tables, snapshot_side(runtime, target).tables, options);
  std::string left;
  for (const auto& item : again.items) left += describe_item(item);
  EXPECT_EQ(left, "") << first.script;
}

}  // namespace pelmar::round_trip_test
