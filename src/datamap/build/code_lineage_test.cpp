/*
 * Runs the lineage step against a stub session that answers from lists in memory, and compares
 * nodes, edges, notes and the number of dependency reads. Objects made by the helper carry no id
 * and are read one at a time, which the read counter shows; the batch test sets ids to reach the
 * other path. The last test checks ids alone, without a session.
 */
#include "datamap/build/code_lineage.hpp"

#include <gtest/gtest.h>

#include "drivers/mod/driver_stubs.hpp"
#include "records/server_records.hpp"

namespace pelmar {
namespace {

// Schema defaults to "shop", which is where the "shop." in the expected ids comes from. Fields not
// set here, the id among them, keep their defaults.
DbObject object(ObjectKind kind, std::string name, std::optional<std::string> signature = std::nullopt,
                std::optional<std::string> schema = "shop") {
  DbObject made;
  made.kind = kind;
  made.name = std::move(name);
  made.signature = std::move(signature);
  made.schema = std::move(schema);
  return made;
}

// Lists `objects`; each one's dependencies come from `reads` by name, and `broken` fails.
class CatalogSession : public StubSqlSession {
 public:
  std::vector<DbObject> objects;
  std::map<std::string, std::vector<DependencyRef>> reads;
  std::string broken;
  std::optional<std::string> note;
  // Counts per-object reads, refused ones included, so a test can tell whether the reader worked
  // in batches or object by object.
  int dependency_reads = 0;

 private:
  Result<std::vector<DbObject>> do_list_objects() override { return objects; }
  Result<ObjectDependencies> do_object_dependencies(const DbObject& of) override {
    ++dependency_reads;
    if (of.name == broken) return fail(AppError::query("permission denied"));
    // A name without an entry gets an empty list from operator[], so such an object reads nothing.
    // The note comes back with every object.
    return ObjectDependencies{reads[of.name], {}, note};
  }
};

TEST(CodeLineage, LinksReadersToWhatTheyReadWithCodeEvidence) {
  CatalogSession session;
  // The table and the sequence are listed but read nothing themselves, so they must yield no node
  // and no dependency read.
  session.objects = {object(ObjectKind::table, "orders"),
                     object(ObjectKind::view, "totals"),
                     object(ObjectKind::trigger, "audit", "orders"),
                     object(ObjectKind::function, "f", "integer"),
                     object(ObjectKind::procedure, "p"),
                     object(ObjectKind::sequence, "seq")};
  // Only the first of these three becomes an edge: the second points at the view itself, and the
  // third at a function, which is not a link target.
  session.reads["totals"] = {{object(ObjectKind::table, "orders"), "reads it"},
                             {object(ObjectKind::view, "totals"), "reads it"},
                             {object(ObjectKind::function, "f"), "calls it"}};
  session.reads["audit"] = {{object(ObjectKind::table, "orders"), "fires on it"}};
  session.note = "an engine remark";
  const auto lineage = read_code_lineage(session, "AT", 10, Engine::postgres);
  ASSERT_TRUE(lineage);
  std::vector<std::pair<std::string, std::optional<std::string>>> nodes;
  for (const MapNode& node : lineage->nodes) nodes.emplace_back(node.id, node.detail);
  EXPECT_EQ(nodes,
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"t:shop.totals", std::nullopt},
                                                                             {"g:shop.audit", "trigger on orders"},
                                                                             {"r:shop.f(integer)", "function(integer)"},
                                                                             {"r:shop.p", "procedure"}}));
  ASSERT_EQ(lineage->edges.size(), 2U);
  EXPECT_EQ(lineage->edges[0], (Edge{"e:t:shop.totals>t:shop.orders|>",
                                     "t:shop.totals",
                                     "t:shop.orders",
                                     {Evidence{EvidenceKind::code, "view totals: reads it", {}, {}, "AT"}}}));
  EXPECT_EQ(lineage->edges[1].evidence[0].detail, "trigger audit: fires on it");
  // The session repeats its note for all four objects read, yet it is kept once.
  EXPECT_EQ(lineage->notes, std::vector<std::string>{"an engine remark"});
  EXPECT_EQ(session.dependency_reads, 4);
}

TEST(CodeLineage, StopsAtItsLimitsAndAtAFailedRead) {
  struct Case {
    std::uint64_t max_objects;
    std::chrono::nanoseconds budget;
    std::string broken;
    std::size_t nodes;
    std::vector<std::string> notes;
  };
  // Each case lists four views. A limit of 3 drops v4 and says so, while a limit of exactly 4
  // leaves no note. A budget of -1 ns is exceeded at the first check, however fast the clock. A
  // failure at v3 keeps v1 and v2.
  const std::vector<Case> cases = {
      {3, kLineageBudget, "", 3, {"lineage read for 3 of 4 views, routines and triggers"}},
      {4, kLineageBudget, "", 4, {}},
      {4, std::chrono::nanoseconds(-1), "", 0, {"lineage read stopped after 0 of 4 objects (time limit)"}},
      {4, kLineageBudget, "v3", 2, {"lineage read stopped at view v3"}},
  };
  for (const Case& c : cases) {
    CatalogSession session;
    for (const char* name : {"v1", "v2", "v3", "v4"}) session.objects.push_back(object(ObjectKind::view, name));
    session.broken = c.broken;
    const auto lineage = read_code_lineage(session, "AT", c.max_objects, Engine::postgres, c.budget);
    // Reaching a limit or failing on one object is still a success, told through the notes.
    ASSERT_TRUE(lineage);
    EXPECT_EQ(lineage->nodes.size(), c.nodes) << c.max_objects;
    EXPECT_EQ(lineage->notes, c.notes) << c.max_objects;
  }
}

// With the listing's ids, PostgreSQL objects are read a batch at a time; this session refuses every statement.
TEST(CodeLineage, AFailedBatchReadStopsAtTheBatchsFirstObject) {
  CatalogSession session;
  for (const char* name : {"v1", "v2"}) {
    session.objects.push_back(object(ObjectKind::view, name));
    // The size is taken after the push, so v1 gets id 16385 and v2 gets 16386.
    session.objects.back().id = std::to_string(session.objects.size() + 16384);
  }
  const auto lineage = read_code_lineage(session, "AT", 10, Engine::postgres);
  ASSERT_TRUE(lineage);
  EXPECT_TRUE(lineage->nodes.empty());
  EXPECT_EQ(lineage->notes, std::vector<std::string>{"lineage read stopped at view v1"});
  // A failed batch ends the walk and does not fall back to reading the objects one by one.
  EXPECT_EQ(session.dependency_reads, 0);
}

TEST(CodeLineage, MariaDbObjectsCarryNoSchema) {
  EXPECT_EQ(object_node(object(ObjectKind::view, "v", std::nullopt, "shopdb"), Engine::mysql).id, "t:.v");
  EXPECT_EQ(object_node_id(object(ObjectKind::table, "t", std::nullopt, "shopdb"), Engine::mysql), "t:.t");
  // An empty schema is dropped on any engine, not just on MySQL.
  EXPECT_EQ(object_node_id(object(ObjectKind::table, "t", std::nullopt, ""), Engine::postgres), "t:.t");
  // Materialized views share the "t:" prefix with tables and views.
  EXPECT_EQ(object_node_id(object(ObjectKind::materializedView, "m"), Engine::mssql), "t:shop.m");
}

}  // namespace
}  // namespace pelmar
