// Code objects of the fixture database: listing, definitions, dependencies
// and the definition search.
#include <algorithm>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/postgres/pg_catalog.hpp"
#include "drivers/postgres/pg_catalog_test_db.hpp"
#include "records/definition_match.hpp"
#include "records/server_records.hpp"
#include "records/table_identity.hpp"

namespace pelmar::test {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Schema, signature and id may be left out because the calls below take partly filled objects:
// with no id the driver has to go by name, with no schema by the bare name.
DbObject object(std::optional<std::string> schema, std::string name, ObjectKind kind,
                std::optional<std::string> signature = std::nullopt, std::optional<std::string> id = std::nullopt) {
  return DbObject{std::move(schema), std::move(name), kind, std::move(signature), std::move(id)};
}

// The object inside has only schema, name and kind; `via` is the wording that tells how the two
// objects are tied together, such as a constraint's name.
DependencyRef ref(std::string schema, std::string name, ObjectKind kind, std::string via) {
  return DependencyRef{object(std::move(schema), std::move(name), kind), std::move(via)};
}

class PgCodeObjectsTest : public PgCatalogTest {};

// Compares the fixture's whole list, so an object added to the fixture must be added here too.
// Content and order are checked separately, since overloads have no fixed order among themselves.
TEST_F(PgCodeObjectsTest, ListsUserObjectsButNoExtensionMembersOrPartitions) {
  auto objects = pg_list_objects(db());
  ASSERT_TRUE(objects) << objects.error().message;
  using Entry = std::tuple<std::optional<std::string>, std::string, ObjectKind, std::optional<std::string>>;
  std::vector<Entry> listed;
  // The id is dropped from the comparison: outside routines it is an oid, which the server hands
  // out at creation, so it can't be written down here.
  for (const DbObject& each : *objects) listed.emplace_back(each.schema, each.name, each.kind, each.signature);
  const std::optional<std::string> none;
  // The signature means something different by kind: the argument list of a routine, the table of
  // a trigger, the sort of a type. A routine without arguments has none at all, not an empty
  // string. The float_range and float_multirange functions are the constructors the server creates
  // along with the range type, so one CREATE TYPE accounts for five entries.
  const std::vector<Entry> expected{
      {"public", "add", ObjectKind::function, "a integer, b integer"},
      {"public", "answer", ObjectKind::function, none},
      {"public", "float_multirange", ObjectKind::function, none},
      {"public", "float_multirange", ObjectKind::function, "float_range"},
      {"public", "float_multirange", ObjectKind::function, "VARIADIC float_range[]"},
      {"public", "float_range", ObjectKind::function, "double precision, double precision"},
      {"public", "float_range", ObjectKind::function, "double precision, double precision, text"},
      {"sales", "totals_insert", ObjectKind::function, none},
      {"sales", "touch", ObjectKind::function, none},
      {"sales", "order_counts", ObjectKind::materializedView, none},
      {"sales", "archive_orders", ObjectKind::procedure, "IN days integer"},
      {"sales", "customers_id_seq", ObjectKind::sequence, none},
      {"sales", "invoice_seq", ObjectKind::sequence, none},
      {"sales", "orders_id_seq", ObjectKind::sequence, none},
      {"crm", "customers", ObjectKind::table, none},
      {"crm", "reader_notes", ObjectKind::table, none},
      {"crm", "regions", ObjectKind::table, none},
      {"public", "bookings", ObjectKind::table, none},
      {"public", "capitals", ObjectKind::table, none},
      {"public", "cities", ObjectKind::table, none},
      {"public", "employees", ObjectKind::table, none},
      {"public", "measurements", ObjectKind::table, none},
      {"public", "remote_items", ObjectKind::table, none},
      {"sales", "audit", ObjectKind::table, none},
      {"sales", "customers", ObjectKind::table, none},
      {"sales", "order_lines", ObjectKind::table, none},
      {"sales", "orders", ObjectKind::table, none},
      {"sales", "shipments", ObjectKind::table, none},
      {"sales", "customers_touch", ObjectKind::trigger, "customers"},
      {"sales", "orders_touch", ObjectKind::trigger, "orders"},
      {"sales", "orders_truncate", ObjectKind::trigger, "orders"},
      {"sales", "totals_insert", ObjectKind::trigger, "order_totals"},
      {"public", "float_range", ObjectKind::type, "range"},
      {"public", "money_pair", ObjectKind::type, "composite"},
      {"public", "positive_int", ObjectKind::type, "domain"},
      {"public", "priority", ObjectKind::type, "enum"},
      {"sales", "status", ObjectKind::type, "enum"},
      {"public", "answers", ObjectKind::view, none},
      {"sales", "order_totals", ObjectKind::view, none},
  };
  // Overloads share kind, schema and name: their order is the server's.
  EXPECT_THAT(listed, UnorderedElementsAreArray(expected));
  // Kinds are ordered by their names as text, not by enum value, then by schema and name.
  // Comparing only these three keys lets the overloads of float_range tie, and ties count as
  // sorted.
  EXPECT_TRUE(std::is_sorted(objects->begin(), objects->end(), [](const DbObject& a, const DbObject& b) {
    // The enum's value serves as the index into its name table, so the two must keep the same
    // order.
    const auto kind_name = [](ObjectKind kind) { return enum_names(kind)[static_cast<std::size_t>(kind)]; };
    return std::make_tuple(kind_name(a.kind), a.schema, a.name) < std::make_tuple(kind_name(b.kind), b.schema, b.name);
  }));
  // Routines carry their regprocedure text as id, everything else its oid.
  EXPECT_EQ(objects->front().id, "add(integer,integer)");
  // Nine functions (0 to 8) and one materialized view (9) precede the only procedure, hence index
  // 10; another function in the fixture would shift it. regprocedure text leaves out a schema that
  // the search path already reaches, so `add` stands bare while the sales routine is qualified.
  EXPECT_EQ((*objects)[10].id, "sales.archive_orders(integer)");
  EXPECT_THAT(objects->back().id.value_or(""), ::testing::MatchesRegex("[0-9]+"));
}

// Absence is not an error here: a missing object, a table and a base type each give a successful
// result that holds nullopt.
TEST_F(PgCodeObjectsTest, WritesDefinitionsByKind) {
  struct Case {
    DbObject object;
    std::optional<std::string> definition;
  };
  // Texts are compared to the character, line breaks and indentation included. Types in public
  // come out without their schema, while sales.status keeps it. The last four cases expect no
  // definition.
  const Case cases[] = {
      {object("public", "add", ObjectKind::function, "a integer, b integer", "add(integer,integer)"),
       "CREATE OR REPLACE FUNCTION public.add(a integer, b integer)\n RETURNS integer\n LANGUAGE sql\n IMMUTABLE\nAS "
       "$function$ SELECT a + b $function$"},
      // Without an id the routine is found by its name and argument types.
      {object(std::nullopt, "add", ObjectKind::function, "integer, integer"),
       "CREATE OR REPLACE FUNCTION public.add(a integer, b integer)\n RETURNS integer\n LANGUAGE sql\n IMMUTABLE\nAS "
       "$function$ SELECT a + b $function$"},
      {object("sales", "order_totals", ObjectKind::view),
       "CREATE OR REPLACE VIEW sales.order_totals AS\n SELECT orders.customer_id,\n    sum(orders.total) AS total\n  "
       " FROM sales.orders\n  GROUP BY orders.customer_id;"},
      {object("sales", "order_counts", ObjectKind::materializedView),
       "CREATE MATERIALIZED VIEW sales.order_counts AS\n SELECT orders.status,\n    count(*) AS orders\n   FROM "
       "sales.orders\n  GROUP BY orders.status;"},
      {object("sales", "orders_touch", ObjectKind::trigger, "orders"),
       "CREATE TRIGGER orders_touch BEFORE INSERT OR UPDATE ON sales.orders FOR EACH ROW EXECUTE FUNCTION "
       "sales.touch();"},
      {object("sales", "invoice_seq", ObjectKind::sequence),
       "CREATE SEQUENCE sales.invoice_seq AS integer INCREMENT BY 5 MINVALUE 10 MAXVALUE 1000 START WITH 10 CACHE 1 "
       "CYCLE;"},
      {object("sales", "status", ObjectKind::type, "enum"),
       "CREATE TYPE sales.status AS ENUM (\n  'new',\n  'paid',\n  'shipped'\n);"},
      {object("public", "positive_int", ObjectKind::type, "domain"),
       "CREATE DOMAIN positive_int AS integer DEFAULT 1 NOT NULL\n  CONSTRAINT positive CHECK ((VALUE > 0));"},
      {object(std::nullopt, "money_pair", ObjectKind::type, "composite"),
       "CREATE TYPE money_pair AS (\n  amount numeric(10,2),\n  currency text\n);"},
      {object("public", "float_range", ObjectKind::type, "range"),
       "CREATE TYPE float_range AS RANGE (SUBTYPE = double precision);"},
      {object("public", "int4", ObjectKind::type), std::nullopt},  // a base type: no definition of its own
      {object("sales", "orders", ObjectKind::table), std::nullopt},
      {object("sales", "no_such_view", ObjectKind::view), std::nullopt},
      {object("sales", "no_such_routine", ObjectKind::function, "integer"), std::nullopt},
  };
  for (const Case& entry : cases) {
    auto definition = pg_object_definition(db(), entry.object);
    // A failed read ends the test here, before the result is dereferenced; a mere mismatch below
    // lets the remaining cases run.
    ASSERT_TRUE(definition) << entry.object.name << ": " << definition.error().message;
    EXPECT_EQ(*definition, entry.definition) << entry.object.name;
  }
}

// Read together, by kind, each listed object gets the text it gets alone;
// ids of objects gone since and objects without ids are read one by one.
TEST_F(PgCodeObjectsTest, ReadsManyDefinitionsAsEachAlone) {
  auto listed = pg_list_objects(db());
  ASSERT_TRUE(listed) << listed.error().message;
  // Works on a copy in reverse order, from views back to functions, so answers gathered by kind
  // must be put back at the positions of the request.
  std::vector<DbObject> objects = *listed;
  std::reverse(objects.begin(), objects.end());
  // Goes between the fixture's two views, so a gap inside a group of one kind must not move the
  // answer of the view after it. The number fits an oid, which is unsigned and goes up to
  // 4294967295, but no object here has it.
  objects.insert(objects.begin() + 1, object("sales", "gone", ObjectKind::view, std::nullopt, "4000000000"));
  // A routine's id is text with argument types, not a number, so the missing case is tried in that
  // form as well.
  objects.push_back(object("sales", "gone", ObjectKind::function, std::nullopt, "sales.gone(integer)"));
  // This view is already in the list with its id, at index 0; the second entry makes the same
  // object come up twice, once by id and once by name.
  objects.push_back(object("sales", "order_totals", ObjectKind::view));
  objects.push_back(object(std::nullopt, "add", ObjectKind::function, "integer, integer"));
  auto together = pg_object_definitions(db(), objects);
  ASSERT_TRUE(together) << together.error().message;
  ASSERT_EQ(together->size(), objects.size());
  for (std::size_t at = 0; at < objects.size(); ++at) {
    auto alone = pg_object_definition(db(), objects[at]);
    ASSERT_TRUE(alone) << objects[at].name << ": " << alone.error().message;
    EXPECT_EQ((*together)[at], *alone) << objects[at].name;
  }
  // Equality with the single reads would also hold if both sides were wrongly empty, so two known
  // outcomes are pinned: index 1 is the view that is gone, and the last but one is order_totals
  // without an id.
  EXPECT_EQ((*together)[1], std::nullopt);
  EXPECT_NE((*together)[objects.size() - 2], std::nullopt);
}

TEST_F(PgCodeObjectsTest, FindsObjectsByIdOrByName) {
  auto by_name = pg_object_oid(db(), object("sales", "orders", ObjectKind::table));
  // Two things are checked: that the lookup succeeded and that it found an oid. Both are needed
  // before the double dereference below.
  ASSERT_TRUE(by_name && *by_name);
  // No object is called x.y, so getting the same oid back proves that a usable id wins over schema
  // and name.
  auto by_id = pg_object_oid(db(), object("x", "y", ObjectKind::table, std::nullopt, std::to_string(**by_name)));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, *by_name);
  // "abc" is no oid, so the lookup must fall back to the name; neither schema nor table is given
  // to narrow it.
  auto trigger = pg_object_oid(db(), object(std::nullopt, "orders_touch", ObjectKind::trigger, std::nullopt, "abc"));
  ASSERT_TRUE(trigger);
  EXPECT_TRUE(trigger->has_value());
  // A schema that is given does count: the trigger belongs to sales, so asking in crm finds
  // nothing, and that is still a successful answer.
  auto wrong_schema = pg_object_oid(db(), object("crm", "orders_touch", ObjectKind::trigger));
  ASSERT_TRUE(wrong_schema);
  EXPECT_EQ(*wrong_schema, std::nullopt);
  auto listed = pg_list_objects(db());
  ASSERT_TRUE(listed);
  // The fixture's two views sort last, which puts the last type third from the end. The name check
  // guards this index against changes to the fixture.
  const DbObject& status = (*listed)[listed->size() - 3];
  ASSERT_EQ(status.name, "status");
  auto type_definition = pg_object_definition(db(), status);
  ASSERT_TRUE(type_definition);
  EXPECT_THAT(type_definition->value_or(""), StartsWith("CREATE TYPE sales.status AS ENUM"));
}

// Each tie is seen from both ends: the trigger orders_touch is "trigger on it" for the table,
// while the table is "fires on it" for the trigger.
TEST_F(PgCodeObjectsTest, TellsWhatObjectsDependOn) {
  constexpr std::string_view kRelationNote =
      "Function bodies that read it aren't tracked by PostgreSQL — use find_references to search them.";
  constexpr std::string_view kRoutineNote =
      "PostgreSQL doesn't record what a function body written in PL/pgSQL or SQL text reads — use find_references "
      "to search the bodies.";
  struct Case {
    DbObject object;
    std::vector<DependencyRef> depends_on;
    std::vector<DependencyRef> referenced_by;
    std::optional<std::string_view> note;
  };
  // The notes go by kind: tables, views and sequences get the relation note, routines the routine
  // note, triggers none. invoice_seq shows that an existing object without ties gives two empty
  // lists and no error.
  const Case cases[] = {
      {object("sales", "orders", ObjectKind::table),
       {ref("crm", "customers", ObjectKind::table, "foreign key orders_crm_customer_fkey"),
        ref("sales", "customers", ObjectKind::table, "foreign key orders_customer_id_fkey"),
        ref("sales", "orders_id_seq", ObjectKind::sequence, "owns it (column default)")},
       {ref("sales", "order_totals", ObjectKind::view, "reads it"),
        ref("sales", "order_counts", ObjectKind::materializedView, "reads it"),
        ref("sales", "order_lines", ObjectKind::table, "foreign key order_lines_order_id_fkey"),
        ref("sales", "orders_touch", ObjectKind::trigger, "trigger on it"),
        ref("sales", "orders_truncate", ObjectKind::trigger, "trigger on it")},
       kRelationNote},
      {object("sales", "order_totals", ObjectKind::view),
       {ref("sales", "orders", ObjectKind::table, "reads it")},
       {ref("sales", "totals_insert", ObjectKind::trigger, "trigger on it")},
       kRelationNote},
      {object("sales", "orders_touch", ObjectKind::trigger, "orders"),
       {ref("sales", "orders", ObjectKind::table, "fires on it"),
        ref("sales", "touch", ObjectKind::function, "runs it")},
       {},
       std::nullopt},
      {object("sales", "touch", ObjectKind::function, std::nullopt, "sales.touch()"),
       {},
       {ref("sales", "customers_touch", ObjectKind::trigger, "trigger on customers runs it"),
        ref("sales", "orders_touch", ObjectKind::trigger, "trigger on orders runs it")},
       kRoutineNote},
      {object("public", "answer", ObjectKind::function),
       {},
       {ref("public", "answers", ObjectKind::view, "calls it")},
       kRoutineNote},
      {object("sales", "invoice_seq", ObjectKind::sequence), {}, {}, kRelationNote},
  };
  for (const Case& entry : cases) {
    auto dependencies = pg_object_dependencies(db(), entry.object);
    ASSERT_TRUE(dependencies) << entry.object.name << ": " << dependencies.error().message;
    // Neither list has a promised order, but each must match in full, so an extra or doubled entry
    // fails too.
    EXPECT_THAT(dependencies->depends_on, UnorderedElementsAreArray(entry.depends_on)) << entry.object.name;
    EXPECT_THAT(dependencies->referenced_by, UnorderedElementsAreArray(entry.referenced_by)) << entry.object.name;
    // The expected note is turned into an optional string first, so that a missing note and a
    // present one go through the same comparison.
    EXPECT_EQ(dependencies->note, entry.note ? std::optional<std::string>(*entry.note) : std::nullopt)
        << entry.object.name;
  }
}

// Unlike a definition, which is simply empty for a missing object, dependencies of a missing
// object are an error; empty lists would otherwise read as "nothing uses it".
TEST_F(PgCodeObjectsTest, RefusesDependenciesOfMissingObjects) {
  struct Case {
    DbObject object;
    std::string message;
  };
  // The message names the object as it was asked for: no schema prefix when none was given,
  // argument types in parentheses for a routine, and the table spelled out for a trigger.
  const Case cases[] = {
      {object(std::nullopt, "v", ObjectKind::view), "view v wasn't found."},
      {object("public", "v", ObjectKind::materializedView), "materialized view public.v wasn't found."},
      {object("sales", "nothing", ObjectKind::function, "integer"), "function sales.nothing(integer) wasn't found."},
      {object("sales", "nothing", ObjectKind::trigger, "orders"),
       "trigger sales.nothing (trigger on orders) wasn't found."},
  };
  for (const Case& entry : cases) {
    auto dependencies = pg_object_dependencies(db(), entry.object);
    ASSERT_FALSE(dependencies) << entry.object.name;
    EXPECT_EQ(dependencies.error().kind, ErrorKind::queryError);
    EXPECT_EQ(dependencies.error().message, entry.message);
  }
}

TEST_F(PgCodeObjectsTest, SearchesRoutineBodiesViewsAndTriggers) {
  // The term is in capitals while the definitions hold "orders", so a match shows that the search
  // ignores case.
  auto found = pg_search_definitions(db(), "ORDERS", 100);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> names;
  for (const DefinitionMatch& match : *found) names.push_back(match.object.name);
  // Compared in order: by kind, then by name. The table and the sequence whose names contain
  // "orders" are absent, since only routines, views and triggers are searched.
  EXPECT_EQ(names, (std::vector<std::string>{"order_counts", "archive_orders", "orders_touch", "orders_truncate",
                                             "order_totals"}));
  EXPECT_EQ(found->at(1).object, object("sales", "archive_orders", ObjectKind::procedure, "IN days integer",
                                        "sales.archive_orders(integer)"));
  // The number counts lines of the searched text, and the line's indentation is gone: the search
  // across a line break below shows two spaces before DELETE.
  EXPECT_EQ(found->at(1).lines, (std::vector<std::string>{"3: DELETE FROM sales.orders WHERE false;"}));
  // A long line is cut, here in the middle of "sales.touch", and ends in an ellipsis.
  EXPECT_EQ(found->at(2).lines,
            (std::vector<std::string>{"1: CREATE TRIGGER orders_touch BEFORE INSERT OR UPDATE ON sales.orders FOR EACH "
                                      "ROW EXECUTE FUNCTION sal…"}));

  // Lines come from the masked definition; the match itself is the server's.
  const SecretMasker hide_deletes = [](std::string_view definition) {
    std::string masked(definition);
    // Only the first occurrence is replaced, and no line break is added, so the masked line keeps
    // its number 3.
    if (const std::size_t at = masked.find("DELETE"); at != std::string::npos) masked.replace(at, 6, "‹hidden›");
    return masked;
  };
  // The term lies outside the masked word; it must still be found in the masked text for the line
  // to be shown.
  auto masked = pg_search_definitions(db(), "sales.orders WHERE", 10, hide_deletes);
  ASSERT_TRUE(masked) << masked.error().message;
  ASSERT_EQ(masked->size(), 1u);
  EXPECT_EQ(masked->front().lines, (std::vector<std::string>{"3: ‹hidden› FROM sales.orders WHERE false;"}));

  // A limit of 0 acts as 1: the same term matches five objects above, and one comes back.
  auto one = pg_search_definitions(db(), "orders", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // Matched by the server across a line break; no single line holds it.
  auto across = pg_search_definitions(db(), "BEGIN\n  DELETE", 10);
  ASSERT_TRUE(across);
  ASSERT_EQ(across->size(), 1u);
  EXPECT_EQ(across->front().object.name, "archive_orders");
  // The object stays in the answer even though it has no line to show, so callers must cope with
  // an empty list.
  EXPECT_THAT(across->front().lines, IsEmpty());

  // btree_gist's C functions carry such names; extension members are not searched.
  auto extension = pg_search_definitions(db(), "gbt_int4", 10000);
  // The high limit makes sure that the empty answer doesn't come from a cut-off list.
  ASSERT_TRUE(extension);
  EXPECT_THAT(*extension, IsEmpty());
}

}  // namespace
}  // namespace pelmar::test
