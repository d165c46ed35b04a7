// Candidate keys of a table and the junction tables of a map.
#include "datamap/key_sets.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// The pk argument sets just the column flag and adds no primary constraint, so keys built this way
// go through the fallback in unique_key_sets.
StructColumn column(std::string name, std::string type = "integer", bool pk = false) {
  StructColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.is_pk = pk;
  return c;
}

StructConstraint constraint(ConstraintKind kind, std::vector<std::string> columns) {
  StructConstraint c;
  c.kind = kind;
  c.columns = std::move(columns);
  return c;
}

// `members` and `predicate` stay unset, which makes this a plain, full index until a test changes
// it.
StructIndex unique_index(std::vector<std::string> columns) {
  StructIndex index;
  index.unique = true;
  index.columns = std::move(columns);
  return index;
}

using Keys = std::vector<std::vector<std::string>>;

TEST(KeySets, PrimaryKeyFirstThenUniqueConstraintsAndPlainIndexesOnce) {
  TableStructure flagged;
  flagged.columns = {column("a", "integer", false), column("b", "integer", true), column("c", "integer", true)};
  // The primary constraint without columns forces the fallback to the flags, giving {"b", "c"}.
  // The check constraint adds no key. "ghost" is no column of the table, yet it stays, because
  // names are looked up for indexes and not for constraints.
  flagged.constraints = {constraint(ConstraintKind::primary, {}), constraint(ConstraintKind::check, {"a"}),
                         constraint(ConstraintKind::unique, {"ghost"})};
  StructIndex partial = unique_index({"a"});
  partial.predicate = "a > 0";
  StructIndex expression = unique_index({"a"});
  expression.members = {IndexMember{{}, std::string("lower(a)"), false, {}, {}}};
  // {"c", "b"} has the same sorted names as the primary key and is dropped as a repeat. The
  // partial and expression indexes, the one on "missing" and the empty one are filtered out, so
  // {"a"} comes from the last entry.
  flagged.indexes = {unique_index({"c", "b"}),  partial,          expression,
                     unique_index({"missing"}), unique_index({}), unique_index({"a"})};
  EXPECT_EQ(unique_key_sets(flagged), (Keys{{"b", "c"}, {"ghost"}, {"a"}}));

  TableStructure keyless;
  keyless.columns = {column("a"), column("b")};
  // With no flag and no primary constraint the key is empty and is not pushed, so the unique
  // constraint comes first in the result.
  keyless.constraints = {constraint(ConstraintKind::unique, {"b"})};
  EXPECT_EQ(unique_key_sets(keyless), (Keys{{"b"}}));
}

// One variation of an order_tags table. `second_parent` is the target of the tag link without its
// "t:" prefix, and `extra` holds columns added after order_id and tag_id.
struct JunctionCase {
  std::string name;
  std::vector<EvidenceKind> first;  // evidence of the order link
  std::string second_parent;
  std::vector<StructColumn> extra;
  bool junction;
};

TEST(KeySets, JunctionsJoinTwoTablesThroughTheirKeyWithLittlePayload) {
  // The second case has four extra columns, but the two timestamps are not counted, leaving a
  // payload of 2, the highest allowed. The third case has 3 and fails. In the last case the
  // observed item outranks the claim, so one candidate link is left instead of two.
  const JunctionCase cases[] = {
      {"two declared links over the key", {EvidenceKind::declared_fk}, "tags", {}, true},
      {"time columns never count",
       {EvidenceKind::declared_fk},
       "tags",
       {column("created_at", "timestamp"), column("updated_at", "timestamp"), column("note", "text"),
        column("position")},
       true},
      {"three payload columns",
       {EvidenceKind::declared_fk},
       "tags",
       {column("note", "text"), column("position"), column("more", "text")},
       false},
      {"both links to one table", {EvidenceKind::declared_fk}, "orders", {}, false},
      {"an observed link", {EvidenceKind::observed_stats}, "tags", {}, false},
      {"a claim backed by statistics rates observed",
       {EvidenceKind::user_vfk, EvidenceKind::observed_stats},
       "tags",
       {},
       false},
  };
  for (const JunctionCase& c : cases) {
    DataMap map;
    std::vector<Evidence> first;
    // Each evidence item pairs order_id with id, so the pairing check passes and the kind of
    // evidence decides whether the link is a candidate.
    for (EvidenceKind kind : c.first) first.push_back({kind, "", {"order_id"}, {"id"}, ""});
    map.edges.push_back({"e1", "t:order_tags", "t:orders", first});
    map.edges.push_back(
        {"e2", "t:order_tags", "t:" + c.second_parent, {{EvidenceKind::declared_fk, "", {"tag_id"}, {"id"}, ""}}});
    TableStructure structure;
    // Flagging both columns makes the primary key equal to the merged link columns in each case,
    // so a rejection comes from the links or the payload.
    structure.columns = {column("order_id", "integer", true), column("tag_id", "integer", true)};
    structure.columns.insert(structure.columns.end(), c.extra.begin(), c.extra.end());
    const std::vector<JunctionLink> found = junction_links(map, {{"t:order_tags", structure}});
    EXPECT_EQ(found.empty(), !c.junction) << c.name;
    if (c.junction) {
      EXPECT_EQ(found, (std::vector<JunctionLink>{{"t:order_tags", "e1", "e2"}})) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmar
